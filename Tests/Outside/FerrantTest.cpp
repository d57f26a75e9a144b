// Ferrant as the programs use it, through their binding, against a scriptable
// fake of the driver's device state behind the machine's side door.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceControlClientInterface.h"
#include "DeviceDoor.h"
#include "ObjectBase/ParamValues.h"
#include "SimClock.h"
#include "SimInstall.h"
#include "SimRegistry.h"
#include "kr_win32.h"
#include "windows.h"
#include "winreg.h"

namespace {

using Sim::DeviceDoor;
using Sim::DoorValue;
using ZQ::DeviceControlClientInterface;

class FakeDevice : public Sim::DoorDevice {
 public:
  FakeDevice(uint8_t model, uint8_t instance, bool attached) : attached(attached) {
    // The two keys differ in pattern, so swapped keys would show. Model 0x10 gives 0x10, 0x11 up
    // to 0x1F, while instance 0x01 gives 0x01, 0x11, 0x21 up to 0xF1.
    for (int i = 0; i < 16; ++i) {
      identity.modelKey[i] = static_cast<uint8_t>(model + i);
      identity.instanceKey[i] = static_cast<uint8_t>(instance + 16 * i);
    }
  }
  Sim::DeviceIdentity Identity() const override { return identity; }
  bool IsAttached() const override { return attached; }
  int32_t GetParam(int32_t id, const DoorValue&, DoorValue* value) override {
    std::lock_guard lock(mutex);
    auto it = params.find(id);
    // An id that was never set leaves *value untouched. The status travels up unchanged, and the
    // read of parameter 102 further down expects to see it.
    if (it == params.end()) return Sim::kDoorUnknownParam;
    *value = it->second;
    return Sim::kDoorOk;
  }
  int32_t SetParam(int32_t id, const DoorValue& qualifier, const DoorValue& value) override {
    std::lock_guard lock(mutex);
    // The refusal comes before both records, so sets holds accepted values only and params keeps
    // its old value.
    if (id == refusedId) return Sim::kDoorBadValue;
    sets.push_back({id, qualifier, value});
    // Any id is accepted here, so a set can create a parameter. The qualifier is kept in sets but
    // plays no part in the lookup.
    params[id] = value;
    return Sim::kDoorOk;
  }

  Sim::DeviceIdentity identity;
  // Atomic because a test flips it while the library's thread may be running.
  std::atomic<bool> attached;
  std::mutex mutex;
  std::map<int32_t, DoorValue> params;
  std::vector<Sim::ParamChange> sets;
  // The largest int32_t, an id no test sets, so nothing is refused until a test puts a real id
  // here.
  int32_t refusedId = 0x7fffffff;
  // Filled in by whoever registers the device. Notifications and Unregister go by this token, so a
  // device registered anew needs the new one.
  DeviceDoor::Token token = 0;
};

// What the callbacks of one connection saw.
struct Receiver {
  struct Packet {
    DWORD thread;
    ZQ::Variant deviceId;
    ZQ::ParamValues values;
  };
  std::mutex mutex;
  std::vector<Packet> packets;

