// ZQ::LNotificationClient: the base of every object that registers for
// notifications at distributors.
//
// Each registration is held by the distributor (its record keeps a strong
// reference to the client) and counted as one of the client's internal
// references; the client keeps only plain pointers to its distributors. So
// registrations alone never keep a client: when its last outside holder
// goes, OnLastReference ends every registration.
//
// A client registers only while somebody holds it (a client with no holder
// that registers is released again at once). Registration tables belong to
// the user-interface thread.
#pragma once

#include "Notification/NotificationReceiver.h"
#include "Utilities/Storage/Array.h"

namespace ZQ {

class LNotificationClient : public LNotificationReceiver {
 public:
  LNotificationClient() = default;
  LNotificationClient(const LNotificationClient&) = delete;
  LNotificationClient& operator=(const LNotificationClient&) = delete;
  ~LNotificationClient() override = default;

  // Nothing here; derived classes route what they receive.
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) override;
  // 0 removed, 1 none (or no registration at all), E_INVALIDARG for a null
  // distributor or name.
  ZQRESULT Unregister(LNotificationDistributor* distributor, const wchar* name) override;
  // Ends every registration when only internal references remain.
  ZQRESULT OnLastReference() override;

  // The interned id, or null for a null distributor or an empty name.
  NotificationID Register(const RCPtr<LNotificationDistributor>& distributor, const wchar* name, int flags = 0);
  // Removes every registration; answers how many were removed.
  int UnregisterAll();

  int GetRegistrationCount() const { return registrationCount; }
  int GetDistributorCount() const { return distributors.GetCount(); }

 private:
  int registrationCount = 0;
  Array<LNotificationDistributor*> distributors;
};

}  // namespace ZQ
