#include "SimMachine.h"

#include <ks.h>
#include <ksmedia.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "DeviceObject.h"
#include "SimClock.h"
#include "SimHostController.h"
#include "SimRegistry.h"
#include "kr_ks_user.h"

namespace Sim {

namespace {

std::mutex gMachineMutex;
Machine* gMachine = nullptr;

// The bus driver's power handling of the controller's physical device: the
// simulated hub accepts every power request.
NTSTATUS AcceptPower(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

std::u16string FriendlyNameOf(const KrKernel::DeviceInterfaceRecord& record) {
  std::u16string link = record.symbolicLink;
  if (link.size() * 2 > 0xFFFF) return {};
  UNICODE_STRING name{USHORT(link.size() * 2), USHORT(link.size() * 2), link.data()};
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&name, KEY_READ, &key))) return {};
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, u"FriendlyName");
  std::vector<UCHAR> buffer(1024);
  ULONG length = 0;
  std::u16string text;
  if (NT_SUCCESS(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), ULONG(buffer.size()),
                                 &length))) {
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    size_t room = buffer.size() - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    if (info->Type == REG_SZ && info->DataLength <= room) {
      text.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
      while (!text.empty() && text.back() == 0) text.pop_back();
    }
  }
  ZwClose(key);
  return text;
}

}  // namespace

// A controller on the bus with its PnP node. The node goes first: its
// destructor removes the driver's device while the physical device exists.
struct Machine::Attachment {
  std::unique_ptr<SimUsb::Kr4400Device> device;
  std::unique_ptr<SimUsb::HostController> bus;
  std::unique_ptr<SimPnp::DeviceNode> node;
};

Machine::Machine(const MachineOptions& options) : options_(options) {}

Machine::~Machine() = default;

Machine* Machine::Boot(const MachineOptions& options, NTSTATUS* status) {
  std::lock_guard<std::mutex> lock(gMachineMutex);
  if (status) *status = STATUS_SUCCESS;
  if (gMachine) return gMachine;
  auto* machine = new Machine(options);
  NTSTATUS result = machine->Load();
  if (NT_SUCCESS(result)) result = machine->Plug();
  if (status) *status = result;
  if (!NT_SUCCESS(result)) {
    machine->Unload();
    delete machine;
    return nullptr;
  }
  gMachine = machine;
  return machine;
}

Machine* Machine::Current() {
  std::lock_guard<std::mutex> lock(gMachineMutex);
  return gMachine;
}

std::map<ULONG, KrKernel::PoolUsage> Machine::Shutdown() {
  std::lock_guard<std::mutex> lock(gMachineMutex);
  std::map<ULONG, KrKernel::PoolUsage> left;
  if (!gMachine) return left;
  Machine* machine = gMachine;
  gMachine = nullptr;
  machine->Unload();
  for (const auto& [tag, usage] : KrKernel::PoolLedger()) {
    auto before = machine->ledgerBefore_.find(tag);
    KrKernel::PoolUsage was = before == machine->ledgerBefore_.end() ? KrKernel::PoolUsage{} : before->second;
    if (usage.blocks > was.blocks) left[tag] = {usage.blocks - was.blocks, usage.bytes - std::min(usage.bytes, was.bytes)};
  }
  delete machine;
  return left;
}

NTSTATUS Machine::Load() {
  Clock& clock = Clock::Instance();
  modeBefore_ = clock.GetMode();
  clock.SetMode(options_.realTime ? Clock::Mode::RealTime : Clock::Mode::Virtual);
  KrKernel::WaitIdle();
  ledgerBefore_ = KrKernel::PoolLedger();

  // The installed software's values and the platform's own keys.
  InstallSoftware(options_.install);
  Registry::Instance().CreateKey(Registry::Join(kLocalMachine, "System\\CurrentControlSet\\Control\\MediaCategories"));
  // User-mode clients reach the filters through the KS user layer.
  KrKsUser::Connect();

  driver_ = KrKernel::CreateDriverObject(u"\\Driver\\KR4400");
  if (!driver_) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string service = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KR4400";
  UNICODE_STRING registryPath{USHORT(service.size() * 2), USHORT(service.size() * 2), service.data()};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RunDriver([&] { status = DriverEntry(driver_, &registryPath); });
  if (!NT_SUCCESS(status)) {
    KrKernel::DeleteDriverObject(driver_);
    driver_ = nullptr;
  }
  return status;
}

void Machine::Unload() {
  if (plugged_) pulled_.push_back(std::move(plugged_));
  Reap(true);
  if (!pulled_.empty()) {
    // Devices whose files stay open outlive the machine: their stacks and
    // the driver stay loaded (the pool report shows them).
    for (auto& a : pulled_) (void)a.release();
    pulled_.clear();
    driver_ = nullptr;
  }
  if (driver_) {
    RunDriver([&] { KrKernel::DeleteDriverObject(driver_); });
    driver_ = nullptr;
  }
  KrKernel::WaitIdle();
  Clock::Instance().SetMode(modeBefore_);
}

void Machine::RunDriver(const std::function<void()>& fn) const {
  Clock& clock = Clock::Instance();
  std::atomic<bool> done{false};
  std::promise<void> started;
  std::thread thread([&] {
    clock.BeginActivity();
    started.set_value();
    fn();
    done = true;
    clock.EndActivity();
  });
  started.get_future().wait();
  if (clock.GetMode() == Clock::Mode::Virtual) {
    // The machine settles after each step; a request that waits for the
    // controller's answers sees them arrive on the (micro)frame boundaries.
    for (Nanos end = clock.Now() + 120 * kSecond; clock.Now() < end;) {
      clock.WaitIdle();
      if (done) break;
      clock.Advance(kMicroframe);
    }
  }
  thread.join();
}