  // Static, so that it fits a plain function pointer; the receiver itself comes back through
  // context. Id and values are stored as members of the packet, not as the pointers passed in,
  // because the tests look at them after the callback has returned.
  static void Callback(void* context, const ZQ::Variant* deviceId, const ZQ::Variant* packet) {
    auto* self = static_cast<Receiver*>(context);
    std::lock_guard lock(self->mutex);
    self->packets.push_back({GetCurrentThreadId(), *deviceId, ZQ::ParamValues(*packet)});
  }
  // Hands out a copy made under the lock, so a test can walk through it while further packets
  // arrive.
  std::vector<Packet> Taken() {
    std::lock_guard lock(mutex);
    return packets;
  }
};

// Entry i of a packet as (id, value).
std::pair<int32_t, ZQ::Variant> Entry(const ZQ::ParamValues& packet, int32_t i) {
  ZQ::ParamValue v;
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. An
  // index out of range therefore fails the test but still returns an entry.
  EXPECT_EQ(packet.GetAt(i, v), 0);
  return {v.id, v.value};
}

// Builds a packed variant straight from 32-bit words, four bytes each, without the packing
// methods. That is how the tests get packets whose lengths contradict each other.
ZQ::Variant Blob(const std::vector<int32_t>& words) {
  ZQ::Variant v;
  v.Set(ZQ::Variant::kPacked, words.data(), static_cast<uint32_t>(words.size() * 4));
  return v;
}

// Each test starts with two registered devices, the first attached and the second away, and a
// freshly created client. ids[i] belongs to devices[i], which relies on the library listing
// devices in the order they were registered.
class FerrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The door is one object for the whole process. A device left in it would be listed too and
    // break the count of two below.
    DeviceDoor::Instance().Clear();
    devices[0] = std::make_shared<FakeDevice>(0x10, 0x01, true);
    devices[1] = std::make_shared<FakeDevice>(0xA0, 0x02, false);
    for (auto& d : devices) d->token = DeviceDoor::Instance().Register(d);
    client = std::make_unique<DeviceControlClientInterface>();  // Ferrant beside the program
    ASSERT_TRUE(client->IsLoaded());
    ZQ::Variant list;
    ASSERT_EQ(client->FindDevices(nullptr, 0, &list), 0);
    ASSERT_EQ(list.GetPackedItemCount(), 2);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(list.GetPackedItem(i, ids[i]), 0);
  }
  void TearDown() override {
    // The client goes first, so its connections end while the fake devices are still registered.
    client.reset();
    DeviceDoor::Instance().Clear();
  }
  // Lets the library's thread deliver what is queued.
  static void Settle() { Sim::Clock::Instance().WaitIdle(); }

  std::shared_ptr<FakeDevice> devices[2];
  std::unique_ptr<DeviceControlClientInterface> client;
  ZQ::Variant ids[2];
};

TEST_F(FerrantTest, ListsTheMachinesDevicesWithTheirRecords) {
  EXPECT_EQ(ids[0].GetType(), ZQ::Variant::kString);
  EXPECT_NE(ids[0], ids[1]);
  for (int i = 0; i < 2; ++i) {
    uint8_t record[256];
    // The filler makes unwritten bytes visible: bytes 16 to 151 must come back as 0, and any the
    // call skipped would still read 0xEE.
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(client->GetDeviceInfo(&ids[i], record), 0);
    EXPECT_EQ(0, std::memcmp(record, devices[i]->identity.modelKey.data(), 16));
    EXPECT_EQ(0, std::memcmp(record + 152, devices[i]->identity.instanceKey.data(), 16));
    // Byte 252 tells whether the device is attached: 1 for the first fake, 0 for the second.
    EXPECT_EQ(record[252], i == 0 ? 1 : 0);
    for (int b = 16; b < 152; ++b) EXPECT_EQ(record[b], 0) << b;
  }
  // The remote search gives the same list, whatever the mode.
  for (int32_t mode : {0, 1}) {
    ZQ::Variant list;
    ASSERT_EQ(client->FindRemoteDevices(nullptr, 0, &list, mode), 0);
    ASSERT_EQ(list.GetPackedItemCount(), 2);
    ZQ::Variant item;
    list.GetPackedItem(1, item);
    EXPECT_EQ(item, ids[1]);
  }
  // A device that comes back later keeps its id.
  DeviceDoor::Instance().Unregister(devices[1]->token);
  ZQ::Variant list, item;
  ASSERT_EQ(client->FindDevices(nullptr, 0, &list), 0);
  EXPECT_EQ(list.GetPackedItemCount(), 1);
  // A new object with the same two keys, this time attached. Its id must match the old one, so the
  // id cannot depend on the token, the object or the attached state.
  DeviceDoor::Instance().Register(std::make_shared<FakeDevice>(0xA0, 0x02, true));
  ASSERT_EQ(client->FindDevices(nullptr, 0, &list), 0);
  ASSERT_EQ(list.GetPackedItemCount(), 2);
  list.GetPackedItem(1, item);
  EXPECT_EQ(item, ids[1]);
  // No devices: an empty list.
  DeviceDoor::Instance().Clear();
  // The list still holds two items from the call before, so the call has to replace it with an
  // empty packed value and not merely leave it alone.
  ASSERT_EQ(client->FindDevices(nullptr, 0, &list), 0);
  EXPECT_EQ(list.GetType(), ZQ::Variant::kPacked);
  EXPECT_EQ(list.GetPackedItemCount(), 0);
}

