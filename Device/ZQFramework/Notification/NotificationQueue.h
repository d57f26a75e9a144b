// ZQ::LNotificationQueue: deferred delivery. Any thread posts; the
// user-interface thread drains the queue at idle and delivers each
// notification synchronously through the queue's target distributor.
//
// The ring is guarded by the one global queue lock, which is never held
// together with the notification lock and never while a handler runs, so a
// posting thread only ever waits for other posts and for the short ring
// operations of a drain.
//
// Registrations that take only the latest posted notification are marked at
// drain time, on the user-interface thread that owns the registration
// tables: posting records, under the queue lock, the latest notification of
// each name; a drain takes those records with its count and marks the
// target's registrations before delivering, so each such registration gets
// exactly the most recently posted notification of that drain.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "Notification/Notification.h"
#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationReceiver.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "Threads/Sync.h"
#include "Utilities/Storage/RCPtrQueue.h"

namespace ZQ {

class LNotificationQueue : public virtual LRefCountedObject {
 public:
  // Posts a copy of everything it receives into its queue. Its reference to
  // the queue counts as internal there.
  class LPostingReceiver : public LNotificationReceiver {
   public:
    explicit LPostingReceiver(LNotificationQueue* queue) : queue(queue) {}
    void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& notification) override;
    // Never registered anywhere: E_FAIL.
    ZQRESULT Unregister(LNotificationDistributor* distributor, const wchar* name) override;

   private:
    friend class LNotificationQueue;
    RCPtr<LNotificationQueue> queue;
  };

  LNotificationQueue();
  LNotificationQueue(const LNotificationQueue&) = delete;
  LNotificationQueue& operator=(const LNotificationQueue&) = delete;
  ~LNotificationQueue() override;

  // E_FAIL when a target is set already or the queue was reset; S_OK (a
  // null target leaves it unset).
  ZQRESULT SetTarget(const RCPtr<LNotificationDistributor>& target);
  // Any thread. S_OK; E_INVALIDARG for null or a notification that is
  // queued; E_FAIL without a target.
  ZQRESULT Post(const RCPtr<LNotification>& notification);
  // Delivers the entries queued when it starts (nothing when a drain is in
  // progress), then "NID_IDLE" when asked; true when entries remain.
  bool Process(bool sendIdle);
  // Drops every entry undelivered; true when entries remain.
  bool Clear();
  // Clear, then drop the target and the posting receiver.
  void Reset();
  // Breaks the link with the posting receiver when only it remains.
  ZQRESULT OnLastReference() override;

  RCPtr<LPostingReceiver> GetPostingReceiver() const { return postingReceiver; }
  // Queued entries, and the ring's slots.
  int GetCount() const { return queue.GetCount(); }
  int GetSlotCount() const;
  bool IsProcessing() const { return processing; }

  // The lock shared by every queue.
  static Mutex& GetQueueLock();

 private:
  using Latest = std::vector<std::pair<NotificationID, RCPtr<LNotification>>>;

  // Marks the target's latest-only registrations for each recorded name.
  static void MarkLatest(LNotificationDistributor& target, const Latest& latest);

  bool processing = false;
  RCPtrQueue<LNotification, 256> queue;
  RCPtr<LNotificationDistributor> target;  // UI thread
  std::atomic<bool> hasTarget{false};       // what Post reads
  RCPtr<LPostingReceiver> postingReceiver;
  RCPtr<LNotification> idleNotification;
  Latest latestPosted;  // under the queue lock
};

}  // namespace ZQ
