/*
 * Keeps registrations as one record per client in a pool for each name, and delivers a
 * notification by walking the pool of its name. Register and Unregister change the records and the
 * reference counts together, so each record is matched by one counted reference to the
 * distributor. SendNotification finds the pool and Deliver calls the clients, who may change the
 * same pool meanwhile. Pools are added but not taken out again, even when their last record goes,
 * so loops over them may run client code without losing their place.
 */
#include "Notification/NotificationDistributor.h"

namespace ZQ {

namespace {

// Every distributor with at least one registration; UI thread only. Kept to
// the end of the process.
RCPtrArray<LNotificationDistributor>& LiveDistributors() {
  // The list is allocated once and not deleted, so no static destructor releases distributors
  // while the process exits.
  static RCPtrArray<LNotificationDistributor>* list = new RCPtrArray<LNotificationDistributor>();
  return *list;
}

}  // namespace

// ---- client pool ----

int LNotificationDistributor::LNotificationClientPool::FindClient(const LNotificationClient* client) {
  for (int i = clients.GetCount() - 1; i >= 0; --i) {
    if ((*clients.GetAtPtr(i))->client.Get() == client) return i;
  }
  return -1;
}

bool LNotificationDistributor::LNotificationClientPool::Accepts(LNotificationRegisteredClientInfo& record,
                                                                const LNotification* notification) {
  if ((record.flags & kLatestPostedOnly) == 0) return true;
  // The match is by object, not by name. A latest-only record therefore refuses a direct send of
  // the same name, and since the mark is cleared on a match, it takes the marked notification
  // once.
  if (record.pendingPosted.Get() != notification) return false;
  record.pendingPosted = nullptr;
  return true;
}

void LNotificationDistributor::LNotificationClientPool::Deliver(const RCPtr<LNotificationDistributor>& sender,
                                                                const RCPtr<LNotification>& notification) {
  // Pools stay with their distributor, which the sender holds.
  SendPosition position{clients.GetCount() - 1, sends};
  sends = &position;
  // The position lives on this stack frame, so it has to be unlinked on every way out, a throwing
  // Receive included. Otherwise a later RemoveAt would write through a dangling pointer.
  struct Leave {
    LNotificationClientPool* pool;
    SendPosition* position;
    ~Leave() { pool->sends = position->outer; }
  } leave{this, &position};
  while (position.index >= 0) {
    // A removal at or above the position can leave it at the end.
    if (position.index >= clients.GetCount()) {
      position.index = clients.GetCount() - 1;
      continue;
    }
    LNotificationRegisteredClientInfo& record = **clients.GetAtPtr(position.index);
    if (Accepts(record, notification.Get())) {
      // The record may go during the call; its client stays for it.
      RCPtr<LNotificationClient> client = record.client;
      client->Receive(sender, notification);
    }
    // The step down comes after the call and starts from the position as RemoveAt left it. Clients
    // registered during the call are appended above the position, so this send does not reach
    // them.
    --position.index;
  }
}

ZQRESULT LNotificationDistributor::LNotificationClientPool::DispatchTo(const RCPtr<LNotificationDistributor>& sender,
                                                                       int index,
                                                                       const RCPtr<LNotification>& notification) {
  if (!notification || index < 0 || index >= clients.GetCount()) return ZQ_E_INVALIDARG;
  // Receive may unregister the client or let the distributor go, so the pool, the record and the
  // client are each held by a local reference until it returns.
  RCPtr<LNotificationClientPool> keep(this);
  RCPtr<LNotificationRegisteredClientInfo> record = *clients.GetAtPtr(index);
  if (!Accepts(*record, notification.Get())) return ZQ_S_FALSE;
  RCPtr<LNotificationClient> client = record->client;
  client->Receive(sender, notification);
  return ZQ_S_OK;
}

void LNotificationDistributor::LNotificationClientPool::AddClient(const RCPtr<LNotificationClient>& client,
                                                                  int flags) {
  const int index = FindClient(client.Get());
  if (index >= 0) {
    LNotificationRegisteredClientInfo& record = **clients.GetAtPtr(index);
    if (record.flags == flags) return;
    record.flags = flags;
    // The union is rebuilt because a changed record may have lost a bit. With flags 1 and 0,
    // changing the 1 to 0 must give 0, while OR-ing in the new value would leave 1.
    flagsUnion = 0;
    for (int i = 0; i < clients.GetCount(); ++i) flagsUnion |= (*clients.GetAtPtr(i))->flags;
    return;
  }
  clients.Add(RCPtr<LNotificationRegisteredClientInfo>(new LNotificationRegisteredClientInfo(client, flags)));
  flagsUnion |= flags;
}

// The record is handed to a local that lives until the function ends, so the client is released
// only after the positions are right again. flagsUnion is not narrowed, so it may hold bits that
// no remaining record has; readers must still check each record.
void LNotificationDistributor::LNotificationClientPool::RemoveAt(int index) {
  RCPtr<LNotificationRegisteredClientInfo> removed;
  clients.RemoveItem(index, removed);
  for (SendPosition* send = sends; send; send = send->outer) {
    // A send at 2 moves to 1 when record 0 goes, and so stays on the same client. When record 2
    // itself goes the position stays 2, and the step down in Deliver reaches record 1 next.
    if (index < send->index) --send->index;
  }
}

// ---- distributor ----

ZQRESULT LNotificationDistributor::Register(const RCPtr<LNotificationClient>& client, const wchar* name, int flags) {
  if (!client) return ZQ_E_INVALIDARG;
  const NotificationID id = GetNotificationID(name);
  if (!id) return ZQ_S_FALSE;
  RCPtr<LNotificationClientPool> pool = FindClientPool(id);
  const bool already = pool && pool->FindClient(client.Get()) >= 0;
  if (!already) {
    // The added reference is also counted as internal, and the first registration counts one more
    // for the live list's own pointer. Two registrations thus make three internal references: two
    // here and one for the list.
    AddInternalRefs(1);
    AddRef();
    if (++registrationCount == 1) {
      AddInternalRefs(1);
      LiveDistributors().Add(RCPtr<LNotificationDistributor>(this));
    }
  }
  if (!pool) {
    pool = RCPtr<LNotificationClientPool>(new LNotificationClientPool(id));
    pools.Add(pool);
  }
  pool->AddClient(client, flags);
  return already ? ZQ_S_FALSE : ZQ_S_OK;
}

// Undoes the counting done in Register. Each reference stops being internal before it is released,
// so the release is an ordinary one. It may be the last, so callers hold a reference of their own
// across this call.
void LNotificationDistributor::DropRegistration() {
  if (--registrationCount == 0) {
    RCPtrArray<LNotificationDistributor>& live = LiveDistributors();
    for (int i = live.GetCount() - 1; i >= 0; --i) {
      if (live.GetAtPtr(i)->Get() == this) {
        AddInternalRefs(-1);
        live.Remove(i, 1);
        break;
      }
    }
  }
  AddInternalRefs(-1);
  Release();
}

ZQRESULT LNotificationDistributor::Unregister(LNotificationClient* client, const wchar* name) {
  if (!client) return ZQ_E_INVALIDARG;
  const NotificationID id = GetNotificationID(name);
  if (!id) return ZQ_E_INVALIDARG;
  RCPtr<LNotificationClientPool> pool = FindClientPool(id);
  if (!pool) return ZQ_S_FALSE;
  const int index = pool->FindClient(client);
  if (index < 0) return ZQ_S_FALSE;
  RCPtr<LNotificationDistributor> self(this);
  pool->RemoveAt(index);
  DropRegistration();
  return ZQ_S_OK;
}

// Works on the pools directly and does not call the client's own Unregister, unlike
// UnregisterAllClients. Removing a record may release the client, so the pointer is only compared
// by address here, not dereferenced.
ZQRESULT LNotificationDistributor::UnregisterClient(LNotificationClient* client) {
  if (!client) return ZQ_E_INVALIDARG;
  RCPtr<LNotificationDistributor> self(this);
  int removed = 0;
  for (int p = pools.GetCount() - 1; p >= 0; --p) {
    RCPtr<LNotificationClientPool> pool = *pools.GetAtPtr(p);
    const int index = pool->FindClient(client);
    if (index < 0) continue;
    pool->RemoveAt(index);
    DropRegistration();
    ++removed;
  }
  return removed;
}

// Goes through each client's Unregister so that the client can update its own count as well. The
// index moves down whatever the call answers, so a client that refuses to unregister cannot hold
// up the loop.
ZQRESULT LNotificationDistributor::UnregisterAllClients() {
  RCPtr<LNotificationDistributor> self(this);
  for (int p = pools.GetCount() - 1; p >= 0; --p) {
    RCPtr<LNotificationClientPool> pool = *pools.GetAtPtr(p);
    for (int r = pool->clients.GetCount() - 1; r >= 0; --r) {
      // A client's Unregister may take others with it.
      if (r >= pool->clients.GetCount()) continue;
      RCPtr<LNotificationClient> client = (*pool->clients.GetAtPtr(r))->client;
      client->Unregister(this, pool->nameId);
    }
  }
  return ZQ_S_OK;
}

ZQRESULT LNotificationDistributor::SendNotification(const RCPtr<LNotification>& notification) {
  if (!notification) return ZQ_E_INVALIDARG;
  LNotificationClientPool* pool = FindPool(notification->GetNameID());
  if (!pool || pool->clients.GetCount() == 0) return ZQ_S_FALSE;
  // Holding the distributor also holds its pools, which keeps the plain pool pointer valid while
  // clients run.
  RCPtr<LNotificationDistributor> self(this);
  pool->Deliver(self, notification);
  return ZQ_S_OK;
}

ZQRESULT LNotificationDistributor::GetFlags(const wchar* name, const LNotificationClient* client, int* flags) const {
  const NotificationID id = GetNotificationID(name);
  RCPtr<LNotificationClientPool> pool = FindClientPool(id);
  if (!pool || !client) return ZQ_E_FAIL;
  const int index = pool->FindClient(client);
  if (index < 0) return ZQ_E_FAIL;
  // A null flags pointer is allowed and makes this a plain test for a registration. On failure the
  // caller's value is left untouched.
  if (flags) *flags = pool->GetAt(index)->flags;
  return ZQ_S_OK;
}

LNotificationDistributor::LNotificationClientPool* LNotificationDistributor::FindPool(NotificationID id) const {
  if (!id) return nullptr;
  for (int p = pools.GetCount() - 1; p >= 0; --p) {
    LNotificationClientPool* pool = pools.GetAtPtr(p)->Get();
    if (pool->nameId == id) return pool;
  }
  return nullptr;
}

RCPtr<LNotificationDistributor::LNotificationClientPool> LNotificationDistributor::FindClientPool(
    NotificationID id) const {
  return RCPtr<LNotificationClientPool>(FindPool(id));
}

bool LNotificationDistributor::IsRegistered(const LNotificationClient* client) const {
  for (int p = pools.GetCount() - 1; p >= 0; --p) {
    if ((*pools.GetAtPtr(p))->FindClient(client) >= 0) return true;
  }
  return false;
}

int LNotificationDistributor::GetLiveDistributorCount() { return LiveDistributors().GetCount(); }

}  // namespace ZQ
