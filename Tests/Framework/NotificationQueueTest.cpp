// Queues, posting receivers, centers and the center manager; the framework
// used the way the application, its root windows and the status bar use it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Notification/Notification.h"
#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationQueue.h"

using namespace ZQ;

namespace {

using Log = std::vector<std::string>;

// The id is itself readable as the name's text. Each UTF-16 unit is cut to one char, which keeps
// ASCII names such as the ones used here intact and would garble others.
std::string Name(const RCPtr<LNotification>& n) {
  const std::u16string w(n->GetNameID());
  return std::string(w.begin(), w.end());
}

// A payload with a sequence number, counting the live ones.
class Counted : public LRefCountedObject {
 public:
  // The counter is atomic since a payload can be made on a producer thread and released on the one
  // that drains. It must outlive the payload, whose destructor counts down through this pointer;
  // null means no counting.
  explicit Counted(int value, std::atomic<int>* live = nullptr) : value(value), live(live) {
    if (live) ++*live;
  }
  ~Counted() override {
    if (live) --*live;
  }
  int value;
  std::atomic<int>* live;
};

// Answers -1 when no Counted comes out of the notification. The tests post values from 0 up, so a
// payload lost on the way shows as a mismatch.
int ValueOf(const RCPtr<LNotification>& n) {
  RCPtr<Counted> c(n->GetParam());
  return c ? c->value : -1;
}

// A client that keeps a reference to what it receives. Those references hold the notifications,
// and through them their payloads, so a test that looks at payload counts or at the pool has to
// clear `received` first.
class Recorder : public LNotificationClient {
 public:
  using Action = std::function<void(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&)>;
  explicit Recorder(std::string tag = "") : tag(std::move(tag)) {}
  void Receive(const RCPtr<LNotificationDistributor>& sender, const RCPtr<LNotification>& n) override {
    received.push_back(n);
    // Both records are written before the action runs, so an action can read log.back() for the
    // current notification, and one that throws has still left its trace.
    log.push_back(tag + Name(n));
    if (action) action(sender, n);
  }
  std::string tag;
  std::vector<RCPtr<LNotification>> received;
  Log log;
  Action action;
};

RCPtr<LNotificationDistributor> NewDistributor() { return RCPtr<LNotificationDistributor>(new LNotificationDistributor()); }

// A failed SetTarget is reported by the expectation, but the queue is returned all the same.
RCPtr<LNotificationQueue> QueueFor(const RCPtr<LNotificationDistributor>& target) {
  RCPtr<LNotificationQueue> q(new LNotificationQueue());
  EXPECT_EQ(q->SetTarget(target), ZQ_S_OK);
  return q;
}

RCPtr<LNotification> Numbered(const wchar* name, int value, std::atomic<int>* live = nullptr) {
  return LNotification::Create(name, RCPtr<LRefCountedObject>(new Counted(value, live)));
}

// Pooling is a static switch, so it outlasts a single test. Turning it off in TearDown also
// empties the pool, and no recycled notification is carried into a later test.
class NotificationQueuePooling : public ::testing::Test {
 protected:
  void SetUp() override { LNotification::SetPoolingEnabled(true); }
  void TearDown() override { LNotification::SetPoolingEnabled(false); }
};

}  // namespace

