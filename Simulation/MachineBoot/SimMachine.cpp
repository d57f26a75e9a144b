/*
 * Builds the simulated machine behind one process-wide pointer and takes it apart again. Boot
 * loads the driver and plugs the controllers; Plug gives a Port its Attachment, Unplug moves that
 * to the pulled_ list, and Reap destroys it there once its device may go. The driver's entry and
 * the PnP requests run through RunDriver on a thread of their own while the caller moves the
 * virtual clock. Boot, Current and Shutdown hold the machine mutex; ports_ and pulled_ have no
 * lock and rely on the one controlling thread.
 */
#include "SimMachine.h"

#include <ks.h>
#include <ksmedia.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "DeviceObject.h"
#include "SimDoorParams.h"
#include "DriverControlProtocol.h"
#include "SimClock.h"
#include "SimHostController.h"
#include "SimRegistry.h"
#include "kr_ks_user.h"
#include "kr_machine_link.h"

namespace Sim {

namespace {

// Guards gMachine. Boot and Shutdown hold it from start to end, so driver code they wait for must
// not call Current.
std::mutex gMachineMutex;
Machine* gMachine = nullptr;

// The bus driver's power handling of the controller's physical device: the
// simulated hub accepts every power request.
NTSTATUS AcceptPower(PDEVICE_OBJECT, PIRP irp) {
  // The status is set before the completion, after which the request may be freed; the return
  // value is therefore a constant and not read back from it.
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// Reads the name from the interface's own registry key. A key that does not open, a missing value
// or one that is not REG_SZ gives an empty string.
std::u16string FriendlyNameOf(const KrKernel::DeviceInterfaceRecord& record) {
  std::u16string link = record.symbolicLink;
  // UNICODE_STRING counts bytes in 16 bits: 32767 characters (65534 bytes) still fit, 32768 would
  // wrap to 0.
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
    // The data follows a 12-byte header, so 1012 of the 1024 bytes are left for it. A longer value
    // makes the query fail and the name stays empty.
    size_t room = buffer.size() - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    if (info->Type == REG_SZ && info->DataLength <= room) {
      // DataLength is in bytes and usually includes the terminator: "Main" is stored as 10 bytes,
      // read as 5 units and trimmed to 4 below.
      text.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
      while (!text.empty() && text.back() == 0) text.pop_back();
    }
  }
  ZwClose(key);
  return text;
}

std::string GuidText(const GUID& g) {
  // The text is 38 characters and a terminator, 39 of the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1), g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

// Folds ASCII letters only; other characters must match exactly. The bytes of b go through
// unsigned char so that values from 0x80 up do not turn negative before the comparison.
bool SameTextNoCase(const std::u16string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  auto fold = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A controller's device state as the side door shows it: its parameters
// come from its driver's device and the controller (SimDoorParams.h). The
// lock keeps a parameter call from running into a device that is going:
// the attached flag changes under it.
class ControllerState final : public DoorDevice {
 public:
  ControllerState(const DeviceIdentity& identity, const Machine* machine, size_t index)
      : identity_(identity), params_(machine, index) {}
  DeviceIdentity Identity() const override { return identity_; }
  // Reads the atomic without the mutex, so it does not wait for a running parameter call; the
  // answer can be out of date once it returns.
  bool IsAttached() const override { return attached_; }
  void SetAttached(bool attached) {
    // Waits for a parameter call in progress. After SetAttached(false) returns, none that needs
    // the device is running or can start.
    std::lock_guard lock(mutex_);
    attached_ = attached;
  }

  int32_t GetParam(int32_t id, const DoorValue&, DoorValue* value) override {
    std::lock_guard lock(mutex_);
    // While detached, -241 is still answered from the stored value, but 4 (the sample rate) is
    // refused.
    if (!attached_ && !DoorParams::IsStored(id)) return kDoorNotAttached;
    return params_.Get(id, value);
  }

  int32_t SetParam(int32_t id, const DoorValue&, const DoorValue& value) override {
    std::lock_guard lock(mutex_);
    // Stricter than GetParam: the stored ids too can be changed only while attached.
    if (!attached_) return kDoorNotAttached;
    return params_.Set(id, value);
  }

 private:
  const DeviceIdentity identity_;
  std::atomic<bool> attached_{false};
  std::mutex mutex_;
  DoorParams params_;
};

}  // namespace

// One controller's place on the machine: its serial, the attachment on the
// bus now (none while unplugged) and its device state at the side door.
struct Machine::Port {
  size_t index = 0;
  std::u16string serial;
  DeviceIdentity identity;
  std::unique_ptr<Attachment> plugged;
  std::shared_ptr<ControllerState> state;
  // Zero until the first plug registers the state, and zero again after Unload. Later plugs keep
  // the registration and only notify the door.
  DeviceDoor::Token token = 0;
  std::string controlPath;
};

// A controller on the bus with its PnP node. The node goes first: its
// destructor removes the driver's device while the physical device exists.
struct Machine::Attachment {
  // The order of these members matters: they are destroyed in reverse, so the node goes before the
  // bus, and the bus before the device it was constructed on by reference.
  std::unique_ptr<SimUsb::Kr4400Device> device;
  std::unique_ptr<SimUsb::HostController> bus;
  std::unique_ptr<SimPnp::DeviceNode> node;
};

// Only prepares the ports; nothing is on the bus until Plug.
Machine::Machine(const MachineOptions& options) : options_(options) {
  SimUsb::DeviceOptions device;
  for (size_t i = 0; i < options_.controllers; ++i) {
    auto port = std::make_unique<Port>();
    port->index = i;
    char serial[32];
    std::snprintf(serial, sizeof serial, "KR4400-%06zu", i + 1);
    port->serial = std::u16string(serial, serial + std::strlen(serial));
    // The vendor and product ids are those of default DeviceOptions, which Plug also starts from,
    // so the identity matches the device later put on the bus.
    port->identity = ControllerIdentity(device.vendorId, device.productId, port->serial);
    port->state = std::make_shared<ControllerState>(port->identity, this, port->index);
    ports_.push_back(std::move(port));
  }
}

// Frees memory only. Unload must have run before, since it removes the devices and the driver and
// restores the clock's mode.
Machine::~Machine() = default;

Machine* Machine::Boot(const MachineOptions& options, NTSTATUS* status) {
  std::lock_guard<std::mutex> lock(gMachineMutex);
  if (status) *status = STATUS_SUCCESS;
  // A running machine is returned before the options are looked at, with a success status even if
  // they are out of range.
  if (gMachine) return gMachine;
  if (options.controllers < 1 || options.controllers > kMaxControllers) {
    if (status) *status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  auto* machine = new Machine(options);
  NTSTATUS result = machine->Load();
  for (size_t i = 0; i < options.controllers && NT_SUCCESS(result); ++i) result = machine->Plug(i);
  if (status) *status = result;
  if (!NT_SUCCESS(result)) {
    // Needed after a failed Load as well, which has already changed the clock's mode. A controller
    // whose start was refused is still held by its port and is removed here.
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
    // Only growth since the boot counts. A tag with 3 blocks and 400 bytes before and 5 blocks and
    // 320 bytes now is reported as 2 blocks and 0 bytes; the minimum keeps the byte difference
    // from going below zero.
    if (usage.blocks > was.blocks) left[tag] = {usage.blocks - was.blocks, usage.bytes - std::min(usage.bytes, was.bytes)};
  }
  delete machine;
  return left;
}

NTSTATUS Machine::Load() {
  Clock& clock = Clock::Instance();
  // Saved before any step that can fail, because Unload restores it in every case.
  modeBefore_ = clock.GetMode();
  clock.SetMode(options_.realTime ? Clock::Mode::RealTime : Clock::Mode::Virtual);
  // Kernel work still pending finishes first, so that it does not shift the pool counts after the
  // snapshot.
  KrKernel::WaitIdle();
  ledgerBefore_ = KrKernel::PoolLedger();
  KrKernel::SetSystemVersion(options_.systemVersion);

  // The installed software's values and the platform's own keys.
  InstallSoftware(options_.install);
  Registry::Instance().CreateKey(Registry::Join(kLocalMachine, "System\\CurrentControlSet\\Control\\MediaCategories"));
  // User-mode clients reach the filters through the KS user layer, of this
  // machine (never a machine service's).
  KrMachine::UseEmbeddedMachine();
  KrKsUser::Connect();

  driver_ = KrKernel::CreateDriverObject(u"\\Driver\\KR4400");
  if (!driver_) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string service = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\KR4400";
  // Points into the local string, which stays alive long enough because RunDriver returns only
  // after DriverEntry has.
  UNICODE_STRING registryPath{USHORT(service.size() * 2), USHORT(service.size() * 2), service.data()};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RunDriver([&] { status = DriverEntry(driver_, &registryPath); });
  if (!NT_SUCCESS(status)) {
    KrKernel::DeleteDriverObject(driver_);
    // Null tells Unload that there is no driver left to delete.
    driver_ = nullptr;
  }
  return status;
}

void Machine::Unload() {
  for (auto& port : ports_) {
    // The door lets go of the controller first; SetAttached then waits out a running parameter
    // call before the device is touched.
    if (port->token) DeviceDoor::Instance().Unregister(port->token);
    port->token = 0;
    port->state->SetAttached(false);
    // Moved without pulling the bus, so Reap can still remove the device in the orderly way.
    if (port->plugged) pulled_.push_back(std::move(port->plugged));
  }
  Reap(true);
  if (!pulled_.empty()) {
    // Devices whose files stay open outlive the machine: their stacks and
    // the driver stay loaded (the pool report shows them).
    for (auto& a : pulled_) (void)a.release();
    pulled_.clear();
    // Skips the driver's deletion below, as the devices left behind still need it.
    driver_ = nullptr;
  }
  if (driver_) {
    RunDriver([&] { KrKernel::DeleteDriverObject(driver_); });
    driver_ = nullptr;
  }
  KrKernel::WaitIdle();
  Clock::Instance().SetMode(modeBefore_);
}

// Returns only when fn has, so fn may capture the caller's locals by reference. On the virtual
// clock the caller lets all activity settle, then advances one microframe, until fn is done.
void Machine::RunDriver(const std::function<void()>& fn) const {
  Clock& clock = Clock::Instance();
  std::atomic<bool> done{false};
  std::promise<void> started;
  std::thread thread([&] {
    // Counted before the caller is released below; otherwise its first WaitIdle could find the
    // clock idle before fn had begun.
    clock.BeginActivity();
    started.set_value();
    fn();
    // Set before the activity ends, so a caller woken by that end sees it and does not advance the
    // clock once more.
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
  // Has no time limit: after 120 simulated seconds the loop stops moving the clock, but fn must
  // still return.
  thread.join();
}

NTSTATUS Machine::Plug(size_t controller) {
  // Frees controllers pulled earlier whose last file was closed in the meantime.
  Reap(false);
  if (controller >= ports_.size()) return STATUS_INVALID_PARAMETER;
  Port& port = *ports_[controller];
  if (port.plugged) return STATUS_SUCCESS;
  if (!driver_) return STATUS_DEVICE_NOT_READY;
  auto attachment = std::make_unique<Attachment>();
  SimUsb::DeviceOptions deviceOptions;
  deviceOptions.highSpeed = options_.highSpeed;
  deviceOptions.reducedFullSpeed = options_.reducedConfiguration;
  deviceOptions.serial = port.serial;
  attachment->device = std::make_unique<SimUsb::Kr4400Device>(deviceOptions);
  attachment->device->Streaming().SetClockProfile(options_.drift);
  attachment->bus = std::make_unique<SimUsb::HostController>(*attachment->device);
  // Installed before the node is plugged, so that power requests sent during the start find it.
  attachment->bus->PhysicalDevice()->DriverObject->MajorFunction[IRP_MJ_POWER] = &AcceptPower;
  // Each controller in a root-hub port of its own (the driver keeps its
  // per-device setting by that address).
  USB_TOPOLOGY_ADDRESS address{};
  address.PciDeviceNumber = 20;
  // Ports count from 1: controller 0 sits in port 1, controller 3 in port 4.
  address.RootHubPortNumber = static_cast<USHORT>(controller + 1);
  attachment->bus->SetTopologyAddress(address);
  attachment->node = std::make_unique<SimPnp::DeviceNode>(driver_, attachment->bus->PhysicalDevice());
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  SimPnp::DeviceNode* node = attachment->node.get();
  RunDriver([&] { status = node->Plug(); });
  // A refused start still leaves the controller on the bus, as on the
  // platform (the device shows with its problem).
  port.plugged = std::move(attachment);
  Published(port);
  return status;
}

// After a plug: the installer records where the started device's control
// filter is, then the side door hears that the device is there.
void Machine::Published(Port& port) {
  bool started = port.plugged && port.plugged->node->State() == SimPnp::NodeState::Started;
  port.controlPath.clear();
  if (started) {
    const std::string reference = GuidText(KSNAME_DriverControlFilter);
    PDEVICE_OBJECT pdo = port.plugged->bus->PhysicalDevice();
    // Controllers publish their control filters under the same reference string, so the physical
    // device must match too.
    for (const auto& record : KrKernel::DeviceInterfaces(&KSCATEGORY_TOPOLOGY, true))
      if (record.physicalDevice == pdo && SameTextNoCase(record.referenceString, reference))
        port.controlPath = record.userPath;
    if (!port.controlPath.empty()) InstallDeviceInstance(port.identity, port.controlPath);
  }
  port.state->SetAttached(started);
  // The first plug registers a state whose attached flag is already set, so it needs no
  // notification. A later plug notifies only if the device started.
  if (!port.token)
    port.token = DeviceDoor::Instance().Register(port.state);
  else if (started)
    DeviceDoor::Instance().NotifyAttachChanged(port.token, true);
}

void Machine::Unplug(size_t controller) {
  if (controller >= ports_.size() || !ports_[controller]->plugged) return;
  Port& port = *ports_[controller];
  Attachment* a = port.plugged.get();
  // The controller is off the bus before the driver is told, as with a real pull.
  a->bus->Unplug();
  port.controlPath.clear();
  // A device whose start was refused was never attached, so the door has nothing to hear.
  if (port.state->IsAttached()) {
    port.state->SetAttached(false);
    DeviceDoor::Instance().NotifyAttachChanged(port.token, false);
  }
  RunDriver([&] { a->node->SurpriseRemove(); });
  pulled_.push_back(std::move(port.plugged));
  Reap(false);
}

// Frees the pulled controllers whose device is removed (all: removes the
// others first, except those a file is still open on).
void Machine::Reap(bool all) {
  for (auto it = pulled_.begin(); it != pulled_.end();) {
    Attachment* a = it->get();
    SimPnp::NodeState state = a->node->State();
    // Past the next check, a device that is not gone is here only because all is set.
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
    // Destroying the node can call into the driver, hence the driver thread. The kernel must be
    // idle before the bus and the device under it are freed.
    RunDriver([&] { a->node.reset(); });
    KrKernel::WaitIdle();
    a->bus.reset();
    a->device.reset();
    it = pulled_.erase(it);
  }
}

// True also for a controller whose device was refused at its start.
bool Machine::Plugged(size_t controller) const {
  return controller < ports_.size() && ports_[controller]->plugged != nullptr;
}

size_t Machine::ControllerCount() const { return ports_.size(); }

DeviceIdentity Machine::Identity(size_t controller) const {
  return controller < ports_.size() ? ports_[controller]->identity : DeviceIdentity{};
}

std::string Machine::ControlFilterPath(size_t controller) const {
  return controller < ports_.size() ? ports_[controller]->controlPath : std::string();
}

SimUsb::Kr4400Device* Machine::Controller(size_t controller) const {
  return Plugged(controller) ? ports_[controller]->plugged->device.get() : nullptr;
}
SimUsb::HostController* Machine::Bus(size_t controller) const {
  return Plugged(controller) ? ports_[controller]->plugged->bus.get() : nullptr;
}
SimPnp::DeviceNode* Machine::Node(size_t controller) const {
  return Plugged(controller) ? ports_[controller]->plugged->node.get() : nullptr;
}

std::vector<FilterInterfaces> Machine::PublishedFilters() const {
  std::vector<FilterInterfaces> filters;
  std::vector<const KrKernel::DeviceInterfaceRecord*> firsts;  // the physical device of each filter
  // A local copy that must stay unchanged during the loop, as firsts keeps pointers into it.
  const auto records = KrKernel::DeviceInterfaces(nullptr, true);
  for (const auto& record : records) {
    FilterInterfaces* filter = nullptr;
    // A filter registered under Audio and Render gives one entry with two categories; the same
    // reference on two controllers gives two entries.
    for (size_t i = 0; i < filters.size(); ++i)
      if (filters[i].reference == record.referenceString && firsts[i]->physicalDevice == record.physicalDevice)
        filter = &filters[i];
    if (!filter) {
      size_t controller = 0;
      for (const auto& port : ports_)
        if (port->plugged && port->plugged->bus->PhysicalDevice() == record.physicalDevice) controller = port->index;
      filters.push_back({controller, record.referenceString, FriendlyNameOf(record), {}, {}});
      firsts.push_back(&record);
      // Valid only until the next push_back, so it is looked up again for each record.
      filter = &filters.back();
    }
    filter->categories.push_back(record.classGuid);
    filter->userPaths.push_back(record.userPath);
  }
  return filters;
}

std::vector<FilterInterfaces> Machine::PublishedFilters(size_t controller) const {
  std::vector<FilterInterfaces> mine;
  if (!Plugged(controller)) return mine;
  for (auto& f : PublishedFilters())
    if (f.controller == controller) mine.push_back(std::move(f));
  return mine;
}

DeviceObject* Machine::DriverDevice(size_t controller) const {
  SimPnp::DeviceNode* node = Node(controller);
  // A refused, surprise-removed or removed device gives null, even while its controller is
  // plugged.
  if (!node || node->State() != SimPnp::NodeState::Started) return nullptr;
  PKSDEVICE ks = KsGetDeviceForDeviceObject(node->Top());
  return ks ? DeviceObject::FromDevice(ks) : nullptr;
}

MachineDeviceState Machine::DeviceState(size_t controller) const {
  MachineDeviceState state;
  DeviceObject* self = DriverDevice(controller);
  // The remove lock keeps the device from going while its fields are read. Without it the default
  // state is returned, with present false; once taken, it must be released on every path.
  if (!self || !self->AcquireDeviceRemoveLock()) return state;
  state.present = true;
  if (self->model) {
    state.started = self->model->IsStarted();
    state.rate = self->model->GetSampleRate();
    state.bufferFrames = self->bufferSize;
    ULONG input = 0, output = 0;
    // Both latencies stay 0 when no rate is known or the query fails.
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
  // Compares GUIDs by value; one not in the table is returned as its text.
  for (const auto& n : kNames)
    if (*n.guid == category) return n.name;
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(category.Data1),
                category.Data2, category.Data3, category.Data4[0], category.Data4[1], category.Data4[2],
                category.Data4[3], category.Data4[4], category.Data4[5], category.Data4[6], category.Data4[7]);
  return text;
}

}  // namespace Sim
