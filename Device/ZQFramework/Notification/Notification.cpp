#include "Notification/Notification.h"

#include <vector>

#include "ObjectBase/StringArrayT.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

namespace {

// Process-wide and kept to the end of the process: made on first use and
// never destroyed, so notifications released during exit still find them.
Mutex& NotificationLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

WStringArray& NameTable() {
  static WStringArray* table = new WStringArray();
  return *table;
}

RCPtrArray<LNotification>& Pool() {
  static RCPtrArray<LNotification>* pool = new RCPtrArray<LNotification>();
  return *pool;
}

bool poolingEnabled = false;  // guarded by NotificationLock

bool SameText(const wchar* a, const wchar* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

NotificationID GetNotificationID(const wchar* name) {
  if (!name || !*name) return nullptr;
  MutexLock lock(NotificationLock());
  WStringArray& table = NameTable();
  // An id is recognised by its address; the newest names are the likeliest.
  int32_t index = table.FindByBuffer(name);
  if (index < 0) {
    const int32_t count = table.GetCount();
    for (int32_t i = 0; i < count; ++i) {
      if (SameText(table.GetAtConstPtr(i)->GetString(), name)) {
        index = i;
        break;
      }
    }
  }
  if (index < 0) {
    // Copies of a string share its characters, so the address stays put
    // when the table grows.
    table.Add(WString(name));
    index = table.GetCount() - 1;
  }
  return table.GetAtConstPtr(index)->GetString();
}

LNotification::LNotification(NotificationID id, const RCPtr<LRefCountedObject>& param) : nameId(id), param(param) {}

LNotification::~LNotification() = default;

RCPtr<LNotification> LNotification::Create(const wchar* name, const RCPtr<LRefCountedObject>& param) {
  const NotificationID id = ZQ::GetNotificationID(name);
  if (!id) return nullptr;
  RCPtr<LNotification> taken;
  {
    MutexLock lock(NotificationLock());
    if (poolingEnabled && Pool().GetCount() > 0) Pool().RemoveLast(taken);
  }
  if (!taken) return RCPtr<LNotification>(new LNotification(id, param));
  // Out of the pool the object is the caller's alone. Name, payload and mark
  // are always set afresh, whatever the object went through before.
  taken->nameId = id;
  taken->param = param;
  taken->queued = false;
  return taken;
}

void LNotification::SetPoolingEnabled(bool enabled) {
  std::vector<RCPtr<LNotification>> pooled;
  {
    MutexLock lock(NotificationLock());
    poolingEnabled = enabled;
    if (!enabled) {
      RCPtrArray<LNotification>& pool = Pool();
      pooled.reserve(static_cast<size_t>(pool.GetCount()));
      while (pool.GetCount() > 0) {
        RCPtr<LNotification> item;
        pool.RemoveLast(item);
        pooled.push_back(item);
      }
    }
  }
  // Destroyed here, with the lock released.
  pooled.clear();
}

bool LNotification::IsPoolingEnabled() {
  MutexLock lock(NotificationLock());
  return poolingEnabled;
}

int LNotification::GetPoolCount() {
  MutexLock lock(NotificationLock());
  return Pool().GetCount();
}

int LNotification::GetNameCount() {
  MutexLock lock(NotificationLock());
  return NameTable().GetCount();
}

int32_t LNotification::Release() {
  if (!recycling.load() && GetRefCount() == 1) {
    recycling = true;
    Recycle();
    recycling = false;
  }
  return LRefCountedObject::Release();
}

// A notification can lose its last holder while still marked queued (a
// drain left by an exception, a queue destroyed with entries): the mark is
// cleared and the payload released in every case, so the pool never hands
// out a notification that still carries an earlier event.
void LNotification::Recycle() {
  queued = false;
  {
    RCPtr<LRefCountedObject> payload = param;
    param = nullptr;
  }
  MutexLock lock(NotificationLock());
  if (poolingEnabled) Pool().Add(RCPtr<LNotification>(this));
}

}  // namespace ZQ
