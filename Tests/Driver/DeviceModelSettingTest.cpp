// The device model's latencies, its per-device setting in the registry, and
// its configuration, clock and extension operations.
#include <cstring>

#include "DeviceModelTestRig.h"

using ModelTest::ModelRig;
using ModelTest::RunDriver;

namespace {

// ---------------------------------------------------------------------------
// Latencies

// The figures follow the path (what a recording through the loop measures is
// checked end to end by the ASIO tests); here their shape: the buffer adds to
// each side one for one; the setting only lengthens the output, by one 1 ms
// transfer of the rate per step (transfers in flight are capped at setting
// 8); the latency table's extra frames (44100 Hz: 110 each way) come on top
// only at its rate.
TEST(ModelLatencyTest, BufferSettingAndTableEnterAsThePathDoes) {
  ModelRig rig;
  StreamConfiguration config{};
  rig.model->FillStreamConfiguration(0, &config);
  ASSERT_EQ(rig.model->ApplyStreamConfiguration(config), kStreamOk);
  struct Rate {
    ULONG rate, extra;
  } rates[] = {{44100, 110}, {48000, 0}};
  for (const Rate& r : rates) {
    SCOPED_TRACE(r.rate);
    auto latencies = [&](ULONG setting, ULONG buffer) {
      rig.model->SetDeviceSetting(setting);
      std::pair<ULONG, ULONG> l;
      EXPECT_EQ(rig.model->GetLatencies(r.rate, buffer, &l.first, &l.second), STATUS_SUCCESS);
      return l;
    };
    const ULONG step = r.rate / 1000;
    for (ULONG setting = 0; setting <= 9; ++setting) {
      SCOPED_TRACE(setting);
      const auto small = latencies(setting, 256), large = latencies(setting, 512);
      EXPECT_EQ(large.first - small.first, 256u);
      EXPECT_EQ(large.second - small.second, 256u);
      EXPECT_EQ(small.first, 256 + r.extra);
      const auto next = latencies(setting + 1, 256);
      EXPECT_EQ(next.first, small.first);
      EXPECT_EQ(next.second - small.second, setting < 8 ? step : 0u);
    }
    EXPECT_EQ(latencies(0xFFFFFFFF, 512), latencies(8, 512));
    // Without the setting's transfers and the table, the output still holds
    // the transfers the stream always keeps (7) and the capture offset less
    // the placing transfer: more than the buffer, less than 8 ms more.
    const auto bare = latencies(0, 512);
    EXPECT_GT(bare.second, 512 + r.extra + 7 * step);
    EXPECT_LT(bare.second, 512 + r.extra + 8 * step);
  }
}

// ---------------------------------------------------------------------------
// The per-device setting

std::u16string ValueName(ModelRig& rig) {
  std::u16string name;
  RunDriver([&] { name = rig.Core().Transport().DeviceSettingValueName(); });
  return name;
}

// The driver's key, created when `create`; null when it cannot be opened.
HANDLE OpenDriverKey(bool create) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, UsbTest::kRegistryPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  NTSTATUS status = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr)
                           : ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
  return NT_SUCCESS(status) ? key : nullptr;
}

void WriteValue(const std::u16string& name, ULONG type, const void* data, ULONG length) {
  HANDLE key = OpenDriverKey(true);
  ASSERT_NE(key, nullptr);
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, name.c_str());
  EXPECT_EQ(ZwSetValueKey(key, &value, 0, type, const_cast<void*>(data), length), STATUS_SUCCESS);
  ZwClose(key);
}

void DeleteValue(const std::u16string& name) {
  HANDLE key = OpenDriverKey(false);
  if (!key) return;
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, name.c_str());
  ZwDeleteValueKey(key, &value);
  ZwClose(key);
}

