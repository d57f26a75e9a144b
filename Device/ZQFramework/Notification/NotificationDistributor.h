// ZQ::LNotificationDistributor: the sending side of notifications, a base of
// every control, root window and notification center.
//
// One client pool per name that ever had a registration holds the
// registration records in order of registration. A synchronous send calls
// the clients from the last registered to the first, each once; clients may
// register and unregister themselves or others while a send runs. Each send
// keeps its own position, and a removal moves the position of every send in
// progress on that pool, so a send nested in another (the same name through
// the same distributor, from inside a Receive) neither skips nor repeats
// clients of the outer one.
//
// Each registration holds one reference to the distributor and the list of
// distributors with registrations one more, all counted as internal, so
// registrations alone never keep a distributor either. Registration tables
// and sends belong to the user-interface thread.
#pragma once

#include "Notification/Notification.h"
#include "Notification/NotificationClient.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

class LNotificationDistributor : public virtual LRefCountedObject {
 public:
  // Registration flag: take posted notifications only, and of those only the
  // most recently posted one of a drain.
  static constexpr int kLatestPostedOnly = 1;

  class LNotificationRegisteredClientInfo : public LRefCountedObject {
   public:
    LNotificationRegisteredClientInfo(const RCPtr<LNotificationClient>& client, int flags)
        : client(client), flags(flags) {}
    RCPtr<LNotificationClient> client;
    RCPtr<LNotification> pendingPosted;
    int flags;
  };

  class LNotificationClientPool : public LRefCountedObject {
   public:
    explicit LNotificationClientPool(NotificationID id) : nameId(id) {}

    // Delivers to the record at index alone (the registration's flags
    // apply): 0 delivered, 1 skipped by the latest-posted rule, E_INVALIDARG
    // for an index outside the pool or a null notification.
    ZQRESULT DispatchTo(const RCPtr<LNotificationDistributor>& sender, int index,
                        const RCPtr<LNotification>& notification);

    NotificationID GetNameID() const { return nameId; }
    int GetFlagsUnion() const { return flagsUnion; }
    int GetCount() const { return clients.GetCount(); }
    // The record at index (no check).
    const RCPtr<LNotificationRegisteredClientInfo>& GetAt(int index) { return *clients.GetAtPtr(index); }
    // Index of client's record, searching from the last; -1 when none.
    int FindClient(const LNotificationClient* client);

   private:
    friend class LNotificationDistributor;

    // The position of one send in progress; sends nest on one thread.
    struct SendPosition {
      int index;
      SendPosition* outer;
    };

    void Deliver(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification);
    // Adds or updates client's record; answers nothing.
    void AddClient(const RCPtr<LNotificationClient>& client, int flags);
    // Removes the record at index, keeping every send on its next record.
    void RemoveAt(int index);
    // Only called records: true when the record's flags let it take the
    // notification (clearing a matched pending notification).
    static bool Accepts(LNotificationRegisteredClientInfo& record, const LNotification* notification);

    int flagsUnion = 0;
    NotificationID nameId;
    RCPtrArray<LNotificationRegisteredClientInfo> clients;
    SendPosition* sends = nullptr;  // innermost first
  };

  LNotificationDistributor() = default;
  LNotificationDistributor(const LNotificationDistributor&) = delete;
  LNotificationDistributor& operator=(const LNotificationDistributor&) = delete;
  ~LNotificationDistributor() override = default;

  // 0 new registration, 1 already registered (flags updated) or empty name,
  // E_INVALIDARG for a null client. Called by the client's Register.
  ZQRESULT Register(const RCPtr<LNotificationClient>& client, const wchar* name, int flags);
  // 0 removed, 1 not registered, E_INVALIDARG for a null client or name.
  // Called by the client's Unregister.
  ZQRESULT Unregister(LNotificationClient* client, const wchar* name);
  // Removes client under every name; the number of removals, E_INVALIDARG
  // for a null client.
  ZQRESULT UnregisterClient(LNotificationClient* client);
  // Asks every registered client to unregister itself; 0.
  ZQRESULT UnregisterAllClients();
  // Synchronous delivery: E_INVALIDARG for null, 1 when nobody is
  // registered for the name, else 0.
  ZQRESULT SendNotification(const RCPtr<LNotification>& notification);
  // The flags of client's registration for name; E_FAIL when none.
  ZQRESULT GetFlags(const wchar* name, const LNotificationClient* client, int* flags) const;
  // The pool for an id, or null.
  RCPtr<LNotificationClientPool> FindClientPool(NotificationID id) const;
  // Whether client has a registration here under any name.
  bool IsRegistered(const LNotificationClient* client) const;

  int GetRegistrationCount() const { return registrationCount; }
  int GetPoolCount() const { return pools.GetCount(); }
  // Distributors that have at least one registration.
  static int GetLiveDistributorCount();

 private:
  // Drops what one registration held: its reference to this distributor
  // and, with the last registration, the live-list entry.
  void DropRegistration();
  LNotificationClientPool* FindPool(NotificationID id) const;

  mutable RCPtrArray<LNotificationClientPool> pools;
  int registrationCount = 0;
};

}  // namespace ZQ