TEST_F(FerrantTest, TheRecordNamesTheInstanceKeyTheInstallerWrote) {
  Sim::Registry::Instance().Clear();
  Sim::InstallSettings settings;
  settings.softwarePath = "C:\\Program Files\\Halvorn\\KR4400";
  Sim::InstallSoftware(settings);
  Sim::InstallDeviceInstance(devices[1]->identity, "\\\\?\\usb#kr4400#control");

  // As the ASIO driver finds it: the record's two keys in hexadecimal.
  uint8_t record[256];
  ASSERT_EQ(client->GetDeviceInfo(&ids[1], record), 0);
  auto hex = [](const uint8_t* bytes) {
    std::array<uint8_t, 16> key;
    // The keys sit inside the raw record, so they are copied into the array type that HexKey
    // takes.
    std::memcpy(key.data(), bytes, 16);
    return Sim::HexKey(key);
  };
  const std::string driverKey(Sim::kDriverKey);
  // The path is the driver's key, the model key in hexadecimal, "Instances", then the instance key
  // in hexadecimal. The two keys come from offsets 0 and 152 of the record.
  const std::string instanceKey = driverKey + "\\" + hex(record) + "\\Instances\\" + hex(record + 152);
  // Reads a string from the 32-bit or 64-bit registry view. A missing key and a missing value give
  // different texts, so the checks below can tell them apart.
  auto read = [](const std::string& key, REGSAM view, const char* name) -> std::string {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &h) != ERROR_SUCCESS)
      return "<no key>";
    char text[261] = {};
    // The registry may return a string without its terminator. Offering 260 of the 261 zeroed
    // bytes keeps the last one 0, so text always ends.
    DWORD size = sizeof text - 1, type = 0;
    LSTATUS r = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(h);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::string(text) : "<no value>";
  };
  EXPECT_EQ(read(instanceKey, KEY_WOW64_32KEY, "LastPath"), "\\\\?\\usb#kr4400#control");
  EXPECT_EQ(read(driverKey, KEY_WOW64_64KEY, "SoftwarePath"), settings.softwarePath);
  EXPECT_EQ(read(driverKey, KEY_WOW64_64KEY, "DeviceInterfaceLib"), "Ferrant.dll");
  EXPECT_EQ(read(driverKey, KEY_WOW64_32KEY, "DeviceInterfaceLib"), "Ferrant.dll");
  EXPECT_EQ(read(driverKey, KEY_WOW64_32KEY, "ControlPanelApp"), "KR4400.exe");
  EXPECT_EQ(read(driverKey, KEY_WOW64_32KEY, "DriverName"), "KR4400");
  // The driver's name is written to the 32-bit view only; the key itself exists in both.
  EXPECT_EQ(read(driverKey, KEY_WOW64_64KEY, "DriverName"), "<no value>");
  Sim::UninstallSoftware();
  // Uninstalling removes the whole instance key, so the answer is "<no key>" and not "<no value>".
  EXPECT_EQ(read(instanceKey, KEY_WOW64_32KEY, "LastPath"), "<no key>");
}

