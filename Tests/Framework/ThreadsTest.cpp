// Locks, events, threads and the two threaders, on the virtual clock: a
// worker thread that blocks in a platform wait leaves the machine idle, so
// Clock::WaitIdle returns once every threader thread is back at its gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ObjectBase/RCPtr.h"
#include "SimClock.h"
#include "Threads/Sync.h"
#include "Threads/Thread.h"

namespace {

using namespace ZQ;

struct Tally {
  std::atomic<int> destroyed{0};
};

struct Payload : LRefCountedObject {
  explicit Payload(Tally* t = nullptr) : tally(t) {}
  ~Payload() override {
    if (tally) ++tally->destroyed;
  }
  Tally* tally;
};

// Counts its runs, announces each on `entered` and, while `blocking`, stays
// inside Run until `release` is set.
struct Worker : LThreadWorker {
  explicit Worker(Tally* t = nullptr, ZQRESULT r = 0) : tally(t), result(r) {}
  ~Worker() override {
    if (tally) ++tally->destroyed;
  }
  ZQRESULT Run(RCPtr<LRefCountedObject>& param) override {
    lastParam = param.Get();
    ++runs;
    entered.Set();
    if (blocking) release.Wait(INFINITE);
    return result;
  }
  Tally* tally;
  ZQRESULT result;
  std::atomic<int> runs{0};
  std::atomic<bool> blocking{false};
  std::atomic<LRefCountedObject*> lastParam{nullptr};
  Event entered{true};
  Event release{true};
};

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { Sim::Clock::Instance().Reset(); }
  void Settle() { Sim::Clock::Instance().WaitIdle(); }
};

TEST_F(ThreadsTest, EventResetModes) {
  struct Case {
    bool autoReset;
    DWORD secondWait;
  };
  for (const Case& c : {Case{false, WAIT_OBJECT_0}, Case{true, (DWORD)WAIT_TIMEOUT}}) {
    SCOPED_TRACE(c.autoReset ? "auto-reset" : "manual-reset");
    Event event(c.autoReset);
    EXPECT_EQ(event.Wait(0), (DWORD)WAIT_TIMEOUT);  // created not signalled
    EXPECT_TRUE(event.Set());
    EXPECT_EQ(event.Wait(0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), c.secondWait);
  }
  RCPtr<LEvent> shared = LEvent::Create();
  EXPECT_TRUE(shared->Set());
  EXPECT_EQ(shared->Wait(0), (DWORD)WAIT_OBJECT_0);
  EXPECT_EQ(shared->Wait(0), (DWORD)WAIT_TIMEOUT);
}