NTSTATUS Machine::Plug() {
  Reap(false);
  if (plugged_) return STATUS_SUCCESS;
  if (!driver_) return STATUS_DEVICE_NOT_READY;
  auto attachment = std::make_unique<Attachment>();
  SimUsb::DeviceOptions deviceOptions;
  deviceOptions.highSpeed = options_.highSpeed;
  deviceOptions.reducedFullSpeed = options_.reducedConfiguration;
  attachment->device = std::make_unique<SimUsb::Kr4400Device>(deviceOptions);
  attachment->device->Streaming().SetClockProfile(options_.drift);
  attachment->bus = std::make_unique<SimUsb::HostController>(*attachment->device);
  attachment->bus->PhysicalDevice()->DriverObject->MajorFunction[IRP_MJ_POWER] = &AcceptPower;
  attachment->node = std::make_unique<SimPnp::DeviceNode>(driver_, attachment->bus->PhysicalDevice());
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  SimPnp::DeviceNode* node = attachment->node.get();
  RunDriver([&] { status = node->Plug(); });
  // A refused start still leaves the controller on the bus, as on the
  // platform (the device shows with its problem).
  plugged_ = std::move(attachment);
  return status;
}

void Machine::Unplug() {
  if (!plugged_) return;
  Attachment* a = plugged_.get();
  a->bus->Unplug();
  RunDriver([&] { a->node->SurpriseRemove(); });
  pulled_.push_back(std::move(plugged_));
  Reap(false);
}

// Frees the pulled controllers whose device is removed (all: removes the
// others first, except those a file is still open on).
void Machine::Reap(bool all) {
  for (auto it = pulled_.begin(); it != pulled_.end();) {
    Attachment* a = it->get();
    SimPnp::NodeState state = a->node->State();
    bool gone = state == SimPnp::NodeState::Removed || state == SimPnp::NodeState::Absent;
    if (!gone && !all) {
      ++it;
      continue;
    }
    if (!gone && KrKernel::OpenFileCount(a->bus->PhysicalDevice()) > 0) {
      // A client still holds a file on the device: it is pulled and waits
      // for its last close (its stack cannot be freed before).
      if (!a->bus->Unplugged()) {
        a->bus->Unplug();
        RunDriver([&] { a->node->SurpriseRemove(); });
      }
      ++it;
      continue;
    }
    if (!gone && state != SimPnp::NodeState::SurpriseRemoved && !a->bus->Unplugged()) {
      // An orderly removal of a controller still on the bus.
      RunDriver([&] { a->node->RequestRemove(); });
    }
    RunDriver([&] { a->node.reset(); });
    KrKernel::WaitIdle();
    a->bus.reset();
    a->device.reset();
    it = pulled_.erase(it);
  }
}

bool Machine::Plugged() const { return plugged_ != nullptr; }

SimUsb::Kr4400Device* Machine::Controller() const { return plugged_ ? plugged_->device.get() : nullptr; }
SimUsb::HostController* Machine::Bus() const { return plugged_ ? plugged_->bus.get() : nullptr; }
SimPnp::DeviceNode* Machine::Node() const { return plugged_ ? plugged_->node.get() : nullptr; }

std::vector<FilterInterfaces> Machine::PublishedFilters() const {
  std::vector<FilterInterfaces> filters;
  for (const auto& record : KrKernel::DeviceInterfaces(nullptr, true)) {
    FilterInterfaces* filter = nullptr;
    for (auto& f : filters)
      if (f.reference == record.referenceString) filter = &f;
    if (!filter) {
      filters.push_back({record.referenceString, FriendlyNameOf(record), {}, {}});
      filter = &filters.back();
    }
    filter->categories.push_back(record.classGuid);
    filter->userPaths.push_back(record.userPath);
  }
  return filters;
}

DeviceObject* Machine::DriverDevice() const {
  if (!plugged_ || plugged_->node->State() != SimPnp::NodeState::Started) return nullptr;
  PKSDEVICE ks = KsGetDeviceForDeviceObject(plugged_->node->Top());
  return ks ? DeviceObject::FromDevice(ks) : nullptr;
}

MachineDeviceState Machine::DeviceState() const {
  MachineDeviceState state;
  DeviceObject* self = DriverDevice();
  if (!self || !self->AcquireDeviceRemoveLock()) return state;
  state.present = true;
  if (self->model) {
    state.started = self->model->IsStarted();
    state.rate = self->model->GetSampleRate();
    state.bufferFrames = self->bufferSize;
    ULONG input = 0, output = 0;
    if (state.rate && NT_SUCCESS(self->model->GetLatencies(state.rate, state.bufferFrames, &input, &output))) {
      state.inputLatency = input;
      state.outputLatency = output;
    }
  }
  state.streaming = (self->audio && self->audio->ActiveCount() > 0) || self->IsAudioPinActive() || self->IsDirectClientActive();
  self->ReleaseDeviceRemoveLock();
  return state;
}

std::string CategoryName(const GUID& category) {
  struct Named {
    const GUID* guid;
    const char* name;
  };
  static const Named kNames[] = {{&KSCATEGORY_AUDIO, "Audio"},       {&KSCATEGORY_RENDER, "Render"},
                                 {&KSCATEGORY_CAPTURE, "Capture"},   {&KSCATEGORY_TOPOLOGY, "Topology"},
                                 {&KSCATEGORY_BRIDGE, "Bridge"}};
  for (const auto& n : kNames)
    if (*n.guid == category) return n.name;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(category.Data1),
                category.Data2, category.Data3, category.Data4[0], category.Data4[1], category.Data4[2],
                category.Data4[3], category.Data4[4], category.Data4[5], category.Data4[6], category.Data4[7]);
  return text;
}

}  // namespace Sim