TEST_F(FerrantTest, IdsAndArgumentsThatDoNotHoldAreRefused) {
  std::string text = ids[0].GetString();
  std::string lower = text, noDash = text, unknown = text;
  lower[0] = 'a';  // digits are upper case
  lower[1] = 'b';
  // Position 32 follows the 32 hexadecimal digits of a 16-byte key. A digit there keeps the length
  // right but removes the separator.
  noDash[32] = '0';
  // Still well formed, but for no registered device. Choosing between '0' and 'F' makes sure the
  // first digit really changes.
  unknown[0] = unknown[0] == 'F' ? '0' : 'F';
  ZQ::Variant asBytes;
  // The same characters with their terminator, but typed as bytes, so only the type can be the
  // ground for refusal.
  asBytes.SetBytes(text.c_str(), static_cast<uint32_t>(text.size() + 1));
  const ZQ::Variant bad[] = {ZQ::Variant(),
                             ZQ::Variant(int32_t{1}),
                             ZQ::Variant("device"),
                             ZQ::Variant(lower.c_str()),
                             ZQ::Variant(noDash.c_str()),
                             ZQ::Variant((text + "0").c_str()),
                             ZQ::Variant(unknown.c_str()),
                             asBytes};
  ZQ::ParamDescriptor descriptor(-240);
  ZQ::Variant value(true), out;
  Receiver receiver;
  uint8_t record[256];
  for (const ZQ::Variant& id : bad) {
    // GetString gives null for a value that is not text, and a null must not reach the trace
    // message.
    SCOPED_TRACE(id.GetString() ? id.GetString() : "(not text)");
    EXPECT_EQ(client->GetDeviceInfo(&id, record), -1);
    EXPECT_EQ(client->ConnectDevice(&id, &Receiver::Callback, &receiver), -1);
    EXPECT_EQ(client->SetParamValue(&id, &descriptor, &value), -1);
    EXPECT_EQ(client->GetParamValue(&id, &descriptor, &out), -1);
    EXPECT_EQ(client->DisconnectDevice(&id), -1);
    EXPECT_FALSE(client->IsDeviceConnected(&id));
  }
  EXPECT_EQ(client->GetDeviceInfo(nullptr, record), -1);
  EXPECT_EQ(client->GetDeviceInfo(&ids[0], nullptr), -1);
  EXPECT_EQ(client->FindDevices(nullptr, 0, nullptr), -1);
  // A count of 1 with no array behind it, and on the next line an array with a negative count.
  EXPECT_EQ(client->FindDevices(nullptr, 1, &out), -1);
  EXPECT_EQ(client->FindDevices(&value, -1, &out), -1);
  EXPECT_EQ(client->ConnectDevice(&ids[0], nullptr, &receiver), -1);
  EXPECT_EQ(client->SetParamValue(&ids[0], nullptr, &value), -1);
  EXPECT_EQ(client->SetParamValue(&ids[0], &descriptor, nullptr), -1);
  EXPECT_EQ(client->GetParamValue(&ids[0], &descriptor, nullptr), -1);
  // A value that claims bytes without memory behind them.
  ZQ::Variant dangling;
  dangling.SetReference(nullptr, 24);
  EXPECT_EQ(client->SetParamValue(&ids[0], &descriptor, &dangling), -1);
  // None of the refused sets got as far as the device, so the arguments are checked before the
  // door is used.
  EXPECT_TRUE(devices[0]->sets.empty());
}

TEST_F(FerrantTest, CallbacksRunOnTheLibrarysThreadWithTheDevicesId) {
  Receiver receivers[2];
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(client->ConnectDevice(&ids[i], &Receiver::Callback, &receivers[i]), 0);
  // Two changes in one notification arrive as one packet with two entries, in the same order.
  DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token,
                                             {{5, {}, DoorValue::Int32(3)}, {6, {}, DoorValue::Bool(true)}});
  DeviceDoor::Instance().NotifyParamsChanged(devices[1]->token, {{7, {}, DoorValue::Double(-6.5)}});
  Settle();
  auto first = receivers[0].Taken();
  auto second = receivers[1].Taken();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].thread, GetCurrentThreadId());
  EXPECT_EQ(first[0].thread, second[0].thread);
  EXPECT_EQ(first[0].deviceId, ids[0]);
  EXPECT_EQ(second[0].deviceId, ids[1]);
  ASSERT_EQ(first[0].values.GetCount(), 2);
  EXPECT_EQ(Entry(first[0].values, 0), std::make_pair(5, ZQ::Variant(int32_t{3})));
  EXPECT_EQ(Entry(first[0].values, 1), std::make_pair(6, ZQ::Variant(true)));
  EXPECT_EQ(Entry(second[0].values, 0), std::make_pair(7, ZQ::Variant(-6.5)));
  // A second connect of an id replaces the first callback.
  Receiver replacement;
  ASSERT_EQ(client->ConnectDevice(&ids[0], &Receiver::Callback, &replacement), 0);
  DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token, {{5, {}, DoorValue::Int32(4)}});
  Settle();
  // The replaced receiver stays at its one packet, and only the replacement hears the new value.
  EXPECT_EQ(receivers[0].Taken().size(), 1u);
  EXPECT_EQ(replacement.Taken().size(), 1u);
}