TEST(NotificationQueue, PostResults) {
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> r(new Recorder());
  r->Register(d, u"NID_A");
  RCPtr<LNotificationQueue> q(new LNotificationQueue());
  RCPtr<LNotification> n = LNotification::Create(u"NID_A");
  EXPECT_EQ(q->Post(nullptr), ZQ_E_INVALIDARG);
  EXPECT_EQ(q->Post(n), ZQ_E_FAIL);  // no target yet
  // A refused post must leave the notification unmarked, or the post after SetTarget would be
  // taken for a second posting of a queued one.
  EXPECT_FALSE(n->IsQueued());
  EXPECT_EQ(q->SetTarget(d), ZQ_S_OK);
  // The target can be set once; even the same distributor is refused the second time.
  EXPECT_EQ(q->SetTarget(d), ZQ_E_FAIL);
  EXPECT_EQ(q->Post(n), ZQ_S_OK);
  EXPECT_TRUE(n->IsQueued());
  // The queued mark belongs to the notification, so one object can't wait in the queue twice.
  // Posting it again needs a copy, which is what the posting receiver makes.
  EXPECT_EQ(q->Post(n), ZQ_E_INVALIDARG);  // queued already
  EXPECT_EQ(q->GetCount(), 1);
  // Process answers whether entries are left waiting. Its argument asks for a NID_IDLE after the
  // drain.
  EXPECT_FALSE(q->Process(false));
  EXPECT_EQ(r->received.size(), 1u);
  EXPECT_FALSE(n->IsQueued());

  q->Post(LNotification::Create(u"NID_A"));
  // Reset is final: the entry posted above is dropped undelivered, and the queue takes neither a
  // target nor a post afterwards.
  q->Reset();
  EXPECT_EQ(q->GetCount(), 0);
  EXPECT_EQ(q->SetTarget(d), ZQ_E_FAIL);  // no posting receiver any more
  EXPECT_EQ(q->Post(LNotification::Create(u"NID_A")), ZQ_E_FAIL);
  EXPECT_FALSE(q->Process(true));
  EXPECT_EQ(r->received.size(), 1u);
  r->UnregisterAll();
}

// The ring keeps one slot free: 255 entries fit in 256 slots, and the 256th entry makes it grow by
// a single slot to 257. The values read back show that growing did not disturb the order.
TEST(NotificationQueue, RingGrowsBySlotAndKeepsOrder) {
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> r(new Recorder());
  r->Register(d, u"NID_A");
  RCPtr<LNotificationQueue> q = QueueFor(d);
  for (int i = 0; i < 255; ++i) q->Post(Numbered(u"NID_A", i));
  EXPECT_EQ(q->GetSlotCount(), 256);
  q->Post(Numbered(u"NID_A", 255));
  EXPECT_EQ(q->GetSlotCount(), 257);
  EXPECT_EQ(q->GetCount(), 256);
  EXPECT_FALSE(q->Process(false));
  ASSERT_EQ(r->received.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(ValueOf(r->received[i]), i);
  r->UnregisterAll();
}

TEST(NotificationQueue, DrainDeliversOnlyWhatWasQueuedWhenItStarted) {
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> r(new Recorder());
  r->Register(d, u"NID_A");
  r->Register(d, u"NID_B");
  r->Register(d, u"NID_IDLE");
  RCPtr<LNotificationQueue> q = QueueFor(d);
  // Starts as true so that the check below fails if the action never runs.
  bool nestedDelivered = true;
  r->action = [&](const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) {
    if (Name(n) != "NID_A") return;
    q->Post(LNotification::Create(u"NID_B"));
    // The count already includes NID_A, which Receive recorded before calling this action, so a
    // difference can come only from the nested call.
    const size_t before = r->received.size();
    q->Process(false);  // nested: delivers nothing
    nestedDelivered = r->received.size() != before;
  };
  q->Post(LNotification::Create(u"NID_A"));
  // NID_B is posted while the drain runs, so it lies past the end that was fixed at the start. The
  // drain sends NID_IDLE next and answers true for the entry left, which the second Process
  // delivers.
  EXPECT_TRUE(q->Process(true));  // NID_B waits
  EXPECT_FALSE(nestedDelivered);
  EXPECT_EQ(r->log, (Log{"NID_A", "NID_IDLE"}));
  EXPECT_FALSE(q->Process(false));
  EXPECT_EQ(r->log, (Log{"NID_A", "NID_IDLE", "NID_B"}));
  EXPECT_FALSE(q->IsProcessing());
  r->UnregisterAll();
}

// A handler that empties or resets the queue ends the drain quietly.
TEST(NotificationQueue, HandlerThatEmptiesTheQueueEndsTheDrain) {
  // Either call drops entries 1 and 2 while entry 0 is being delivered, so the running drain has
  // to notice that the entries it set out to deliver are gone.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "Reset" : "Clear");
    RCPtr<LNotificationDistributor> d = NewDistributor();
    RCPtr<Recorder> r(new Recorder());
    r->Register(d, u"NID_A");
    RCPtr<LNotificationQueue> q = QueueFor(d);
    r->action = [&](const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
      if (reset) {
        q->Reset();
      } else {
        q->Clear();
      }
    };
    // The test keeps its own references, because the queue lets go of the dropped entries and
    // their queued mark is read afterwards.
    std::vector<RCPtr<LNotification>> posted;
    for (int i = 0; i < 3; ++i) {
      posted.push_back(Numbered(u"NID_A", i));
      q->Post(posted.back());
    }
    EXPECT_FALSE(q->Process(true));
    ASSERT_EQ(r->received.size(), 1u);
    for (const auto& n : posted) EXPECT_FALSE(n->IsQueued());
    EXPECT_FALSE(q->IsProcessing());
    r->UnregisterAll();
  }
}