TEST_F(ThreadsTest, MutexIsReentrantAndExcludesOtherThreads) {
  Mutex mutex;
  {
    MutexLock outer(mutex);
    MutexLock inner(mutex);  // the holder may enter again
  }
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        MutexLock lock(mutex);
        long seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST_F(ThreadsTest, ThreadStartsSuspendedAndReportsItsEnd) {
  static std::atomic<int> ran;
  ran = 0;
  Thread thread([](LPVOID arg) -> DWORD {
    ++*static_cast<std::atomic<int>*>(arg);
    return 0;
  }, &ran);
  ASSERT_NE(thread.GetHandle(), nullptr);
  Settle();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(thread.IsFinished());
  EXPECT_TRUE(thread.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_TRUE(thread.SetPriorityBoost(false));
  EXPECT_EQ(thread.Resume(), 1u);
  EXPECT_TRUE(thread.Wait(INFINITE));
  EXPECT_TRUE(thread.IsFinished());
  EXPECT_EQ(ran.load(), 1);
}

// The behaviours of both threaders, each case on a fresh threader.
TEST_F(ThreadsTest, ThreaderBehaviours) {
  {
    SCOPED_TRACE("gate sets during a run give exactly one more run");
    Tally tally;
    RCPtr<Worker> worker(new Worker(&tally));
    RCPtr<LRefCountedObject> param(new Payload());
    RCPtr<LEvent> gate = LEvent::Create();
    worker->blocking = true;
    {
      RCPtr<LEventGatedThreader> threader(
          new LEventGatedThreader(gate, worker, param, THREAD_PRIORITY_NORMAL));
      gate->Set();
      ASSERT_EQ(worker->entered.Wait(INFINITE), (DWORD)WAIT_OBJECT_0);
      EXPECT_EQ(worker->lastParam.load(), param.Get());
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate->Set());
      worker->blocking = false;
      worker->release.Set();
      Settle();
      EXPECT_EQ(worker->runs.load(), 2);
      gate->Set();
      Settle();
      EXPECT_EQ(worker->runs.load(), 3);
      // The gated threader keeps its worker and parameter between runs.
      EXPECT_EQ(worker->GetRefCount(), 3);
    }
    Settle();
    EXPECT_EQ(worker->GetRefCount(), 1);
    EXPECT_EQ(param->GetRefCount(), 1);
    EXPECT_EQ(gate->GetRefCount(), 1);
  }
  {
    SCOPED_TRACE("destroying an idle gated threader wakes it without a run");
    RCPtr<Worker> worker(new Worker());
    RCPtr<LEvent> gate = LEvent::Create();
    auto* threader = new LEventGatedThreader(gate, worker, nullptr, THREAD_PRIORITY_NORMAL);
    RCPtr<LEventGatedThreader> holder(threader);
    Settle();
    const Sim::Nanos before = Sim::Clock::Instance().Now();
    holder = nullptr;  // returns without the clock moving: the thread has ended
    EXPECT_EQ(Sim::Clock::Instance().Now(), before);
    EXPECT_EQ(worker->runs.load(), 0);
    EXPECT_EQ(worker->GetRefCount(), 1);
  }
  {
    SCOPED_TRACE("Trigger while busy is refused and leaves the running pair alone");
    Tally tally;
    RetriggerableThreader threader(u"connection");
    EXPECT_EQ(threader.ToString(), WString(u"connection"));
    RCPtr<Worker> first(new Worker(&tally, 7));
    RCPtr<Worker> second(new Worker(&tally, 9));
    RCPtr<LRefCountedObject> firstParam(new Payload());
    RCPtr<LRefCountedObject> secondParam(new Payload());
    first->blocking = true;
    EXPECT_EQ(threader.Trigger(first, firstParam, THREAD_PRIORITY_NORMAL), ZQ_S_OK);
    ASSERT_EQ(first->entered.Wait(INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(threader.IsBusy());
    EXPECT_EQ(threader.Trigger(second, secondParam, THREAD_PRIORITY_HIGHEST), ZQ_E_FAIL);
    EXPECT_EQ(first->GetRefCount(), 2);
    EXPECT_EQ(firstParam->GetRefCount(), 2);
    EXPECT_EQ(second->GetRefCount(), 1);
    EXPECT_EQ(secondParam->GetRefCount(), 1);
    first->release.Set();
    Settle();
    EXPECT_FALSE(threader.IsBusy());
    EXPECT_EQ(threader.lastResult(), 7);
    SCOPED_TRACE("after a run the threader holds neither worker nor parameter");
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(firstParam->GetRefCount(), 1);
    EXPECT_EQ(threader.Trigger(second, secondParam, THREAD_PRIORITY_NORMAL), ZQ_S_OK);
    Settle();
    EXPECT_EQ(second->runs.load(), 1);
    EXPECT_EQ(second->lastParam.load(), secondParam.Get());
    EXPECT_EQ(threader.lastResult(), 9);
    EXPECT_EQ(second->GetRefCount(), 1);
    EXPECT_EQ(secondParam->GetRefCount(), 1);
    EXPECT_EQ(first->runs.load(), 1);
  }
  {
    SCOPED_TRACE("Trigger with a null worker runs nothing and clears busy");
    RetriggerableThreader threader(u"null");
    RCPtr<LRefCountedObject> param(new Payload());
    EXPECT_EQ(threader.Trigger(nullptr, param, THREAD_PRIORITY_NORMAL), ZQ_S_OK);
    Settle();
    EXPECT_FALSE(threader.IsBusy());
    EXPECT_EQ(threader.lastResult(), 0);
    EXPECT_EQ(param->GetRefCount(), 1);
  }
  {
    SCOPED_TRACE("destroying an idle retriggerable threader runs nothing");
    RCPtr<Worker> worker(new Worker());
    const Sim::Nanos before = Sim::Clock::Instance().Now();
    { RetriggerableThreader threader(u"idle"); }
    EXPECT_EQ(Sim::Clock::Instance().Now(), before);
    EXPECT_EQ(worker->runs.load(), 0);
  }
}

// Destroys the threader made by `make` while its worker is inside Run: the
// destroyer gives up after 60 s of virtual time, and the worker and its
// parameter live on until Run has returned.
template <class Make, class Destroy>
void DestroyWhileRunning(Make make, Destroy destroy) {
  Sim::Clock& clock = Sim::Clock::Instance();
  Tally tally;
  Worker* worker = new Worker(&tally);
  worker->blocking = true;
  {
    RCPtr<Worker> workerRef(worker);
    RCPtr<LRefCountedObject> param(new Payload(&tally));
    make(workerRef, param);
  }
  ASSERT_EQ(worker->entered.Wait(INFINITE), (DWORD)WAIT_OBJECT_0);
  clock.WaitIdle();
  const Sim::Nanos start = clock.Now();
  std::atomic<bool> returned{false};
  std::thread destroyer([&] {
    destroy();
    returned = true;
  });
  // The destroyer's bounded wait shows up as a timer.
  while (clock.PendingTimers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.Advance(59999 * Sim::kMillisecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());
  clock.Advance(Sim::kMillisecond);
  destroyer.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(clock.Now() - start, 60 * Sim::kSecond);
  EXPECT_EQ(tally.destroyed.load(), 0);  // still in use by the running thread
  EXPECT_EQ(worker->runs.load(), 1);
  worker->blocking = false;
  worker->release.Set();
  clock.WaitIdle();
  EXPECT_EQ(tally.destroyed.load(), 2);  // both released once Run returned
}

TEST_F(ThreadsTest, GatedDestructorGivesUpAfterSixtySecondsWhileRunContinues) {
  RCPtr<LEventGatedThreader> threader;
  DestroyWhileRunning(
      [&](const RCPtr<Worker>& worker, const RCPtr<LRefCountedObject>& param) {
        RCPtr<LEvent> gate = LEvent::Create();
        threader = new LEventGatedThreader(gate, worker, param, THREAD_PRIORITY_NORMAL);
        gate->Set();
      },
      [&] { threader = nullptr; });
}

TEST_F(ThreadsTest, RetriggerableDestructorGivesUpAfterSixtySecondsWhileRunContinues) {
  RetriggerableThreader* threader = nullptr;
  DestroyWhileRunning(
      [&](const RCPtr<Worker>& worker, const RCPtr<LRefCountedObject>& param) {
        threader = new RetriggerableThreader(u"slow");
        EXPECT_EQ(threader->Trigger(worker, param, THREAD_PRIORITY_NORMAL), ZQ_S_OK);
      },
      [&] { delete threader; });
}

// A worker that destroys its own threader from inside its run (the run let
// the last reference to the threader's owner go): the destructor does not
// wait for the thread it runs on, so the run ends without the clock moving.
struct SelfDestroyingWorker : LThreadWorker {
  ZQRESULT Run(RCPtr<LRefCountedObject>&) override {
    if (gated) gated = nullptr;
    delete retriggerable.exchange(nullptr);
    done.Set();
    return 0;
  }
  RCPtr<LEventGatedThreader> gated;
  std::atomic<RetriggerableThreader*> retriggerable{nullptr};
  Event done{true};
};

TEST_F(ThreadsTest, AThreaderDestroyedOnItsOwnThreadDoesNotWaitForItself) {
  {
    RCPtr<SelfDestroyingWorker> worker(new SelfDestroyingWorker());
    RCPtr<LEvent> gate = LEvent::Create();
    worker->gated = new LEventGatedThreader(gate, worker, nullptr, THREAD_PRIORITY_NORMAL);
    gate->Set();
    Settle();  // a wait for itself would hold the thread busy for 60 s of clock time
    EXPECT_EQ(worker->done.Wait(0), 0u);
    EXPECT_EQ(worker->gated, nullptr);
  }
  {
    RCPtr<SelfDestroyingWorker> worker(new SelfDestroyingWorker());
    auto* threader = new RetriggerableThreader(u"self");
    worker->retriggerable = threader;
    ASSERT_EQ(threader->Trigger(worker, nullptr, THREAD_PRIORITY_NORMAL), ZQ_S_OK);
    Settle();
    EXPECT_EQ(worker->done.Wait(0), 0u);
    EXPECT_EQ(worker->retriggerable.load(), nullptr);
  }
}

}  // namespace