TEST_F(FerrantTest, ComingAndGoingIsReportedAsParameterMinus2) {
  Receiver receiver, other;
  ASSERT_EQ(client->ConnectDevice(&ids[1], &Receiver::Callback, &receiver), 0);
  ASSERT_EQ(client->ConnectDevice(&ids[0], &Receiver::Callback, &other), 0);
  EXPECT_EQ(client->IsDeviceConnected(&ids[1]), false);  // connected, but the device is away
  // The driver's state goes and a new one comes for the same device.
  DeviceDoor::Instance().Unregister(devices[1]->token);
  auto back = std::make_shared<FakeDevice>(0xA0, 0x02, true);
  // The later notifications must use this token; the one in devices[1] belongs to the state that
  // has gone.
  back->token = DeviceDoor::Instance().Register(back);
  Settle();
  auto packets = receiver.Taken();
  ASSERT_EQ(packets.size(), 1u);  // away already: only its return
  EXPECT_EQ(packets[0].deviceId, ids[1]);
  EXPECT_EQ(Entry(packets[0].values, 0), std::make_pair(-2, ZQ::Variant(true)));
  EXPECT_TRUE(client->IsDeviceConnected(&ids[1]));
  // Unplugged and plugged in again while the state stays.
  back->attached = false;
  // Both changes are announced before Settle, and each must still give its own packet: first
  // false, then true. Reading only the device's latest state at delivery could lose the false.
  DeviceDoor::Instance().NotifyAttachChanged(back->token, false);
  back->attached = true;
  DeviceDoor::Instance().NotifyAttachChanged(back->token, true);
  Settle();
  packets = receiver.Taken();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(Entry(packets[1].values, 0), std::make_pair(-2, ZQ::Variant(false)));
  EXPECT_EQ(Entry(packets[2].values, 0), std::make_pair(-2, ZQ::Variant(true)));
  EXPECT_TRUE(other.Taken().empty());
  // Disconnected: nothing more, and no longer connected.
  EXPECT_EQ(client->DisconnectDevice(&ids[1]), 0);
  // The first call removed the connection, so a second one has nothing to end and is refused.
  EXPECT_EQ(client->DisconnectDevice(&ids[1]), -1);
  DeviceDoor::Instance().NotifyAttachChanged(back->token, true);
  Settle();
  EXPECT_EQ(receiver.Taken().size(), 3u);
  EXPECT_FALSE(client->IsDeviceConnected(&ids[1]));
}

TEST_F(FerrantTest, TheAsioDriversParametersReachTheDevice) {
  struct Gains {
    double left, right;
    int32_t channel;
  } gains{-3.5, -200.0, 5};
  // Two doubles make 16 bytes, the channel 4, and 4 bytes of padding round it up to 24. The sent
  // and the expected value both come from the one gains object, so the padding matches as well.
  static_assert(sizeof(Gains) == 24);
  ZQ::Variant gainRecord;
  // The variant only refers to gains, so gains has to outlive the sets below.
  gainRecord.SetReference(&gains, sizeof gains);
  const struct {
    int32_t id;
    ZQ::Variant value;
    DoorValue expected;
  } cases[] = {
      {-240, ZQ::Variant(true), DoorValue::Bool(true)},
      {-241, ZQ::Variant(false), DoorValue::Bool(false)},
      {-242, gainRecord, DoorValue::Of(ZQ::Variant::kBytes, &gains, sizeof gains)},
  };
  for (const auto& c : cases) {
    const ZQ::ParamDescriptor descriptor(c.id);
    EXPECT_EQ(client->SetParamValue(&ids[0], &descriptor, &c.value), 0) << c.id;
  }
  ASSERT_EQ(devices[0]->sets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(devices[0]->sets[i].id, cases[i].id);
    EXPECT_EQ(devices[0]->sets[i].value, cases[i].expected) << cases[i].id;
    // A descriptor made from an id alone sends no qualifier, seen here as type 0.
    EXPECT_EQ(devices[0]->sets[i].qualifier.type, 0);
  }
  EXPECT_TRUE(devices[1]->sets.empty());
  // The device's refusal is passed on.
  devices[0]->refusedId = -240;
  const ZQ::ParamDescriptor descriptor(-240);
  const ZQ::Variant on(true);
  EXPECT_EQ(client->SetParamValue(&ids[0], &descriptor, &on), Sim::kDoorBadValue);
}