TEST(NotificationQueue, LatestOnlyRegistrationSeesTheLastPostOfADrain) {
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> all(new Recorder());
  RCPtr<Recorder> latest(new Recorder());
  all->Register(d, u"NID_LEVEL_CHANGE");
  // Of the posts 0 to 3 under the same name, a drain hands this client 3 alone, while the plain
  // registration gets all four.
  latest->Register(d, u"NID_LEVEL_CHANGE", LNotificationDistributor::kLatestPostedOnly);
  RCPtr<LNotificationQueue> q = QueueFor(d);
  for (int i = 0; i < 4; ++i) q->Post(Numbered(u"NID_LEVEL_CHANGE", i));
  // Sent directly, a notification never reaches it.
  d->SendNotification(Numbered(u"NID_LEVEL_CHANGE", 99));
  q->Process(false);
  ASSERT_EQ(latest->received.size(), 1u);
  EXPECT_EQ(ValueOf(latest->received[0]), 3);
  // Four from the drain plus the 99, which was delivered at once, ahead of the posted ones.
  EXPECT_EQ(all->received.size(), 5u);
  // A name posted once is its own latest: the choice is made anew in each drain.
  q->Post(Numbered(u"NID_LEVEL_CHANGE", 4));
  q->Process(false);
  ASSERT_EQ(latest->received.size(), 2u);
  EXPECT_EQ(ValueOf(latest->received[1]), 4);
  all->UnregisterAll();
  latest->UnregisterAll();
}

// The receiver posts a fresh notification that shares the payload, so the caller's own object
// stays unmarked and can be handed in again while earlier copies still wait.
TEST(NotificationQueue, PostingReceiverPostsACopy) {
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> r(new Recorder());
  r->Register(d, u"NID_COMMAND");
  RCPtr<LNotificationQueue> q = QueueFor(d);
  RCPtr<LNotificationQueue::LPostingReceiver> receiver = q->GetPostingReceiver();
  RCPtr<LNotification> n = Numbered(u"NID_COMMAND", 7);
  receiver->Receive(nullptr, n);
  receiver->Receive(nullptr, n);  // the same notification twice: two copies
  EXPECT_FALSE(n->IsQueued());
  EXPECT_EQ(q->GetCount(), 2);
  EXPECT_EQ(receiver->Unregister(d.Get(), u"NID_COMMAND"), ZQ_E_FAIL);
  q->Process(false);
  ASSERT_EQ(r->received.size(), 2u);
  EXPECT_NE(r->received[0].Get(), n.Get());
  EXPECT_EQ(r->received[0]->GetParam().Get(), n->GetParam().Get());
  q->Reset();
  // Others may hold the receiver longer than the queue is in use; after Reset, a Receive posts
  // nothing.
  receiver->Receive(nullptr, n);  // no queue any more
  EXPECT_EQ(q->GetCount(), 0);
  r->UnregisterAll();
}

