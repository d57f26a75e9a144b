#include "Notification/NotificationClient.h"

#include "Notification/NotificationDistributor.h"

namespace ZQ {

void LNotificationClient::Receive(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {}

NotificationID LNotificationClient::Register(const RCPtr<LNotificationDistributor>& distributor, const wchar* name,
                                             int flags) {
  if (!distributor) return nullptr;
  const NotificationID id = GetNotificationID(name);
  if (!id) return nullptr;
  RCPtr<LNotificationClient> self(this);
  const ZQRESULT result = distributor->Register(self, id, flags);
  if (result == 0) {
    AddInternalRefs(1);
    ++registrationCount;
  }
  if (result == 0 || result == 1) {
    LNotificationDistributor* d = distributor.Get();
    bool listed = false;
    for (int i = 0; i < distributors.GetCount() && !listed; ++i) listed = *distributors.GetAtPtr(i) == d;
    if (!listed) distributors.Add(d);
  }
  return id;
}

ZQRESULT LNotificationClient::Unregister(LNotificationDistributor* distributor, const wchar* name) {
  if (registrationCount == 0) return ZQ_S_FALSE;
  if (!distributor || !name) return ZQ_E_INVALIDARG;
  // The record's reference goes inside the distributor's Unregister, before
  // the internal count can follow; this holder keeps the two apart.
  RCPtr<LNotificationClient> self(this);
  const ZQRESULT result = distributor->Unregister(this, name);
  // A removal that let the last outside holder go has already run
  // UnregisterAll, which accounted for every registration.
  if (result == 0 && registrationCount > 0) {
    AddInternalRefs(-1);
    --registrationCount;
    if (!distributor->IsRegistered(this)) {
      for (int i = distributors.GetCount() - 1; i >= 0; --i) {
        if (*distributors.GetAtPtr(i) == distributor) distributors.Remove(i, 1);
      }
    }
  }
  return result;
}

int LNotificationClient::UnregisterAll() {
  if (registrationCount < 1) return 0;
  AddInternalRefs(-registrationCount);
  int removed = 0;
  while (distributors.GetCount() > 0) {
    const int last = distributors.GetCount() - 1;
    LNotificationDistributor* distributor = *distributors.GetAtPtr(last);
    distributors.Remove(last, 1);
    const ZQRESULT result = distributor->UnregisterClient(this);
    if (result > 0) removed += result;
  }
  registrationCount = 0;
  return removed;
}

ZQRESULT LNotificationClient::OnLastReference() {
  UnregisterAll();
  return LRefCountedObject::OnLastReference();
}

}  // namespace ZQ