TEST(ModelDeviceSetting, IsWrittenAtStopUnderTheTopologyNameAndReadAtTheNextStart) {
  USB_TOPOLOGY_ADDRESS address{};
  address.PciDeviceNumber = 20;
  address.RootHubPortNumber = 3;
  address.HubPortNumber[0] = 2;
  {
    DeleteValue(u"USB\\VID_2B7A&PID_4400.0.20.0.3.2.0.0.0.0");
    DeleteValue(u"USB\\VID_2B7A&PID_4400.0.20.0.3.4.0.0.0.0");
    ModelRig rig({}, &address);
    EXPECT_EQ(rig.model->GetDeviceSetting(), kDefaultDeviceSetting);  // nothing stored yet
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    rig.model->SetDeviceSetting(6);
    rig.Stop(kCoreStopReason);
    EXPECT_FALSE(rig.model->IsStarted());
    EXPECT_EQ(ValueName(rig), u"USB\\VID_2B7A&PID_4400.0.20.0.3.2.0.0.0.0");
  }
  {
    // The same controller on the same port: the next device add reads it.
    ModelRig rig({}, &address);
    EXPECT_TRUE(rig.Core().DeviceSettingLoaded());
    EXPECT_EQ(rig.model->GetDeviceSetting(), 6u);
  }
  {
    // On another port it has its own value.
    address.HubPortNumber[0] = 4;
    ModelRig rig({}, &address);
    EXPECT_EQ(rig.model->GetDeviceSetting(), kDefaultDeviceSetting);
  }
}

struct BadValueCase {
  const char* name;
  ULONG type;
  std::vector<UCHAR> data;
};