TEST(NotificationQueue, QueueAndReceiverDoNotKeepEachOtherAlive) {
  std::atomic<int> live{0};
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<LNotificationQueue::LPostingReceiver> receiver;
  {
    RCPtr<LNotificationQueue> q = QueueFor(d);
    // The receiver lives on outside the scope that holds the queue. If it counted as a holder, the
    // queue and its entry would survive the brace and `live` would stay at 1.
    receiver = q->GetPostingReceiver();
    q->Post(Numbered(u"NID_A", 1, &live));
  }
  EXPECT_EQ(live.load(), 0);  // the queue went, and its entry with it
  // The receiver's link to the queue must be cut by now, or this call would reach a destroyed
  // object.
  receiver->Receive(nullptr, LNotification::Create(u"NID_A"));
  // One reference is left, the test's own: the queue has let go of its target too.
  EXPECT_EQ(d->GetRefCount(), 1);
}

// ---- centers ----

TEST(NotificationCenter, LookupByExactName) {
  RCPtr<LNotificationCenterManager> m = LNotificationCenterManager::GetInstance();
  EXPECT_EQ(m.Get(), LNotificationCenterManager::GetInstance().Get());
  RCPtr<LNotificationCenter> a = m->GetCenter(u"lookup");
  // Centers are compared by address: the same name gives the same object, a change of case another
  // one.
  EXPECT_EQ(m->GetCenter(u"lookup").Get(), a.Get());
  EXPECT_NE(m->GetCenter(u"Lookup").Get(), a.Get());
  // An empty or null name creates nothing and gives a null pointer, so the result needs a check
  // when the name may be empty.
  EXPECT_TRUE(m->GetCenter(u"").IsNull());
  EXPECT_TRUE(m->GetCenter(nullptr).IsNull());
  EXPECT_EQ(LNotificationCenterManager::GetAppCenter().Get(), m->GetCenter(u"application").Get());
  EXPECT_EQ(std::u16string(a->GetName().GetString()), u"lookup");
  EXPECT_EQ(a->PostNotification(u""), ZQ_E_INVALIDARG);
}

// The second center was made later, so it is drained first although its post came after the other.
// Idle follows each center's own entries instead of coming once at the end.
TEST(NotificationCenter, ProcessAllDrainsNewestCenterFirstWithIdleAfterEach) {
  RCPtr<LNotificationCenterManager> m = LNotificationCenterManager::GetInstance();
  RCPtr<LNotificationCenter> first = m->GetCenter(u"order-first");
  RCPtr<LNotificationCenter> second = m->GetCenter(u"order-second");
  Log log;
  RCPtr<Recorder> r1(new Recorder("1:"));
  RCPtr<Recorder> r2(new Recorder("2:"));
  for (auto& [r, c] : {std::pair{r1, first}, std::pair{r2, second}}) {
    r->Register(c, u"NID_A");
    r->Register(c, u"NID_IDLE");
    // The raw pointer matters: an RCPtr stored in the recorder's own action would make it hold
    // itself alive. Both actions write to one log, which gives the order across the two centers.
    r->action = [&log, r = r.Get()](const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
      log.push_back(r->log.back());
    };
  }
  first->PostNotification(u"NID_A");
  second->PostNotification(u"NID_A");
  EXPECT_FALSE(m->ProcessAll(true));
  EXPECT_EQ(log, (Log{"2:NID_A", "2:NID_IDLE", "1:NID_A", "1:NID_IDLE"}));
  log.clear();
  first->PostNotification(u"NID_A");
  EXPECT_FALSE(m->ProcessAll(false));
  EXPECT_EQ(log, (Log{"1:NID_A"}));
  r1->UnregisterAll();
  r2->UnregisterAll();
}

TEST(NotificationCenter, LastHolderTearsTheCenterDown) {
  std::atomic<int> live{0};
  RCPtr<Recorder> r(new Recorder());
  {
    // The variable is the center's one holder, so the brace ends it while its entry is still
    // undelivered.
    RCPtr<LNotificationCenter> c = LNotificationCenter::Create(u"private");
    r->Register(c, u"NID_A");
    c->PostNotification(u"NID_A", RCPtr<LRefCountedObject>(new Counted(1, &live)));
  }
  // Teardown clears the client's side as well, so the recorder keeps no link to a distributor that
  // is gone.
  EXPECT_EQ(r->GetRegistrationCount(), 0);
  EXPECT_EQ(r->GetDistributorCount(), 0);
  EXPECT_EQ(live.load(), 0);
  EXPECT_TRUE(r->received.empty());
}

