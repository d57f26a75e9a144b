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

// The table's characters, in table order, for searches that compare
// addresses and text without going through the strings.
std::vector<const wchar*>& NameCharacters() {
  static std::vector<const wchar*>* characters = new std::vector<const wchar*>();
  return *characters;
}

// With the lock held.
NotificationID InternLocked(const wchar* name) {
  std::vector<const wchar*>& characters = NameCharacters();
  // An id is recognised by its address; the newest names are the likeliest.
  for (size_t i = characters.size(); i-- > 0;) {
    if (characters[i] == name) return name;
  }
  for (const wchar* interned : characters) {
    if (SameText(interned, name)) return interned;
  }
  // Copies of a string share its characters, so the address stays put when
  // the table grows.
  WStringArray& table = NameTable();
  table.Add(WString(name));
  const wchar* interned = table.GetAtConstPtr(table.GetCount() - 1)->GetString();
  characters.push_back(interned);
  return interned;
}

}  // namespace

NotificationID GetNotificationID(const wchar* name) {
  if (!name || !*name) return nullptr;
  MutexLock lock(NotificationLock());
  return InternLocked(name);
}

LNotification::LNotification(NotificationID id, const RCPtr<LRefCountedObject>& param) : nameId(id), param(param) {}

LNotification::~LNotification() = default;

RCPtr<LNotification> LNotification::Create(const wchar* name, const RCPtr<LRefCountedObject>& param) {
  if (!name || !*name) return nullptr;
  NotificationID id = nullptr;
  RCPtr<LNotification> taken;
  {
    MutexLock lock(NotificationLock());
    id = InternLocked(name);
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
