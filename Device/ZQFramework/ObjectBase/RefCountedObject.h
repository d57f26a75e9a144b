// The reference-counted base of every framework object.
//
// An object is created with new, held through RCPtr/ConstRCPtr, and deletes
// itself when the last holder lets go. Besides the count of holders it keeps
// the number of those holders that belong to its own registrations
// (internalRefs): when only the releasing holder and such self-references
// remain, Release calls OnLastReference once, whose override drops the
// registrations so that the object can die. While the shareable flag is
// off, every new holder receives a private copy made by CreateCopy.
#pragma once

#include <atomic>
#include <cstdint>

#include "ObjectBase/ZQChar.h"
#include "ObjectBase/ZQResult.h"

namespace ZQ {

template <class T>
class ConstRCPtr;
template <class T>
class RCPtr;

class IStringable {
 public:
  virtual WString ToString() const = 0;

 protected:
  ~IStringable() = default;
};

class IUndoable : public IStringable {
 public:
  virtual void Undo() = 0;

 protected:
  ~IUndoable() = default;
};

class LRefCountedObject : public IUndoable {
 public:
  LRefCountedObject() = default;
  // A copy is a new object: it starts with no holders and shareable.
  LRefCountedObject(const LRefCountedObject&) : LRefCountedObject() {}
  // Assignment copies the value of a derived class, never the counts.
  LRefCountedObject& operator=(const LRefCountedObject&) { return *this; }

  // slot 0: the run-time type name ("class ZQ::LButton") as wide text.
  WString ToString() const override;
  // slot 1: not supported by default (logic error).
  void Undo() override;
  // slot 2: counts one more holder; returns the new count.
  virtual int32_t AddRef();
  // slot 3: drops one holder; returns the count after the decrement.
  virtual int32_t Release();
  // slot 4: called once when only self-references and the releasing
  // holder remain. S_OK when no self-references remain and the count is 1.
  virtual ZQRESULT OnLastReference();
  // slot 5: a new object that is a copy of this one; not supported by
  // default (logic error).
  virtual RCPtr<LRefCountedObject> CreateCopy() const;
  // slot 6
  virtual ~LRefCountedObject();

  // Turns copy-on-share on (true) or off (false). Turning it on while the
  // object has more than one holder is a runtime error.
  void SetUnshareable(bool unshareable);
  // Adds n to the self-reference count; returns the previous value.
  int32_t AddInternalRefs(int32_t n) { return internalRefs.fetch_add(n); }

  int32_t GetRefCount() const { return refCount.load(); }
  int32_t GetInternalRefs() const { return internalRefs.load(); }
  bool IsShareable() const { return shareable; }

 protected:
  // Drops a holder without ever deleting: for a constructor that hands the
  // object under construction to a holder (its own count going back to where
  // it started, 0 when nobody else took it).
  int32_t ReleaseWithoutDelete() { return refCount.fetch_sub(1) - 1; }

 private:
  std::atomic<int32_t> refCount{0};
  std::atomic<int32_t> internalRefs{0};
  std::atomic<int32_t> releasing{0};
  bool shareable = true;
};

}  // namespace ZQ

#include "ObjectBase/RCPtr.h"