// ---- delivery that throws, and queues that go with entries ----

TEST_F(NotificationQueuePooling, ThrowingHandlerLeavesNoStaleNotification) {
  std::atomic<int> live{0};
  RCPtr<LNotificationDistributor> d = NewDistributor();
  RCPtr<Recorder> r(new Recorder());
  r->Register(d, u"NID_BOOM");
  r->Register(d, u"NID_A");
  r->Register(d, u"NID_OTHER");
  RCPtr<LNotificationQueue> q = QueueFor(d);
  r->action = [](const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) {
    if (Name(n) == "NID_BOOM") throw std::runtime_error("handler");
  };
  LNotification* boom = nullptr;
  {
    RCPtr<LNotification> n = Numbered(u"NID_BOOM", 1, &live);
    // Kept as a bare address to compare with later; a second RCPtr would keep the notification
    // from going back to the pool.
    boom = n.Get();
    q->Post(n);
  }
  q->Post(Numbered(u"NID_A", 2, &live));
  r->received.clear();
  // The exception passes through Process to its caller. The entry being delivered is given up and
  // not put back, the processing mark is cleared, and NID_A stays queued.
  EXPECT_THROW(q->Process(false), std::runtime_error);
  r->received.clear();  // the recorder's hold on what it saw
  EXPECT_FALSE(q->IsProcessing());
  EXPECT_EQ(live.load(), 1);  // the thrown one's payload is gone; NID_A waits
  // The pool hands the thrown notification out again, clean.
  RCPtr<LNotification> reused = LNotification::Create(u"NID_OTHER");
  // The pool hands out the notification recycled last, so the same address shows that the thrown
  // one was returned to it.
  EXPECT_EQ(reused.Get(), boom);
  EXPECT_FALSE(reused->IsQueued());
  EXPECT_TRUE(reused->GetParam().IsNull());
  EXPECT_EQ(reused->GetNameID(), GetNotificationID(u"NID_OTHER"));
  // A queued mark left over from the broken-off drain would make this post fail with
  // ZQ_E_INVALIDARG.
  EXPECT_EQ(q->Post(reused), ZQ_S_OK);
  // The next drain delivers what was left, then the new post.
  q->Process(false);
  // The log was not cleared along with `received`, so it covers both drains: NID_BOOM appears once
  // and is not delivered again.
  EXPECT_EQ(r->log, (Log{"NID_BOOM", "NID_A", "NID_OTHER"}));
  r->received.clear();
  EXPECT_EQ(live.load(), 0);
  r->UnregisterAll();
}

TEST_F(NotificationQueuePooling, QueueDestroyedWithEntriesReturnsThemClean) {
  std::atomic<int> live{0};
  RCPtr<LNotificationDistributor> d = NewDistributor();
  const int pooled = LNotification::GetPoolCount();
  {
    RCPtr<LNotificationQueue> q = QueueFor(d);
    for (int i = 0; i < 5; ++i) q->Post(Numbered(u"NID_A", i, &live));
  }
  // The payloads are released at once, though the notifications themselves live on in the pool.
  EXPECT_EQ(live.load(), 0);
  EXPECT_GE(LNotification::GetPoolCount(), pooled + 5);
  for (int i = 0; i < 5; ++i) {
    RCPtr<LNotification> n = LNotification::Create(u"NID_B");
    EXPECT_FALSE(n->IsQueued());
    EXPECT_TRUE(n->GetParam().IsNull());
  }
}

// ---- the framework as the application uses it ----

