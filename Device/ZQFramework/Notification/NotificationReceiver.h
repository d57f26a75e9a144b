// The receiving side of notifications.
#pragma once

#include "Notification/Notification.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/ZQResult.h"

namespace ZQ {

class LNotificationDistributor;

class LNotificationReceiver : public virtual LRefCountedObject {
 public:
  // slot 0: a notification from a distributor.
  virtual void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) = 0;
  // slot 1: undoes this receiver's registration for name at distributor.
  virtual ZQRESULT Unregister(LNotificationDistributor* distributor, const wchar* name) = 0;
};

}  // namespace ZQ
