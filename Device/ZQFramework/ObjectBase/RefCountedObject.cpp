#include "ObjectBase/RefCountedObject.h"

#include "ObjectBase/Exception.h"

namespace ZQ {

LRefCountedObject::~LRefCountedObject() = default;

void LRefCountedObject::Undo() { ZQ_THROW(std::logic_error, "Undo() not implemented for RefCountedObject"); }

int32_t LRefCountedObject::AddRef() { return refCount.fetch_add(1) + 1; }

// The holder that lets go is the last outside one when the count equals the
// self-references plus one. That test and the decrement are one step: the
// decrement only happens on the count the test was made on (a failed
// exchange repeats the test), so of two threads dropping the last two
// outside holders at once exactly one sees the condition. OnLastReference
// runs with the releasing holder still counted, so the registrations it
// drops cannot delete the object under it; their nested releases see
// `releasing` set and only decrement.
int32_t LRefCountedObject::Release() {
  if (internalRefs.load() == 0) {
    // No self-references: the test cannot hold, the decrement decides alone.
    const int32_t remaining = refCount.fetch_sub(1) - 1;
    if (remaining == 0) delete this;
    return remaining;
  }
  int32_t count = refCount.load();
  for (;;) {
    const int32_t internal = internalRefs.load();
    if (internal > 0 && count == internal + 1 && releasing.load() == 0) {
      int32_t idle = 0;
      if (releasing.compare_exchange_strong(idle, 1)) {
        OnLastReference();
        releasing.fetch_sub(1);
        const int32_t remaining = refCount.fetch_sub(1) - 1;
        if (remaining == 0) delete this;
        return remaining;
      }
    }
    if (refCount.compare_exchange_weak(count, count - 1)) {
      const int32_t remaining = count - 1;
      if (remaining == 0) delete this;
      return remaining;
    }
  }
}

ZQRESULT LRefCountedObject::OnLastReference() {
  return (internalRefs.load() == 0 && refCount.load() == 1) ? ZQ_S_OK : ZQ_E_FAIL;
}

RCPtr<LRefCountedObject> LRefCountedObject::CreateCopy() const {
  ZQ_THROW(std::logic_error, "CreateCopy() not implemented for RefCountedObject");
}

void LRefCountedObject::SetUnshareable(bool unshareable) {
  if (unshareable && refCount.load() > 1) ZQ_THROW(std::runtime_error);
  shareable = !unshareable;
}

}  // namespace ZQ