namespace {

// The status bar's pattern: an own queue whose target is the bar, a handler
// for "NID_SET_STATUS_TEXT" on the bar itself, drained on its timer tick.
class StatusBar : public LNotificationClient, public LNotificationDistributor {
 public:
  static RCPtr<StatusBar> Create() {
    RCPtr<StatusBar> bar(new StatusBar());
    bar->queue = RCPtr<LNotificationQueue>(new LNotificationQueue());
    bar->queue->SetTarget(RCPtr<LNotificationDistributor>(bar.Get()));
    // The queue refers to the bar and the bar to the queue. Counting the queue's reference as
    // internal lets OnLastReference run when the last outside holder goes; as an ordinary one it
    // would keep both alive.
    bar->AddInternalRefs(1);  // the queue's target
    bar->handlers = LNotificationHandler<StatusBar>::Create(bar.Get());
    // The bar is registered with itself: the queue sends through the bar as distributor, which
    // delivers to the bar as client, and Receive then has the table find OnSetStatusText.
    bar->handlers->AddHandler(&StatusBar::OnSetStatusText, RCPtr<LNotificationDistributor>(bar.Get()),
                              u"NID_SET_STATUS_TEXT");
    return bar;
  }
  void Receive(const RCPtr<LNotificationDistributor>& s, const RCPtr<LNotification>& n) override {
    handlers->Dispatch(s, n);
  }
  ZQRESULT OnLastReference() override {
    UnregisterAll();
    UnregisterAllClients();
    // The queue is null after the first run, so a second call can't take the internal reference
    // back twice.
    if (queue) {
      AddInternalRefs(-1);
      queue->Reset();
      queue = nullptr;
    }
    return LRefCountedObject::OnLastReference();
  }
  // Any thread.
  ZQRESULT SetText(int sequence, std::atomic<int>* live) {
    // Only the queue is touched here; `shown` is written by the thread that calls Tick.
    return queue->Post(Numbered(u"NID_SET_STATUS_TEXT", sequence, live));
  }
  // The answer of Process is dropped, so a caller that wants to know whether texts still wait asks
  // the queue for its count.
  void Tick() { queue->Process(false); }

  int OnSetStatusText(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) {
    shown.push_back(ValueOf(n));
    return 1;
  }

  RCPtr<LNotificationQueue> queue;
  RCPtr<LNotificationHandler<StatusBar>> handlers;
  std::vector<int> shown;
};

// The application object: pooling from start-up to its end, the
// application center made by its constructor.
class Application {
 public:
  Application() {
    LNotification::SetPoolingEnabled(true);
    center = LNotificationCenterManager::GetAppCenter();
  }
  // The center member is released after this body has run, so pooling is already off when that
  // reference goes.
  ~Application() { LNotification::SetPoolingEnabled(false); }
  // The idle step: every center, then the root window's own queue.
  bool OnIdle(bool first, LNotificationQueue* rootQueue) {
    bool more = LNotificationCenterManager::GetInstance()->ProcessAll(first);
    // Process runs whatever the centers answered. Joined to `more` with a short-circuit, the
    // window's queue would starve while a center still has entries.
    if (rootQueue && rootQueue->Process(first)) more = true;
    return more;
  }
  RCPtr<LNotificationCenter> center;
};

// A root window: a distributor with its own queue delivering through it.
class RootWindow : public LNotificationDistributor, public LNotificationQueue {
 public:
  RootWindow() {
    // The window is its own queue's target and so holds a reference to itself. Counted as
    // internal, that reference doesn't keep the window alive after the last outside holder lets
    // go.
    SetTarget(RCPtr<LNotificationDistributor>(this));
    AddInternalRefs(1);
  }
  ZQRESULT OnLastReference() override {
    UnregisterAllClients();
    // Drops what still waits and cuts off the posting receiver, which others may hold longer than
    // the window.
    Reset();
    AddInternalRefs(-1);
    return LRefCountedObject::OnLastReference();
  }
};

// What the engine's parameter pages do with the state changes they get.
class ModulePage : public LNotificationClient {
 public:
  void Receive(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) override {
    // Stores the number and not the notification, so no payload stays alive through the page; the
    // final payload count of the producer test relies on that.
    seen.push_back(ValueOf(n));
  }
  std::vector<int> seen;
};

}  // namespace

