// What a client process hears of the service's controller: the client
// library beside the program (as the control panel binds it) lists the
// service's device and reports its unplugging and plugging, made by another
// process, as parameter -2 on the library's thread; the device interfaces
// go and come with it, and the device answers again once it is back. A
// service that goes takes its hardware with it.
//
// The suite starts its own service: unplugging the controller would
// disturb the other client tests' streams.
#include <gtest/gtest.h>

#include <ks.h>
#include <ksmedia.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceControlClientInterface.h"
#include "ObjectBase/ParamValues.h"
#include "ServiceProcess.h"
#include "kr_ks_user.h"
#include "kr_machine_link.h"
#include "windows.h"

namespace {

using namespace MachineTest;
using namespace std::chrono_literals;
using ZQ::DeviceControlClientInterface;

const std::string kService = KR_MACHINE_SERVICE;
const std::string kControlFilter = "{F4032BC1-5036-4556-A305-7022AD85A20F}";

// What the library's callbacks delivered: each packet's first record.
struct Heard {
  std::mutex mutex;
  std::vector<std::pair<int32_t, ZQ::Variant>> records;

  static void Callback(void* context, const ZQ::Variant*, const ZQ::Variant* packet) {
    auto* self = static_cast<Heard*>(context);
    ZQ::ParamValues values(*packet);
    ZQ::ParamValue v;
    if (values.GetAt(0, v) != 0) return;
    std::lock_guard lock(self->mutex);
    self->records.emplace_back(v.id, v.value);
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  std::pair<int32_t, ZQ::Variant> At(size_t i) {
    std::lock_guard lock(mutex);
    return records.at(i);
  }
};

// The service runs on its own clock, in real time: a change made by another
// process shows within this limit or not at all.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool ControlFilterListed() {
  for (const auto& path : KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY))
    if (path.size() >= kControlFilter.size() &&
        path.compare(path.size() - kControlFilter.size(), kControlFilter.size(), kControlFilter) == 0)
      return true;
  return false;
}

TEST(ServiceDoor, ClientsHearTheControllerGoAndComeBack) {
  const std::string socket = Unique("door-socket");
  Process service;
  ASSERT_TRUE(service.Start(kService, {"--socket", socket, "--registry", "none"}));
  ASSERT_TRUE(service.WaitForOutput("listening on", 60s)) << service.Output();
  ::setenv("KR_MACHINE_SOCKET", socket.c_str(), 1);
  ASSERT_TRUE(KrMachine::Remote());
  auto ask = [&](const char* what) {
    std::string output;
    EXPECT_EQ(RunToEnd(kService, {"--socket", socket, what}, &output), 0) << output;
  };

  {
    DeviceControlClientInterface client;  // the library beside this program
    ASSERT_TRUE(client.IsLoaded());
    ZQ::Variant list, id;
    ASSERT_EQ(client.FindDevices(nullptr, 0, &list), 0);
    ASSERT_EQ(list.GetPackedItemCount(), 1);
    ASSERT_EQ(list.GetPackedItem(0, id), 0);
    Heard heard;
    ASSERT_EQ(client.ConnectDevice(&id, &Heard::Callback, &heard), 0);
    ASSERT_TRUE(client.IsDeviceConnected(&id));
    ZQ::ParamDescriptor rate(4);  // the sample rate
    ZQ::Variant before;
    ASSERT_EQ(client.GetParamValue(&id, &rate, &before), 0);
    EXPECT_TRUE(ControlFilterListed());

    ask("--unplug");
    ASSERT_TRUE(Eventually([&] { return heard.Count() >= 1; }));
    EXPECT_EQ(heard.At(0), std::make_pair(-2, ZQ::Variant(false)));
    EXPECT_FALSE(client.IsDeviceConnected(&id));
    ZQ::Variant away;
    EXPECT_NE(client.GetParamValue(&id, &rate, &away), 0);  // nothing answers for it
    EXPECT_TRUE(Eventually([] { return !ControlFilterListed(); }));

    ask("--plug");
    ASSERT_TRUE(Eventually([&] { return heard.Count() >= 2; }));
    EXPECT_EQ(heard.At(1), std::make_pair(-2, ZQ::Variant(true)));
    EXPECT_TRUE(client.IsDeviceConnected(&id));
    ZQ::Variant back;
    EXPECT_EQ(client.GetParamValue(&id, &rate, &back), 0);
    EXPECT_EQ(back, before);
    EXPECT_TRUE(ControlFilterListed());
    EXPECT_EQ(heard.Count(), 2u);

    // The service stops: its controller is gone for this process.
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(60s), 0) << service.Output();
    ASSERT_TRUE(Eventually([&] { return heard.Count() >= 3; }));
    EXPECT_EQ(heard.At(2), std::make_pair(-2, ZQ::Variant(false)));
    EXPECT_FALSE(client.IsDeviceConnected(&id));
    EXPECT_EQ(client.DisconnectDevice(&id), 0);
  }
}

}  // namespace