class ModelBadSettingTest : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(ModelBadSettingTest, ReadsAsTheDefault) {
  const BadValueCase& c = GetParam();
  ModelRig rig;
  const std::u16string name = ValueName(rig);
  WriteValue(name, c.type, c.data.data(), ULONG(c.data.size()));
  RunDriver([&] { rig.model->ReadDeviceSetting(); });
  EXPECT_EQ(rig.model->GetDeviceSetting(), kDefaultDeviceSetting);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagSettingQuery).blocks, 0u);
  EXPECT_EQ(KrKernel::OpenRegistryHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ModelBadSettingTest,
    ::testing::Values(BadValueCase{"String", REG_SZ, {'9', 0, 0, 0}},
                      BadValueCase{"Binary", REG_BINARY, {9, 0, 0, 0}},
                      BadValueCase{"ShortDword", REG_DWORD, {9, 0}},
                      BadValueCase{"LongDword", REG_DWORD, {9, 0, 0, 0, 0, 0, 0, 0}},
                      BadValueCase{"Empty", REG_DWORD, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelDeviceSetting, AFourByteDwordIsTakenAndMissingMemoryGivesTheDefault) {
  ModelRig rig;
  const std::u16string name = ValueName(rig);
  const ULONG five = 5;
  WriteValue(name, REG_DWORD, &five, 4);
  RunDriver([&] { rig.model->ReadDeviceSetting(); });
  EXPECT_EQ(rig.model->GetDeviceSetting(), 5u);

  KrKernel::FailNthAllocation(1, kTagSettingQuery);
  RunDriver([&] { rig.model->ReadDeviceSetting(); });
  EXPECT_EQ(rig.model->GetDeviceSetting(), kDefaultDeviceSetting);
}

// ---------------------------------------------------------------------------
// Configuration and clock

TEST(ModelConfiguration, TheSameTwiceReachesTheEngineOnceAndTwoRatesAreRefused) {
  ModelRig rig;
  StreamConfiguration config{};
  rig.model->FillStreamConfiguration(0, &config);
  EXPECT_EQ(rig.model->ApplyStreamConfiguration(config), kStreamOk);
  const ULONG pipes = rig.Core().InputPipeCount();
  EXPECT_EQ(rig.model->ApplyStreamConfiguration(config), 1);
  EXPECT_EQ(rig.sink.configurationChanges, 1);
  EXPECT_EQ(rig.Core().InputPipeCount(), pipes);

  const ULONG rates[] = {44100, 48000};
  StreamConfiguration two = config;
  two.generation = 7;
  two.rateCount = 2;
  two.rates = rates;
  EXPECT_EQ(rig.model->ApplyStreamConfiguration(two), kModelBadArgument);
  EXPECT_EQ(rig.model->AppliedStreamConfigurationId(), 0u);
  EXPECT_EQ(rig.Core().Engine().Generation(), 0u);

  for (ULONG rate : {8000u, 44100u, 48000u, 192000u}) {
    ULONG id = 99;
    EXPECT_EQ(rig.model->FindRateIndex(rate, &id), 0u) << rate;
    EXPECT_EQ(id, 0u);
  }
  EXPECT_EQ(rig.model->CanSampleRate(44100), 1u);
  EXPECT_EQ(rig.model->CanSampleRate(48000), 0u);
}

TEST(ModelClock, TheInternalSourceReportsAndPollsAsDescribed) {
  ModelRig rig;
  ClockSourceList list;
  std::memset(&list, 0xAB, sizeof(list));
  EXPECT_EQ(rig.model->GetClockSources(&list), 0u);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(list.entries[0].isCurrent, 1u);
  EXPECT_STREQ(list.entries[0].name, "Internal");
  EXPECT_EQ(list.entries[1].index, 0u);  // the rest is cleared
  UCHAR descriptor[16];
  std::memset(descriptor, 0xAB, sizeof(descriptor));
  EXPECT_EQ(rig.model->GetClockSourceDescriptor(0, descriptor), STATUS_SUCCESS);
  EXPECT_EQ(descriptor[15], 0);
  EXPECT_EQ(rig.model->GetClockSourceDescriptor(1, descriptor), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.model->PollClockStatus(), 1u);
  EXPECT_EQ(rig.model->GetClockStatus(), 1u);
  EXPECT_FALSE(rig.model->IsExternalClock());
}

TEST(ModelConstruction, TheRegistryPathIsCutAt256UnitsAndTheIdentifiersStartUnset) {
  DeviceOwner owner;
  const std::u16string longPath = u"\\Registry\\Machine\\" + std::u16string(300, u'K');
  DeviceModel model(&owner, longPath.c_str());
  EXPECT_EQ(std::u16string(model.RegistryPath()), longPath.substr(0, kRegistryPathLength));
  EXPECT_EQ(model.AppliedStreamConfigurationId(), kNoConfigurationId);
  EXPECT_EQ(model.ReplacedStreamConfigurationId(), kNoConfigurationId);
  EXPECT_EQ(model.AppliedMidiConfigurationId(), kNoConfigurationId);
  EXPECT_FALSE(model.IsStarted());
  EXPECT_EQ(model.ClockSourceIndex(), 0u);
}

// ---------------------------------------------------------------------------
// Extension requests

TEST(ModelExtension, RequestsAreCheckedBeforeAnythingIsSent) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  rig.device->ClearSetupLog();
  ExtensionRequest request{};
  request.magic = kExtensionMagic;
  request.request = 0x01;
  request.length = 4;
  UCHAR data[kExtensionDataBytes] = {};
  EXPECT_EQ(rig.model->ExtensionGet(nullptr, data), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.model->ExtensionSet(&request, nullptr), STATUS_INVALID_PARAMETER);
  request.magic = 4095;
  EXPECT_EQ(rig.model->ExtensionGet(&request, data), STATUS_UNSUCCESSFUL);
  request.magic = kExtensionMagic;
  request.length = kExtensionDataBytes + 1;
  EXPECT_EQ(rig.model->ExtensionSet(&request, data), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(rig.device->SetupLog().empty());

  request.length = 4;
  NTSTATUS status = STATUS_PENDING;
  RunDriver([&] { status = rig.model->ExtensionGet(&request, data); });
  ASSERT_EQ(rig.device->SetupLog().size(), 1u);
  SimUsb::SetupPacket p = SimUsb::SetupPacket::FromBytes(rig.device->SetupLog()[0].setup.data());
  EXPECT_TRUE(p.DeviceToHost());
  EXPECT_EQ(p.bRequest, 0x01);
  EXPECT_EQ(p.wLength, 4);
  (void)status;
}

}  // namespace