TEST(NotificationFramework, StatusBarTearsDownWithItsQueue) {
  std::atomic<int> live{0};
  {
    RCPtr<StatusBar> bar = StatusBar::Create();
    EXPECT_EQ(bar->SetText(1, &live), ZQ_S_OK);
    bar->SetText(2, &live);
    bar->Tick();
    EXPECT_EQ(bar->shown, (std::vector<int>{1, 2}));
    bar->SetText(3, &live);  // left queued
  }
  // Text 3 was still queued at the brace. Its payload can be gone only if the queue let go of it,
  // which needs the cycle between bar and queue to be broken.
  EXPECT_EQ(live.load(), 0);
}

TEST(NotificationFramework, ProducersPostWhileTheUserInterfaceDrainsAtIdle) {
  constexpr int kStates = 3000;  // the engine's 1 kHz state reports, counted
  constexpr int kTexts = 1000;
  std::atomic<int> live{0};
  // Declared ahead of the bar, the window and the pages, so it is destroyed after them and pooling
  // stays on while they go.
  Application app;
  RCPtr<StatusBar> bar = StatusBar::Create();
  RCPtr<RootWindow> root(new RootWindow());
  RCPtr<ModulePage> page(new ModulePage());
  RCPtr<ModulePage> meter(new ModulePage());  // latest state only
  page->Register(app.center, u"NID_PARAM_MODULE_STATE_CHANGE");
  meter->Register(app.center, u"NID_PARAM_MODULE_STATE_CHANGE", LNotificationDistributor::kLatestPostedOnly);
  RCPtr<ModulePage> idle(new ModulePage());
  idle->Register(root, u"NID_IDLE");

  std::atomic<int> running{2};
  std::thread engine([&] {
    RCPtr<LNotificationCenter> center = LNotificationCenterManager::GetAppCenter();
    for (int i = 0; i < kStates; ++i) {
      EXPECT_EQ(center->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE",
                                         RCPtr<LRefCountedObject>(new Counted(i, &live))),
                ZQ_S_OK);
      if (i % 64 == 0) std::this_thread::yield();
    }
    // Counted down after the last post, so a reader that sees 0 knows that both threads have
    // queued everything.
    --running;
  });
  std::thread texts([&] {
    for (int i = 0; i < kTexts; ++i) {
      EXPECT_EQ(bar->SetText(i, &live), ZQ_S_OK);
      if (i % 16 == 0) std::this_thread::yield();
    }
    --running;
  });
  int drains = 0;
  bool first = true;
  for (;;) {
    // Read before draining. Read afterwards, it could turn false just after a last post had missed
    // this drain, and the loop would end with that entry still queued.
    const bool producing = running.load() > 0;
    bool more = app.OnIdle(first, root.Get());
    bar->Tick();
    if (bar->queue->GetCount() > 0) more = true;
    // A pass that leaves nothing waiting makes the next one ask for NID_IDLE again; while entries
    // wait, idle is left out.
    first = !more;
    ++drains;
    if (!producing && !more) break;
    std::this_thread::yield();
  }
  engine.join();
  texts.join();

  // Nothing lost and nothing doubled. The order can be checked too, because each of the two names
  // is posted by a single thread.
  ASSERT_EQ(page->seen.size(), static_cast<size_t>(kStates));
  for (int i = 0; i < kStates; ++i) ASSERT_EQ(page->seen[i], i);
  ASSERT_EQ(bar->shown.size(), static_cast<size_t>(kTexts));
  for (int i = 0; i < kTexts; ++i) ASSERT_EQ(bar->shown[i], i);
  // The latest-only registration: at most one per drain, rising, ending on
  // the last state.
  ASSERT_FALSE(meter->seen.empty());
  // Each pass of the loop drains the application center once, so the number of passes is the upper
  // bound.
  EXPECT_LE(meter->seen.size(), static_cast<size_t>(drains));
  for (size_t i = 1; i < meter->seen.size(); ++i) EXPECT_LT(meter->seen[i - 1], meter->seen[i]);
  EXPECT_EQ(meter->seen.back(), kStates - 1);
  // The first pass runs with `first` set, so the root window has sent at least one idle.
  EXPECT_FALSE(idle->seen.empty());
  // Every payload was let go after delivery and the pool filled up again.
  EXPECT_EQ(live.load(), 0);
  // Asked while `app` still exists; its destructor switches pooling off, which empties the pool.
  EXPECT_GT(LNotification::GetPoolCount(), 0);

  page->UnregisterAll();
  meter->UnregisterAll();
  idle->UnregisterAll();
}

