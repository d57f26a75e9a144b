// Notification centers: named distributors with a queue of their own whose
// target is the center itself, and the process-wide manager that owns them
// and drains them at idle. The "application" center is how the engine's
// threads reach the user interface.
#pragma once

#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationQueue.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

class LNotificationCenter : public LNotificationDistributor, public LNotificationQueue {
 public:
  // A new center whose queue delivers through itself.
  static RCPtr<LNotificationCenter> Create(const wchar* name);
  // Create, then Post: Post's result (E_INVALIDARG for an empty name).
  // Any thread.
  ZQRESULT PostNotification(const wchar* name, const RCPtr<LRefCountedObject>& param = nullptr);
  // Unregisters every client and resets the queue when only internal
  // references remain.
  ZQRESULT OnLastReference() override;
  ~LNotificationCenter() override;

  const WString& GetName() const { return name; }

 private:
  explicit LNotificationCenter(const wchar* name) : name(name) {}

  WString name;
  bool targetCounted = false;
};

class LNotificationCenterManager : public virtual LRefCountedObject {
 public:
  // The manager, made on first use.
  static RCPtr<LNotificationCenterManager> GetInstance();
  // The center of that name (compared case-sensitively), made when there is
  // none; null for an empty name. Any thread.
  RCPtr<LNotificationCenter> GetCenter(const wchar* name);
  // GetCenter("application").
  static RCPtr<LNotificationCenter> GetAppCenter();
  // Drains every center, the last made first; true when any still holds
  // entries. User-interface thread.
  bool ProcessAll(bool sendIdle);
  int GetCenterCount() const;

 private:
  LNotificationCenterManager() = default;
  RCPtr<LNotificationCenter> Find(const wchar* name) const;

  // Guarded by the global queue lock, which only short reads and appends
  // take here.
  mutable RCPtrArray<LNotificationCenter> centers;
};

}  // namespace ZQ
