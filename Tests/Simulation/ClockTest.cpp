/*
 * Checks the simulated clock: timers fire as Advance moves virtual time, and Advance waits while
 * counted activity is open. Activity is handed over by the side that queues work, then ended by
 * the worker or withdrawn. The tests share one Clock::Instance(), so the fixture resets it to 0
 * before and after each of them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SimClock.h"

using Sim::Clock;

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::Instance().Reset(0); }
  void TearDown() override { Clock::Instance().Reset(0); }
  Clock& clock = Clock::Instance();
};

TEST_F(ClockTest, TimersFireInDeadlineOrderAtTheirDeadline) {
  std::vector<std::pair<int, Sim::Nanos>> fired;
  clock.ScheduleAt(300, [&] { fired.push_back({3, clock.Now()}); });
  clock.ScheduleAt(100, [&] { fired.push_back({1, clock.Now()}); });
  clock.ScheduleAt(100, [&] { fired.push_back({2, clock.Now()}); });
  clock.ScheduleAt(1000, [&] { fired.push_back({4, clock.Now()}); });
  // Stops at 100 twice and at 300, so each callback reads its own deadline from Now(), not 500.
  // Equal deadlines fire in scheduling order, and the timer at 1000 stays pending.
  clock.Advance(500);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0], std::make_pair(1, Sim::Nanos(100)));
  EXPECT_EQ(fired[1], std::make_pair(2, Sim::Nanos(100)));
  EXPECT_EQ(fired[2], std::make_pair(3, Sim::Nanos(300)));
  EXPECT_EQ(clock.Now(), 500);
  EXPECT_EQ(clock.PendingTimers(), 1u);
}

TEST_F(ClockTest, TimerScheduledByATimerInsideTheRangeFires) {
  int ticks = 0;
  std::function<void()> tick = [&] {
    if (++ticks < 10) clock.ScheduleAfter(Sim::kMillisecond, tick);
  };
  clock.ScheduleAfter(Sim::kMillisecond, tick);
  // The end of the range counts: ticks fall at 1, 2, 3, 4 and 5 ms, the last one scheduled by the
  // tick at 4 ms.
  clock.Advance(5 * Sim::kMillisecond);
  EXPECT_EQ(ticks, 5);
  clock.Advance(100 * Sim::kMillisecond);
  EXPECT_EQ(ticks, 10);
}

TEST_F(ClockTest, CancelledTimerNeverFires) {
  bool fired = false;
  auto id = clock.ScheduleAfter(10, [&] { fired = true; });
  EXPECT_TRUE(clock.Cancel(id));
  EXPECT_FALSE(clock.Cancel(id));
  clock.Advance(100);
  EXPECT_FALSE(fired);
}

TEST_F(ClockTest, AdvanceWaitsForActivitySetOffByATimer) {
  std::atomic<int> done{0};
  std::thread worker;
  clock.ScheduleAt(10, [&] {
    clock.HandActivity();  // accounted on the worker's behalf before it starts
    worker = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Set before EndActivity, because Advance may return as soon as the count drops to zero.
      done = 1;
      clock.EndActivity();
    });
  });
  clock.Advance(20);
  EXPECT_EQ(done.load(), 1);
  worker.join();
  EXPECT_EQ(clock.ActivityCount(), 0);
}

// Work queued before Advance (its activity handed at queueing time) runs at
// the current time: a timer it schedules for Now()+5 fires within Advance(5).
TEST_F(ClockTest, QueuedWorkRunsBeforeTimeMoves) {
  std::atomic<bool> fired{false};
  clock.HandActivity();
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.TakeActivity();
    // Must come before EndActivity; with the activity closed first, time could move to 5 before
    // this timer exists.
    clock.ScheduleAt(clock.Now() + 5, [&] { fired = true; });
    clock.EndActivity();
  });
  clock.Advance(5);
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.Now(), 5);
  worker.join();
}

TEST_F(ClockTest, WithdrawnWorkLeavesTheMachineIdle) {
  clock.HandActivity();
  EXPECT_EQ(clock.ActivityCount(), 1);
  clock.WithdrawActivity();
  EXPECT_EQ(clock.ActivityCount(), 0);
  clock.Advance(1);  // would wait forever on a leftover activity
  EXPECT_EQ(clock.Now(), 1);
}

TEST_F(ClockTest, RealTimeModeFiresWithoutAdvance) {
  std::atomic<bool> fired{false};
  clock.SetMode(Clock::Mode::RealTime);
  Sim::Nanos start = clock.Now();
  clock.ScheduleAfter(2 * Sim::kMillisecond, [&] { fired = true; });
  // Polls for up to 2000 sleeps of 1 ms, so a timer that fails to fire ends in a failed check, not
  // a hang.
  for (int i = 0; i < 2000 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(fired);
  EXPECT_GE(clock.Now() - start, 2 * Sim::kMillisecond);
  clock.SetMode(Clock::Mode::Virtual);
}

}  // namespace