TEST_F(FerrantTest, RequestsAreAnsweredThroughTheCallbackAndReadsAtOnce) {
  for (int32_t id : {100, 101, 105, 110}) devices[0]->params[id] = DoorValue::Int32(id * 2);
  // The size of 7 counts the six characters and the terminator.
  devices[0]->params[-8] = DoorValue::Of(ZQ::Variant::kString, "Deck A", 7);
  Receiver receiver;
  ZQ::ParamRanges ranges;
  // Covers the 11 ids from 100 to 110, of which only 100, 101, 105 and 110 exist. The others are
  // left out of the answer without failing it, which gives the count of 4 below.
  ASSERT_EQ(ranges.PackRange(100, 11), 0);
  ZQ::ParamDescriptors text;
  const ZQ::ParamDescriptor textId(-8);
  ASSERT_EQ(text.Pack(&textId, 1), 0);
  // Not connected yet: refused.
  EXPECT_EQ(client->RequestParamRanges(&ids[0], &ranges), -1);
  ASSERT_EQ(client->ConnectDevice(&ids[0], &Receiver::Callback, &receiver), 0);
  EXPECT_EQ(client->RequestParamRanges(&ids[0], &ranges), 0);
  EXPECT_EQ(client->RequestParamValue(&ids[0], &textId), 0);
  Settle();
  auto packets = receiver.Taken();
  ASSERT_EQ(packets.size(), 2u);
  ASSERT_EQ(packets[0].values.GetCount(), 4);
  // Entries follow the order of the ids, so index 2 is parameter 105 with 105 * 2 = 210.
  EXPECT_EQ(Entry(packets[0].values, 2), std::make_pair(105, ZQ::Variant(int32_t{210})));
  EXPECT_STREQ(Entry(packets[1].values, 0).second.GetString(), "Deck A");

  // The same reads answered at once.
  ZQ::ParamValues values;
  ASSERT_EQ(client->GetParamRanges(&ids[0], &ranges, &values), 0);
  EXPECT_EQ(values.GetCount(), 4);
  ASSERT_EQ(client->GetParamValues(&ids[0], &text, &values), 0);
  EXPECT_EQ(values.GetCount(), 1);
  ZQ::Variant one;
  EXPECT_EQ(client->GetParamValue(&ids[0], &textId, &one), 0);
  EXPECT_STREQ(one.GetString(), "Deck A");
  const ZQ::ParamDescriptor missing(102);
  EXPECT_EQ(client->GetParamValue(&ids[0], &missing, &one), Sim::kDoorUnknownParam);
  // The variable still held "Deck A" from the read before; a failed read must empty it so that no
  // stale value is taken for an answer.
  EXPECT_TRUE(one.IsEmpty());

  // A packet of values sets each entry in order.
  const ZQ::ParamValue entries[] = {{100, ZQ::Variant(int32_t{1})}, {-241, ZQ::Variant(true)}};
  ZQ::ParamValues packet;
  ASSERT_EQ(packet.PackParamValues(entries, 2), 0);
  EXPECT_EQ(client->SetParamValues(&ids[0], &packet), 0);
  ASSERT_EQ(devices[0]->sets.size(), 2u);
  EXPECT_EQ(devices[0]->sets[1].id, -241);
}

