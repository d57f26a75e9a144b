// Shared fixture pieces of the kernel stand-in's tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <thread>

#include "SimClock.h"
#include "kr_dispatcher.h"
#include "kr_kernel_sim.h"
#include "ntddk.h"

namespace KernelTest {

// Catches bug checks for its lifetime (instead of the default abort).
class BugCheckCatcher {
 public:
  BugCheckCatcher() {
    previous_ = KrKernel::SetBugCheckHook([this](const KrKernel::BugCheck& check) {
      std::lock_guard lock(mutex_);
      codes_.push_back(check.code);
    });
  }
  ~BugCheckCatcher() { KrKernel::SetBugCheckHook(previous_); }
  std::vector<ULONG> Codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  size_t Count() { return Codes().size(); }

 private:
  KrKernel::BugCheckHook previous_;
  std::mutex mutex_;
  std::vector<ULONG> codes_;
};

// Relative time-out in the kernel's form (negative, 100 ns units).
inline LARGE_INTEGER Relative(Sim::Nanos delay) {
  LARGE_INTEGER t;
  t.QuadPart = -(delay / 100);
  return t;
}

// Returns once n threads are blocked in kernel waits.
inline void UntilBlocked(size_t n) {
  while (KrKernel::BlockedWaiterCount() < n) std::this_thread::yield();
}

// Every kernel test starts on a fresh virtual clock and an idle machine.
class KernelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KrKernel::WaitIdle();
    clock.Reset(0);
    KrKernel::ClearAllocationFailures();
  }
  void TearDown() override {
    KrKernel::WaitIdle();
    KrKernel::ClearAllocationFailures();
    clock.Reset(0);
  }
  Sim::Clock& clock = Sim::Clock::Instance();
};

}  // namespace KernelTest