TEST(NotificationFramework, RootWindowDeliversHotKeyCommandsAtIdleAndTearsDown) {
  Application app;
  RCPtr<Recorder> control(new Recorder());
  RCPtr<LNotificationReceiver> hotKeyTarget;  // what the hot-key manager keeps
  {
    RCPtr<RootWindow> root(new RootWindow());
    control->Register(root, u"NID_COMMAND_UNDO");
    hotKeyTarget = root->GetPostingReceiver();
    // The call posts a copy to the window's queue and returns; delivery is left to the drain.
    hotKeyTarget->Receive(nullptr, LNotification::Create(u"NID_COMMAND_UNDO"));
    EXPECT_TRUE(control->received.empty());  // not before the idle step
    app.OnIdle(true, root.Get());
    ASSERT_EQ(control->received.size(), 1u);
  }
  // The window went with its last holder: its clients were let go and its
  // posting receiver no longer reaches it.
  EXPECT_EQ(control->GetRegistrationCount(), 0);
  hotKeyTarget->Receive(nullptr, LNotification::Create(u"NID_COMMAND_UNDO"));
  EXPECT_EQ(control->received.size(), 1u);
}

namespace {

// Takes both framework locks on another thread: a caller that holds either
// of them here would never see it return. The engine's own lock, which it
// holds while it creates and posts, relies on exactly that.
void ProbeFrameworkLocks() {
  // A separate thread is needed, since a lock that its owner may take again would let the calling
  // thread through. A held lock shows as a hang in join, not as a failed expectation.
  std::thread([] {
    LNotification::GetPoolCount();
    LNotificationCenterManager::GetInstance()->GetCenterCount();
  }).join();
}

class ProbingPayload : public LRefCountedObject {
 public:
  explicit ProbingPayload(int* probes) : probes(probes) {}
  ~ProbingPayload() override {
    ProbeFrameworkLocks();
    // Counted after the probe has returned, so the number shows that both locks could be taken.
    ++*probes;
  }
  int* probes;
};

}  // namespace

TEST_F(NotificationQueuePooling, PayloadsAndHandlersRunWithNoFrameworkLockHeld) {
  int probes = 0;
  auto payload = [&] { return RCPtr<LRefCountedObject>(new ProbingPayload(&probes)); };
  RCPtr<LNotificationCenter> center = LNotificationCenterManager::GetInstance()->GetCenter(u"lock-order");
  RCPtr<Recorder> r(new Recorder());
  r->Register(center, u"NID_A");
  r->action = [&](const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    ProbeFrameworkLocks();
    ++probes;
  };
  center->PostNotification(u"NID_A", payload());
  center->Process(false);  // handler, then the payload at recycling
  // The recorder still holds the notification after the drain, so the payload ends here. The
  // handler's probe made 1, the payload's makes 2.
  r->received.clear();
  EXPECT_EQ(probes, 2);
  center->PostNotification(u"NID_A", payload());
  // The dropped entry has to be released outside the locks, or its payload's probe would hang
  // here.
  center->Clear();  // dropped undelivered
  EXPECT_EQ(probes, 3);
  // Released while pooling goes off, and when the pool lets notifications go.
  RCPtr<LNotification> held = LNotification::Create(u"NID_A", payload());
  LNotification::SetPoolingEnabled(false);
  // Made while pooling was on and released after it went off, the notification is destroyed and
  // not pooled; its payload must end with no lock held on that path too.
  held = nullptr;
  EXPECT_EQ(probes, 4);
  r->UnregisterAll();
}
