/*
 * Takes notifications from any thread into a ring and delivers them later on the user-interface
 * thread. Post adds the entry and records it as the latest of its name under one lock; Process
 * takes the count and those records together, marks the target's registrations, then delivers with
 * the lock released. The queue and its posting receiver refer to each other, and Reset breaks that
 * cycle.
 */
#include "Notification/NotificationQueue.h"

namespace ZQ {

Mutex& LNotificationQueue::GetQueueLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

void LNotificationQueue::LPostingReceiver::Receive(const RCPtr<LNotificationDistributor>&,
                                                   const RCPtr<LNotification>& notification) {
  RCPtr<LNotificationQueue> target = queue;
  if (!target || !notification) return;
  // A copy is posted because a notification can be queued only once at a time. One that arrives
  // from a drain is still marked as queued during its delivery, so Post would refuse it.
  target->Post(LNotification::Create(notification->GetNameID(), notification->GetParam()));
}

ZQRESULT LNotificationQueue::LPostingReceiver::Unregister(LNotificationDistributor*, const wchar*) {
  return ZQ_E_FAIL;
}

LNotificationQueue::LNotificationQueue()
    : queue(&GetQueueLock(), 256), idleNotification(LNotification::Create(u"NID_IDLE")) {
  postingReceiver = RCPtr<LPostingReceiver>(new LPostingReceiver(this));
  AddInternalRefs(1);
}

LNotificationQueue::~LNotificationQueue() { Clear(); }

int LNotificationQueue::GetSlotCount() const {
  MutexLock lock(GetQueueLock());
  return queue.RCPtrArray<LNotification, 256, 256>::GetCount();
}

ZQRESULT LNotificationQueue::SetTarget(const RCPtr<LNotificationDistributor>& newTarget) {
  if (target || !postingReceiver) return ZQ_E_FAIL;
  target = newTarget;
  hasTarget = static_cast<bool>(target);
  return ZQ_S_OK;
}

ZQRESULT LNotificationQueue::Post(const RCPtr<LNotification>& notification) {
  // The exchange claims the notification in one step, so of two threads posting the same object
  // only one gets past. A post that fails for lack of a target gives the claim back below.
  if (!notification || notification->queued.exchange(true)) return ZQ_E_INVALIDARG;
  RCPtr<LNotification> replaced;
  {
    MutexLock lock(GetQueueLock());
    if (!hasTarget.load()) {
      notification->queued = false;
      return ZQ_E_FAIL;
    }
    queue.Enqueue(notification);
    const NotificationID id = notification->GetNameID();
    bool found = false;
    // There is one record per name. Posting A1, B1, A2 leaves A2 and B1 here, while the ring holds
    // all three; a latest-only client for A then refuses A1 and takes A2.
    for (auto& [name, latest] : latestPosted) {
      if (name == id) {
        replaced = latest;
        latest = notification;
        found = true;
        break;
      }
    }
    if (!found) latestPosted.emplace_back(id, notification);
  }
  // replaced goes here, outside the lock.
  return ZQ_S_OK;
}

void LNotificationQueue::MarkLatest(LNotificationDistributor& target, const Latest& latest) {
  for (const auto& [id, notification] : latest) {
    RCPtr<LNotificationDistributor::LNotificationClientPool> pool = target.FindClientPool(id);
    if (!pool || (pool->GetFlagsUnion() & LNotificationDistributor::kLatestPostedOnly) == 0) continue;
    for (int i = 0; i < pool->GetCount(); ++i) {
      const RCPtr<LNotificationDistributor::LNotificationRegisteredClientInfo>& record = pool->GetAt(i);
      if (record->flags & LNotificationDistributor::kLatestPostedOnly) record->pendingPosted = notification;
    }
  }
}

bool LNotificationQueue::Process(bool sendIdle) {
  RCPtr<LNotificationDistributor> to = target;
  if (!processing && to) {
    processing = true;
    struct Done {
      bool& processing;
      ~Done() { processing = false; }
    } done{processing};
    int count = 0;
    Latest latest;
    {
      MutexLock lock(GetQueueLock());
      // Both are read under one lock, so the records belong to the entries counted. What handlers
      // post during the drain waits for the next one: with three queued and one added, three are
      // delivered and the answer is true.
      count = queue.GetCount();
      latest.swap(latestPosted);
    }
    MarkLatest(*to, latest);
    latest.clear();
    // A handler may Clear or Reset this queue while the drain runs.
    for (int i = 0; i < count && queue.GetCount() > 0; ++i) {
      RCPtr<LNotification> notification = queue.Dequeue();
      struct Unmark {
        LNotification& notification;
        ~Unmark() { notification.queued = false; }
      } unmark{*notification};
      to->SendNotification(notification);
    }
  }
  if (sendIdle && to) to->SendNotification(idleNotification);
  return queue.GetCount() != 0;
}

bool LNotificationQueue::Clear() {
  Latest latest;
  int count = 0;
  {
    MutexLock lock(GetQueueLock());
    count = queue.GetCount();
    latest.swap(latestPosted);
  }
  latest.clear();
  // The count taken above bounds the loop, so it ends even if other threads keep posting.
  for (int i = 0; i < count && queue.GetCount() > 0; ++i) {
    RCPtr<LNotification> notification = queue.Dequeue();
    notification->queued = false;
  }
  return queue.GetCount() != 0;
}

void LNotificationQueue::Reset() {
  Clear();
  {
    // Posts that come after this see no target.
    MutexLock lock(GetQueueLock());
    hasTarget = false;
  }
  target = nullptr;
  if (postingReceiver) {
    // The receiver's reference stops counting as internal before it goes,
    // so letting it go is an ordinary release.
    RCPtr<LPostingReceiver> receiver = postingReceiver;
    postingReceiver = nullptr;
    AddInternalRefs(-1);
    // This may release the last reference to the queue, so it comes last and no member is touched
    // after it.
    receiver->queue = nullptr;
  }
}

ZQRESULT LNotificationQueue::OnLastReference() {
  Reset();
  return LRefCountedObject::OnLastReference();
}

}  // namespace ZQ
