// The machine with more than one controller, and what the device-control
// side sees of each: its identity and attached state at the side door, its
// parameters there, and the installer's LastPath naming the control filter
// that user mode opens; unplug and plug again keep the identity and the path.
#include <gtest/gtest.h>
#include <ks.h>
#include <ksmedia.h>
#include <windows.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DeviceDoor.h"
#include "SimMachine.h"
#include "SimRegistry.h"
#include "kr_kernel_sim.h"
#include "kr_ks_user.h"

namespace {

// Boots machines with one or two controllers and checks each one from three sides: the door's
// device list and notices, the driver's published filters, and the registry's LastPath. A listener
// gathers attach and detach notices so tests can compare them, in order, with the steps they took.
// The door is shared by the whole process, so the fixture clears it before a test and expects it
// empty after shutdown. The remaining tests cover parameter storage through the door and
// controller counts that must not boot.
struct Notice {
  Sim::DeviceIdentity device;
  bool attached;
  bool operator==(const Notice&) const = default;
};

class Listener final : public Sim::DoorListener {
 public:
  // Registration lasts as long as the object, so where a test declares its listener decides which
  // notices it sees.
  Listener() : token_(Sim::DeviceDoor::Instance().AddListener(this)) {}
  ~Listener() override { Sim::DeviceDoor::Instance().RemoveListener(token_); }
  void OnAttachChanged(const Sim::DeviceIdentity& device, bool attached) override {
    // The lock lets a notice arrive on another thread while the test is in Take.
    std::lock_guard lock(mutex_);
    notices_.push_back({device, attached});
  }
  void OnParamsChanged(const Sim::DeviceIdentity&, const std::vector<Sim::ParamChange>&) override {}
  std::vector<Notice> Take() {
    std::lock_guard lock(mutex_);
    // Hands over the notices and leaves the list empty, so each check sees just what came since
    // the previous Take.
    return std::exchange(notices_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Notice> notices_;
  // Must stay the last member: its initializer registers this object, and the mutex and list have
  // to exist before a notice can arrive.
  Sim::DeviceDoor::Token token_;
};

// A missing value gives an empty optional, which is unequal to every path, so comparisons against
// a real path fail instead of passing by accident.
std::optional<std::string> LastPath(const Sim::DeviceIdentity& id) {
  return Sim::Registry::Instance().GetString(Sim::InstanceKeyPath(id), Sim::RegView::Wow32, "LastPath");
}

class MachineControllersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KrKernel::WaitIdle();
    devicesBefore = KrKernel::LiveDeviceCount();
    // Door entries outlive an unplug, so leftovers would upset the device counts and lookups
    // below.
    Sim::DeviceDoor::Instance().Clear();
  }
  void TearDown() override {
    // Shutdown has to come before the checks: it returns the pool usage still left by tag, and the
    // device count and door list are compared only once the machine is down.
    auto left = Sim::Machine::Shutdown();
    for (const auto& [tag, usage] : left) ADD_FAILURE() << std::hex << "pool tag " << tag << ": " << usage.blocks;
    EXPECT_EQ(KrKernel::LiveDeviceCount(), devicesBefore);
    EXPECT_TRUE(Sim::DeviceDoor::Instance().Devices().empty());
    Sim::UninstallSoftware();
  }
  Sim::Machine* Boot(size_t controllers) {
    Sim::MachineOptions options;
    options.controllers = controllers;
    // Starts as a failure so Boot has to report success itself. The check on it is non-fatal,
    // since a fatal assertion can't be used in a function that returns a value; callers test the
    // pointer.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Sim::Machine* machine = Sim::Machine::Boot(options, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return machine;
  }
  size_t devicesBefore = 0;
};

TEST_F(MachineControllersTest, EachControllerHasItsIdentityDeviceAndControlFilter) {
  // Declared before the boot so that it hears both controllers attach.
  Listener listener;
  Sim::Machine* machine = Boot(2);
  ASSERT_NE(machine, nullptr);
  ASSERT_EQ(machine->ControllerCount(), 2u);
  EXPECT_NE(machine->Identity(0), machine->Identity(1));
  // The comparison covers order as well as content: controller 0 must be announced before
  // controller 1, with nothing else in between.
  EXPECT_EQ(listener.Take(), (std::vector<Notice>{{machine->Identity(0), true}, {machine->Identity(1), true}}));

  // The door lists both, attached, in plugging order.
  auto devices = Sim::DeviceDoor::Instance().Devices();
  ASSERT_EQ(devices.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(devices[i]->Identity(), machine->Identity(i));
    EXPECT_TRUE(devices[i]->IsAttached());
    EXPECT_TRUE(machine->DeviceState(i).started);
  }

  // Each device publishes its own filters; LastPath of each instance names
  // its own control filter, among the topology paths user mode lists.
  auto topology = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
  std::set<std::string> listed(topology.begin(), topology.end());
  size_t perDevice = machine->PublishedFilters(0).size();
  // Without this, two devices publishing no filters at all would satisfy the equalities that
  // follow.
  EXPECT_GT(perDevice, 0u);
  EXPECT_EQ(machine->PublishedFilters(1).size(), perDevice);
  EXPECT_EQ(machine->PublishedFilters().size(), 2 * perDevice);
  std::string paths[2];
  for (size_t i = 0; i < 2; ++i) {
    paths[i] = machine->ControlFilterPath(i);
    EXPECT_EQ(LastPath(machine->Identity(i)), std::optional<std::string>(paths[i]));
    EXPECT_TRUE(listed.count(paths[i])) << paths[i];
  }
  EXPECT_NE(paths[0], paths[1]);

  // The control filter opens without sharing, once.
  HANDLE first = CreateFileA(paths[1].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileA(paths[1].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(first));

  // Out of range.
  EXPECT_EQ(machine->Plug(2), STATUS_INVALID_PARAMETER);
  // With two controllers the valid indexes are 0 and 1, so 2 is the first one past the end. A
  // lookup there yields null or a default identity.
  EXPECT_EQ(machine->Controller(2), nullptr);
  EXPECT_EQ(machine->Identity(2), Sim::DeviceIdentity{});
}

TEST_F(MachineControllersTest, UnplugAndPlugAgainKeepIdentityAndPath) {
  Sim::Machine* machine = Boot(2);
  ASSERT_NE(machine, nullptr);
  // Declared after the boot, so the attach notices from booting don't show up in the checks below.
  Listener listener;
  // Identity and path are copied before the unplug, to be compared with what the device has after
  // it returns.
  const Sim::DeviceIdentity id = machine->Identity(1);
  const std::string path = machine->ControlFilterPath(1);
  std::shared_ptr<Sim::DoorDevice> door = Sim::DeviceDoor::Instance().Find(id);
  ASSERT_NE(door, nullptr);

  machine->Unplug(1);
  EXPECT_FALSE(machine->Plugged(1));
  EXPECT_FALSE(door->IsAttached());
  EXPECT_EQ(listener.Take(), (std::vector<Notice>{{id, false}}));
  // Still listed (not attached); the other controller is untouched.
  EXPECT_EQ(Sim::DeviceDoor::Instance().Devices().size(), 2u);
  EXPECT_TRUE(Sim::DeviceDoor::Instance().Find(machine->Identity(0))->IsAttached());
  EXPECT_TRUE(machine->DeviceState(0).started);
  EXPECT_FALSE(machine->DeviceState(1).present);
  EXPECT_TRUE(machine->PublishedFilters(1).empty());
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // The same id and value are accepted on an attached device, so the refusal here comes from the
  // detached state alone.
  EXPECT_EQ(door->SetParam(-240, {}, Sim::DoorValue::Bool(true)), Sim::kDoorNotAttached);

  ASSERT_EQ(machine->Plug(1), STATUS_SUCCESS);
  EXPECT_TRUE(door->IsAttached());
  // Compares pointers: plugging again revives the same door object, so a client holding it from
  // before the unplug can go on using it.
  EXPECT_EQ(Sim::DeviceDoor::Instance().Find(id), door);
  EXPECT_EQ(listener.Take(), (std::vector<Notice>{{id, true}}));
  // Same serial, same instance, same path: a client that kept it opens it.
  EXPECT_EQ(machine->ControlFilterPath(1), path);
  EXPECT_EQ(LastPath(id), std::optional<std::string>(path));
  HANDLE filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(filter, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(filter));
}

// The parameters the ASIO driver sets keep their last value; a value of the
// wrong type or size is refused and changes nothing.
TEST_F(MachineControllersTest, DeviceParametersKeepTheLastValue) {
  Sim::Machine* machine = Boot(1);
  ASSERT_NE(machine, nullptr);
  std::shared_ptr<Sim::DoorDevice> door = Sim::DeviceDoor::Instance().Find(machine->Identity(0));
  ASSERT_NE(door, nullptr);
  uint8_t gains[24];
  // Bytes run from 1 to 24, none of them zero, so the record differs from the initial zeros at
  // every position.
  for (size_t i = 0; i < sizeof gains; ++i) gains[i] = uint8_t(i + 1);
  const Sim::DoorValue record = Sim::DoorValue::Of(8, gains, sizeof gains);
  const Sim::DoorValue zeros = Sim::DoorValue::Of(8, std::vector<uint8_t>(24).data(), 24);
  const Sim::DoorValue no = Sim::DoorValue::Bool(false), yes = Sim::DoorValue::Bool(true);
  // Rows run in order on one device, and after is what a read must give once the row is done. For
  // -240, true is stored, the Int32 is refused and true remains, then false replaces it. For -242,
  // 23 bytes are refused and the read still gives 24 zeros, until the full record is accepted.
  struct Case {
    int32_t id;
    Sim::DoorValue value;
    int32_t result;
    Sim::DoorValue after;
  } cases[] = {
      {-240, yes, Sim::kDoorOk, yes},
      {-240, Sim::DoorValue::Int32(0), Sim::kDoorBadValue, yes},
      {-240, no, Sim::kDoorOk, no},
      {-241, Sim::DoorValue::Of(1, "\x07", 1), Sim::kDoorOk, yes},  // any non-zero byte is true
      {-241, Sim::DoorValue::Of(1, "\0\0", 2), Sim::kDoorBadValue, yes},
      {-242, Sim::DoorValue::Of(8, gains, 23), Sim::kDoorBadValue, zeros},
      {-242, Sim::DoorValue::Bool(true), Sim::kDoorBadValue, zeros},
      {-242, record, Sim::kDoorOk, record},
      {-243, yes, Sim::kDoorUnknownParam, {}},
  };
  for (const Case& c : cases) {
    // Adds the parameter id to any failure message, since all rows share the same checks.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(door->SetParam(c.id, {}, c.value), c.result);
    Sim::DoorValue read;
    // Reading works even after a refused write; only the unknown id fails, and then read keeps its
    // default value, which matches the empty after in that row.
    EXPECT_EQ(door->GetParam(c.id, {}, &read), c.id == -243 ? Sim::kDoorUnknownParam : Sim::kDoorOk);
    EXPECT_EQ(read, c.after);
  }
}

TEST_F(MachineControllersTest, ControllerCountOutOfRangeDoesNotBoot) {
  // The two values sit just outside the accepted range, one below its minimum of 1 and one above
  // its maximum.
  for (size_t count : {size_t(0), Sim::kMaxControllers + 1}) {
    Sim::MachineOptions options;
    options.controllers = count;
    // Starts as success, the reverse of the Boot helper, so the refusal must write its own error
    // code to pass.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(Sim::Machine::Boot(options, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  }
}

}  // namespace
