// Notifications: named events with an optional reference-counted payload.
//
// A name is a wide string ("NID_" and upper-case words). Names are interned
// in one process-wide table; the id of a name is the address of the
// characters of its interned copy, so ids compare by address and every
// operation that takes a name accepts either text or an id. The table and
// the recycling pool of notification objects share the global notification
// lock. Nothing outside this file's code runs while that lock is held: a
// payload is released, and a notification destroyed, only after it is let
// go, so a caller's own lock (the engine's packet queue) may come first.
#pragma once

#include <atomic>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/ZQChar.h"
#include "Threads/Sync.h"

namespace ZQ {

// The interned id of a name: the address of the interned characters.
using NotificationID = const wchar*;

// The id of a name or of an id (null for a null or empty name); a new name
// is interned. Safe on any thread.
NotificationID GetNotificationID(const wchar* name);

class LNotificationQueue;

class LNotification : public virtual LRefCountedObject {
 public:
  // A notification with that name and payload, from the pool when pooling
  // is on; null for a null or empty name. Safe on any thread.
  static RCPtr<LNotification> Create(const wchar* name, const RCPtr<LRefCountedObject>& param = nullptr);
  // Switches the pool on or off; off empties it.
  static void SetPoolingEnabled(bool enabled);
  static bool IsPoolingEnabled();
  // Notifications waiting in the pool.
  static int GetPoolCount();
  // Names interned so far.
  static int GetNameCount();
  static NotificationID GetNotificationID(const wchar* name) { return ZQ::GetNotificationID(name); }

  NotificationID GetNameID() const { return nameId; }
  const RCPtr<LRefCountedObject>& GetParam() const { return param; }
  // Set while the notification waits in a queue or is delivered from one.
  bool IsQueued() const { return queued.load(); }

  // The last release puts the notification back into the pool (pooling on)
  // after clearing its queued mark and releasing its payload.
  int32_t Release() override;
  ~LNotification() override;

 private:
  friend class LNotificationQueue;

  LNotification(NotificationID id, const RCPtr<LRefCountedObject>& param);
  void Recycle();

  NotificationID nameId;
  RCPtr<LRefCountedObject> param;
  std::atomic<bool> queued{false};
  std::atomic<bool> recycling{false};
};

}  // namespace ZQ