TEST_F(FerrantTest, MalformedPacketsAreRefusedBeforeAnythingIsUsed) {
  Receiver receiver;
  ASSERT_EQ(client->ConnectDevice(&ids[0], &Receiver::Callback, &receiver), 0);
  devices[0]->params[1] = DoorValue::Int32(1);
  ZQ::ParamValue good(1, ZQ::Variant(int32_t{9}));
  ZQ::Variant goodItem;
  // Packing a valid value gives real item bytes, which are then reused as words, so the bad
  // packets below are wrong in their second item only.
  ASSERT_EQ(good.PackInto(goodItem), 0);
  uint32_t itemSize = 0;
  const auto* itemBytes = static_cast<const int32_t*>(goodItem.GetData(&itemSize));
  std::vector<int32_t> item(itemBytes, itemBytes + itemSize / 4);
  // {good item, an item that claims more bytes than the packet has}
  std::vector<int32_t> overlong = {static_cast<int32_t>(itemSize + 12), 0, 10};
  overlong.insert(overlong.end(), item.begin(), item.end());
  // The second item claims 400 bytes, but only these five words, 20 bytes, are there.
  overlong.insert(overlong.end(), {400, 0, 10, 16, 0});
  // {good item, an item of two records}
  std::vector<int32_t> twoRecords = overlong;
  // Cuts the packet back to its header and the good item, 3 + item.size() words, before another
  // second item is added.
  twoRecords.resize(3 + item.size());
  // The lengths agree this time: 12 bytes of header and two records of 16 make 44. The packet is
  // refused for holding two records where one belongs.
  twoRecords.insert(twoRecords.end(), {12 + 32, 0, 10, 16, 0, 2, 1, 16, 0, 2, 2});

  const ZQ::ParamValues badValues[] = {ZQ::ParamValues(Blob(overlong)), ZQ::ParamValues(Blob(twoRecords))};
  for (const ZQ::ParamValues& packet : badValues) EXPECT_EQ(client->SetParamValues(&ids[0], &packet), -1);
  EXPECT_TRUE(devices[0]->sets.empty());  // not even the good first entry

  // Ranges that run past the last id, or name too many ids, or do not parse.
  ZQ::ParamRanges pastEnd, tooMany;
  // Only 16 ids are left from 0x7ffffff0 to the largest int32_t, but 32 are asked for. Packing
  // accepts this, so the refusal has to come from the request.
  ASSERT_EQ(pastEnd.PackRange(0x7ffffff0, 0x20), 0);
  ASSERT_EQ(tooMany.PackRange(0, 0x7fffffff), 0);
  // In the last one the outer length of 24 leaves 12 bytes after the header, while the record
  // inside claims 16.
  const ZQ::ParamRanges badRanges[] = {pastEnd, tooMany, ZQ::ParamRanges(Blob({24, 0, 10, 16, 0, 2, 1}))};
  ZQ::ParamValues out;
  for (const ZQ::ParamRanges& ranges : badRanges) {
    EXPECT_EQ(client->RequestParamRanges(&ids[0], &ranges), -1);
    EXPECT_EQ(client->GetParamRanges(&ids[0], const_cast<ZQ::ParamRanges*>(&ranges), &out), -1);
  }
  // Here the lengths do agree, 12 + 12 = 24, yet the record is still not accepted as a descriptor.
  const ZQ::ParamDescriptors badDescriptors(Blob({24, 0, 10, 12, 0, 2}));
  EXPECT_EQ(client->RequestParamValues(&ids[0], &badDescriptors), -1);
  EXPECT_EQ(client->GetParamValues(&ids[0], nullptr, &out), -1);
  EXPECT_EQ(client->RequestParamValues(&ids[0], nullptr), -1);
  Settle();
  // A refused request queues no answer, not even an empty packet.
  EXPECT_TRUE(receiver.Taken().empty());
}

// A callback that blocks until the test lets it go, then writes to its
// target: the target is freed as soon as the ending call returns, so a call
// that returned while the callback still ran shows as a use after free.
struct BlockingTarget {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  int calls = 0;

  static void Callback(void* context, const ZQ::Variant*, const ZQ::Variant*) {
    auto* self = static_cast<BlockingTarget*>(context);
    std::unique_lock lock(self->mutex);
    self->entered = true;
    self->changed.notify_all();
    // Waiting gives up the mutex, which lets the test take it and set released. The flag also
    // covers a release that comes before the wait starts.
    self->changed.wait(lock, [&] { return self->released; });
    ++self->calls;
  }
};

