// The engine's two hot roads, each against a baseline in the same run.
//
// OnClientData: a burst of packets copied, queued and signalled by the
// library's callback while the delivery thread is busy (so the queue grows
// past its 256 reserved entries, one slot at a time), against a
// mutex-guarded std::deque push of the same copy.
//
// SetParamValues: a user's set through the engine, its root module and the
// communication interface down to the client library (on the simulated
// machine's side door, with a device that keeps the value), against calling
// the library's DCX_SetParamValue directly with the same arguments.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "BenchRatio.h"
#include "DeviceCommunicationInterface.h"
#include "DeviceDoor.h"
#include "Notification/NotificationCenter.h"
#include "ObjectBase/Wrapper.h"
#include "RootModuleEngine.h"
#include "SimClock.h"
#include "SimInstall.h"
#include "kr_win32.h"

namespace {

using Packet = ZQ::LWrapper<ZQ::ParamValues, ZQ::LRefCountedObject>;

ZQ::Variant TypicalPacket() {
  ZQ::ParamValue values[2] = {ZQ::ParamValue(4, ZQ::Variant(48000.0)), ZQ::ParamValue(9, ZQ::Variant(true))};
  ZQ::Variant p;
  p.PackParamValues(values, 2);
  return p;
}

// Holds the delivery thread inside a packet while a burst is queued.
class GateReceiver : public DeviceCommunicationReceiver {
 public:
  int32_t ReceiveParamValues(const ZQ::ParamValues&) override {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return 0;
  }
  int32_t ReceiveParamValues(int32_t, const ZQ::ParamValues&, void*) override { return ZQ::ZQ_E_FAIL; }
  void Close() {
    std::unique_lock lock(mutex);
    open = false;
    inside = false;
  }
  void WaitInside() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  bool inside = false;
};

// Each burst goes to a fresh interface, so every burst past 256 pays for the
// queue's growth, one slot per packet.
void OnClientDataBurst(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  const ZQ::Variant packet = TypicalPacket();
  GateReceiver receiver;
  for (auto _ : state) {
    state.PauseTiming();
    ZQ::RCPtr<LDeviceCommunicationInterface> link(new LDeviceCommunicationInterface());
    link->SetReceiver(&receiver);
    link->SetDelivery(true);
    receiver.Close();
    LDeviceCommunicationInterface::OnClientData(link.Get(), nullptr, &packet);
    receiver.WaitInside();  // the delivery thread is busy: the burst queues up
    state.ResumeTiming();
    for (int i = 0; i < burst; ++i) LDeviceCommunicationInterface::OnClientData(link.Get(), nullptr, &packet);
    state.PauseTiming();
    state.counters["queued"] = link->GetQueuedCount();
    receiver.Open();  // the delivery thread takes the rest
    while (link->GetQueuedCount() > 0) std::this_thread::yield();
    link->SetDelivery(false);
    link = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

void DequePushBurst(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  const ZQ::Variant packet = TypicalPacket();
  std::mutex mutex;
  std::deque<ZQ::RCPtr<Packet>> queue;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      ZQ::RCPtr<Packet> copy(new Packet(ZQ::ParamValues(packet)));
      std::lock_guard lock(mutex);
      queue.push_back(copy);
    }
    state.PauseTiming();
    queue.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

// ---- a set down to the library

class KeepingDevice : public Sim::DoorDevice {
 public:
  Sim::DeviceIdentity Identity() const override {
    Sim::DeviceIdentity id;
    id.modelKey[0] = 0x2B;
    id.instanceKey[0] = 0x01;
    return id;
  }
  bool IsAttached() const override { return true; }
  int32_t GetParam(int32_t id, const Sim::DoorValue&, Sim::DoorValue* value) override {
    std::lock_guard lock(mutex);
    if (id != 2) return Sim::kDoorUnknownParam;
    *value = stored;
    return Sim::kDoorOk;
  }
  int32_t SetParam(int32_t id, const Sim::DoorValue&, const Sim::DoorValue& value) override {
    std::lock_guard lock(mutex);
    if (id != 2) return Sim::kDoorUnknownParam;
    stored = value;
    return Sim::kDoorOk;
  }
  std::mutex mutex;
  Sim::DoorValue stored = Sim::DoorValue::Int32(256);
};

struct Stack {
  Stack() {
    Sim::Clock::Instance().SetMode(Sim::Clock::Mode::RealTime);
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    Sim::InstallSettings settings;
    settings.softwarePath = KrWin32::PlatformPath(path.substr(0, path.rfind('/')));
    Sim::InstallSoftware(settings);
    token = Sim::DeviceDoor::Instance().Register(device);
    engine = ZQ::RCPtr<LRootModuleEngine>(new LRootModuleEngine());
    engine->Initialize(0);
    library = LoadLibraryA("Ferrant.dll");
    set = reinterpret_cast<DCX_SetParamValueFn>(GetProcAddress(library, "DCX_SetParamValue"));
    ZQ::Variant list;
    auto find = reinterpret_cast<DCX_FindDevicesFn>(GetProcAddress(library, "DCX_FindDevices"));
    if (find) find(nullptr, 0, &list);
    list.GetPackedItem(0, id);
  }
  ~Stack() {
    engine = nullptr;
    Drain();
    Sim::DeviceDoor::Instance().Unregister(token);
    FreeLibrary(library);
  }
  static void Drain() { ZQ::LNotificationCenterManager::GetInstance()->ProcessAll(false); }

  std::shared_ptr<KeepingDevice> device = std::make_shared<KeepingDevice>();
  Sim::DeviceDoor::Token token = 0;
  ZQ::RCPtr<LRootModuleEngine> engine;
  HMODULE library = nullptr;
  DCX_SetParamValueFn set = nullptr;
  ZQ::Variant id;
};

Stack* gStack = nullptr;
constexpr int kSetsPerIteration = 64;

void EngineSetParamValues(benchmark::State& state) {
  Stack& s = *gStack;
  if (s.engine->GetConnectionState() != LRootModuleEngine::kConnected) {
    state.SkipWithError("not connected");
    return;
  }
  int32_t value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSetsPerIteration; ++i)
      benchmark::DoNotOptimize(
          s.engine->SetParamValues(ZQ::ParamDescriptor(2), ZQ::Variant(int32_t{++value})));
    state.PauseTiming();
    Stack::Drain();  // the posted changes
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSetsPerIteration);
}

void DirectSetParamValue(benchmark::State& state) {
  Stack& s = *gStack;
  if (!s.set) {
    state.SkipWithError("no library");
    return;
  }
  const ZQ::ParamDescriptor descriptor(2);
  int32_t value = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSetsPerIteration; ++i) {
      const ZQ::Variant v(int32_t{++value});
      benchmark::DoNotOptimize(s.set(&s.id, &descriptor, &v));
    }
    state.PauseTiming();
    Stack::Drain();  // the device's echoes reach the engine as well
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSetsPerIteration);
}

}  // namespace

BENCHMARK(OnClientDataBurst)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(DequePushBurst)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(EngineSetParamValues);
BENCHMARK(DirectSetParamValue);

int main(int argc, char** argv) {
  Stack stack;
  gStack = &stack;
  const int r = KrBench::RunWithRatios(argc, argv,
                                       {{"OnClientDataBurst/16", "DequePushBurst/16"},
                                        {"OnClientDataBurst/256", "DequePushBurst/256"},
                                        {"OnClientDataBurst/4096", "DequePushBurst/4096"},
                                        {"OnClientDataBurst/65536", "DequePushBurst/65536"},
                                        {"EngineSetParamValues", "DirectSetParamValue"}});
  gStack = nullptr;
  return r;
}
