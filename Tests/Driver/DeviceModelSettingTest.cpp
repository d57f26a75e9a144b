// The device model's latencies, its per-device setting in the registry, and
// its configuration, clock and extension operations.
#include <cstring>

#include "DeviceModelTestRig.h"

using ModelTest::ModelRig;
using ModelTest::RunDriver;

namespace {

// ---------------------------------------------------------------------------
// Latencies

struct LatencyCase {
  ULONG rate, buffer, setting;
  ULONG input, output;
};

class ModelLatencyTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(ModelLatencyTest, FollowsThePacketBasePeriodsAndTheTable) {
  const LatencyCase& c = GetParam();
  ModelRig rig;
  StreamConfiguration config{};
  rig.model->FillStreamConfiguration(0, &config);
  ASSERT_EQ(rig.model->ApplyStreamConfiguration(config), kStreamOk);
  rig.model->SetDeviceSetting(c.setting);
  ULONG input = 0, output = 0;
  EXPECT_EQ(rig.model->GetLatencies(c.rate, c.buffer, &input, &output), STATUS_SUCCESS);
  EXPECT_EQ(input, c.input);
  EXPECT_EQ(output, c.output);
}

// 44100 Hz: packet 46 (the configuration's), base 69, 110 extra each way.
// 48000 Hz is not listed: packet 50, base 75, no extra. Settings 0 and 1
// both give no extra periods (the count is taken signed, at least 0).
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelLatencyTest,
    ::testing::Values(LatencyCase{44100, 512, 3, 783, 691}, LatencyCase{44100, 512, 1, 691, 691},
                      LatencyCase{44100, 512, 0, 691, 691}, LatencyCase{44100, 256, 8, 46 * 7 + 69 + 256 + 110, 435},
                      LatencyCase{48000, 512, 3, 687, 587}, LatencyCase{48000, 512, 0, 587, 587},
                      // 64-bit products: 46 x (0xFFFFFFFE) does not wrap, it saturates.
                      LatencyCase{44100, 512, 0xFFFFFFFF, 0xFFFFFFFF, 691}));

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

  // Above 8 the transfers in flight grow no further: a stored value is
  // bounded there, so the input latency stays a positive 32-bit count.
  StreamConfiguration config{};
  rig.model->FillStreamConfiguration(0, &config);
  ASSERT_EQ(rig.model->ApplyStreamConfiguration(config), kStreamOk);
  rig.model->SetDeviceSetting(8);
  ULONG inputAt8 = 0, output = 0;
  ASSERT_EQ(rig.model->GetLatencies(44100, 512, &inputAt8, &output), STATUS_SUCCESS);
  const struct {
    ULONG stored, read;
  } rows[] = {{0, 0}, {8, 8}, {9, 8}, {0x7FFFFFFF, 8}, {0x80000000, 8}, {0xFFFFFFFF, 8}};
  for (const auto& row : rows) {
    WriteValue(name, REG_DWORD, &row.stored, 4);
    RunDriver([&] { rig.model->ReadDeviceSetting(); });
    EXPECT_EQ(rig.model->GetDeviceSetting(), row.read) << row.stored;
    if (row.read != 8) continue;
    ULONG input = 0;
    ASSERT_EQ(rig.model->GetLatencies(44100, 512, &input, &output), STATUS_SUCCESS);
    EXPECT_EQ(input, inputAt8) << row.stored;
    EXPECT_LE(input, 0x7FFFFFFFu) << row.stored;
  }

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
  EXPECT_EQ(list.Count, 1u);
  EXPECT_EQ(list.Entries[0].IsCurrent, 1u);
  EXPECT_STREQ(list.Entries[0].Name, "Internal");
  EXPECT_EQ(list.Entries[1].Index, 0u);  // the rest is cleared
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
  DriverControl::ExtensionRequest request{};
  request.Magic = DriverControl::kExtensionMagic;
  request.Request = 0x01;
  request.TransferLength = 4;
  UCHAR data[DriverControl::kExtensionDataSize] = {};
  EXPECT_EQ(rig.model->ExtensionGet(nullptr, data), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.model->ExtensionSet(&request, nullptr), STATUS_INVALID_PARAMETER);
  request.Magic = 4095;
  EXPECT_EQ(rig.model->ExtensionGet(&request, data), STATUS_UNSUCCESSFUL);
  request.Magic = DriverControl::kExtensionMagic;
  request.TransferLength = DriverControl::kExtensionDataSize + 1;
  EXPECT_EQ(rig.model->ExtensionSet(&request, data), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(rig.device->SetupLog().empty());

  request.TransferLength = 4;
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