TEST_F(FerrantTest, EndingAConnectionWaitsForARunningCallback) {
  for (const char* ending : {"DCX_DisconnectDevice", "DCX_ReleaseAll"}) {
    SCOPED_TRACE(ending);
    // Disconnecting leaves the client in place, and the round that destroys it comes last. The
    // check would matter if the rounds were in another order.
    if (!client) client = std::make_unique<DeviceControlClientInterface>();
    auto* target = new BlockingTarget;
    ASSERT_EQ(client->ConnectDevice(&ids[0], &BlockingTarget::Callback, target), 0);
    DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token, {{1, {}, DoorValue::Int32(1)}});
    // Queued behind the blocked callback. The ending must discard it, or calls would reach 2.
    DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token, {{1, {}, DoorValue::Int32(2)}});
    {
      std::unique_lock lock(target->mutex);
      // Ending the connection before the callback is running would leave nothing to wait for and
      // prove nothing.
      target->changed.wait(lock, [&] { return target->entered; });
    }
    auto release = [&] {
      std::lock_guard lock(target->mutex);
      target->released = true;
      target->changed.notify_all();
    };
    // Ending another device's connection does not wait for this callback.
    Receiver other;
    ASSERT_EQ(client->ConnectDevice(&ids[1], &Receiver::Callback, &other), 0);
    std::atomic<bool> otherEnded{false};
    std::thread otherEnder([&] {
      EXPECT_EQ(client->DisconnectDevice(&ids[1]), 0);
      otherEnded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(otherEnded.load());
    // If the other device's ending did hang, the callback is let go here, so the join returns and
    // the test fails instead of blocking forever.
    if (!otherEnded) release();
    otherEnder.join();

    std::atomic<bool> ended{false};
    std::thread ender([&] {
      if (std::string(ending) == "DCX_DisconnectDevice")
        EXPECT_EQ(client->DisconnectDevice(&ids[0]), 0);
      else
        client.reset();  // DCX_ReleaseAll, then the library is unloaded
      ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The callback is still blocked, so an ending that has already returned did not wait for it.
    EXPECT_FALSE(ended.load());
    release();
    ender.join();
    EXPECT_EQ(target->calls, 1);  // the second packet was never delivered
    delete target;
    if (client) {
      // The target is freed by now, so a callback on the ended connection would touch freed
      // memory.
      DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token, {{1, {}, DoorValue::Int32(3)}});
      Settle();
    }
  }
}

TEST_F(FerrantTest, ACallbackMayDisconnectItsOwnDevice) {
  struct Self {
    DeviceControlClientInterface* client;
    ZQ::Variant id;
    std::atomic<int> calls{0};
    // Starts at 1, which is neither success (0) nor refusal (-1), so the final 0 shows that the
    // call really ran.
    std::atomic<int32_t> result{1};
  } self{client.get(), ids[0]};
  auto callback = [](void* context, const ZQ::Variant*, const ZQ::Variant*) {
    auto* s = static_cast<Self*>(context);
    ++s->calls;
    // Runs on the thread that delivers callbacks. Waiting here for the running callback to finish
    // would mean waiting for itself, so this call has to return without that wait.
    s->result = s->client->DisconnectDevice(&s->id);
  };
  ASSERT_EQ(client->ConnectDevice(&ids[0], callback, &self), 0);
  DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token, {{1, {}, DoorValue::Int32(1)}});
  DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token, {{1, {}, DoorValue::Int32(2)}});
  Settle();
  EXPECT_EQ(self.calls.load(), 1);
  EXPECT_EQ(self.result.load(), 0);
  EXPECT_EQ(client->DisconnectDevice(&ids[0]), -1);
}

TEST_F(FerrantTest, ACallbackMayEndEveryConnection) {
  // RTLD_NOLOAD gives a handle only if the client has already loaded the library, so this is the
  // same copy with the same connections. The handle counts as a reference and is given back by
  // dlclose at the end.
  void* module = dlopen(FERRANT_MODULE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  // Static, like the two counters below, because a lambda used as a plain function pointer cannot
  // capture. They outlive the test, so they are set again on each run.
  static DCX_ReleaseAllFn releaseAll;
  releaseAll = reinterpret_cast<DCX_ReleaseAllFn>(dlsym(module, "DCX_ReleaseAll"));
  ASSERT_NE(releaseAll, nullptr);
  static std::atomic<int> calls;
  static std::atomic<int32_t> result;
  calls = 0;
  result = 1;
  auto callback = [](void*, const ZQ::Variant*, const ZQ::Variant*) {
    ++calls;
    result = releaseAll();
  };
  ASSERT_EQ(client->ConnectDevice(&ids[0], callback, nullptr), 0);
  ASSERT_EQ(client->ConnectDevice(&ids[1], callback, nullptr), 0);
  DeviceDoor::Instance().NotifyParamsChanged(devices[0]->token, {{1, {}, DoorValue::Int32(1)}});
  // Waits behind the first packet, whose callback ends both connections. This one is therefore
  // dropped and calls stays at 1.
  DeviceDoor::Instance().NotifyParamsChanged(devices[1]->token, {{1, {}, DoorValue::Int32(1)}});
  Settle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(client->DisconnectDevice(&ids[1]), -1);
  // The library starts again for the next connection.
  Receiver receiver;
  ASSERT_EQ(client->ConnectDevice(&ids[1], &Receiver::Callback, &receiver), 0);
  DeviceDoor::Instance().NotifyParamsChanged(devices[1]->token, {{1, {}, DoorValue::Int32(2)}});
  Settle();
  ASSERT_EQ(receiver.Taken().size(), 1u);
  // Delivery is again on a thread other than the test's, so the library has a working thread after
  // having ended everything from inside a callback.
  EXPECT_NE(receiver.Taken()[0].thread, GetCurrentThreadId());
  dlclose(module);
}

}  // namespace
