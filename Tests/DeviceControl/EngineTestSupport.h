// Support for the engine's tests: the notifications the engine posts, as a
// user interface would receive them, and teardown on the simulated clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Notification/NotificationCenter.h"
#include "Notification/NotificationClient.h"
#include "ObjectBase/Holder.h"
#include "ObjectBase/Wrapper.h"
#include "RootModuleEngine.h"
#include "SimClock.h"

namespace EngineTest {

// One posted notification, decoded.
struct Posted {
  std::u16string name;
  int32_t state = -1;                  // NID_DEVICE_CONNECTION_STATE_CHANGE
  int64_t count = -1;                  // NID_REMOTE_DEVICE_LIST_CHANGE
  std::vector<ZQ::ParamValue> values;  // NID_PARAM_MODULE_STATE_CHANGE (a pair: one value)
  bool packet = false;                 // the values came as one packet
};

// Registers on the application center for the engine's three notifications.
class UiRecorder : public ZQ::LNotificationClient {
 public:
  static ZQ::RCPtr<UiRecorder> Create() {
    ZQ::RCPtr<UiRecorder> r(new UiRecorder());
    auto center = ZQ::LNotificationCenterManager::GetAppCenter();
    ZQ::RCPtr<ZQ::LNotificationDistributor> source(center.Get());
    for (const char16_t* name : {u"NID_DEVICE_CONNECTION_STATE_CHANGE", u"NID_REMOTE_DEVICE_LIST_CHANGE",
                                 u"NID_PARAM_MODULE_STATE_CHANGE"})
      r->Register(source, name);
    return r;
  }
  void Receive(const ZQ::RCPtr<ZQ::LNotificationDistributor>&,
               const ZQ::RCPtr<ZQ::LNotification>& n) override {
    Posted p;
    p.name = n->GetNameID();
    ZQ::RCPtr<ZQ::LRefCountedObject> payload = n->GetParam();
    if (auto state = ZQ::RCPtr<ZQ::LHolder<LRootModuleEngine::DeviceConnectionState>>(payload))
      p.state = *state->value;
    if (auto count = ZQ::RCPtr<ZQ::LHolder<unsigned int>>(payload)) p.count = *count->value;
    if (auto pair = ZQ::RCPtr<LRootModuleEngine::ParamPair>(payload))
      p.values.emplace_back(pair->first, pair->second);
    if (auto packet = ZQ::RCPtr<ZQ::LWrapper<ZQ::ParamValues, ZQ::LRefCountedObject>>(payload)) {
      p.packet = true;
      for (int32_t i = 0; i < packet->GetCount(); ++i) {
        ZQ::ParamValue v;
        packet->GetAt(i, v);
        p.values.push_back(v);
      }
    }
    posted.push_back(p);
  }
  // Lets the machine settle, then drains the centers.
  std::vector<Posted> Take() {
    Sim::Clock::Instance().WaitIdle();
    ZQ::LNotificationCenterManager::GetInstance()->ProcessAll(false);
    std::vector<Posted> out;
    out.swap(posted);
    return out;
  }
  std::vector<Posted> posted;
};

// The connection states among the notifications, in order.
inline std::vector<int32_t> States(const std::vector<Posted>& posted) {
  std::vector<int32_t> out;
  for (const Posted& p : posted)
    if (p.state >= 0) out.push_back(p.state);
  return out;
}

// Runs fn on a thread of its own, an activity of the simulated clock, while
// this thread moves the clock in 1 ms steps (waits on the clock, such as the
// engine's idle wait, then end); at most limitMs of simulated time.
template <class Fn>
bool RunOnClock(Fn fn, int limitMs = 20000) {
  std::atomic<bool> done{false};
  Sim::Clock::Instance().HandActivity();
  std::thread t([&] {
    Sim::Clock::Instance().TakeActivity();
    fn();
    done = true;
    Sim::Clock::Instance().EndActivity();
  });
  for (int i = 0; i < limitMs && !done; ++i) {
    Sim::Clock::Instance().Advance(Sim::kMillisecond);
    if (i % 64 == 0) std::this_thread::yield();
  }
  const bool finished = done.load();
  if (!finished) {
    // Give it real time, so that a failing test still ends.
    for (int i = 0; i < 200 && !done; ++i) {
      Sim::Clock::Instance().Advance(100 * Sim::kMillisecond);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  t.join();
  return finished;
}

}  // namespace EngineTest
