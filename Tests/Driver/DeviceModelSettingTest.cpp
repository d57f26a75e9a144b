// The device model's latencies, its per-device setting in the registry, and
// its configuration, clock and extension operations.
#include <algorithm>
#include <cstring>
#include <optional>

#include "DeviceModelTestRig.h"

using ModelTest::ModelRig;
using ModelTest::RunDriver;
using ModelTest::Step;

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

// On an external clock each poll asks the controller for its clock's rate
// and validity and reports a change of status or rate once.
TEST(ModelClock, AnExternalClockIsPolledFromTheController) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);  // applies the first configuration
  ASSERT_EQ(rig.Core().Engine().CurrentRate(), 44100u);
  rig.model->UseClockSource(1);
  ASSERT_TRUE(rig.model->IsExternalClock());

  struct Row {
    const char* name;
    ULONG deviceRate;
    bool valid;
    bool stall;         // the controller refuses the clock requests
    ULONG status;       // what the poll answers
    int clockChanges;   // OnClockChanged calls it adds
    int rateChanges;    // OnRateChanged calls it adds
    ULONG reportedRate; // the rate of the last OnClockChanged
  };
  const Row rows[] = {
      {"locked at the engine's rate", 44100, true, false, 1, 1, 0, 44100},
      {"the same again", 44100, true, false, 1, 0, 0, 44100},
      {"above the only rate: taken as it", 48000, true, false, 1, 0, 1, 44100},
      {"not valid", 48000, false, false, 0, 1, 0, 44100},
      {"below the list: another rate", 32000, true, false, 2, 1, 0, 32000},
      {"no answer: the engine's rate", 0, true, true, 1, 1, 0, 44100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.device->SetResponder([&row](const SimUsb::SetupPacket& p, const std::vector<uint8_t>&)
                                 -> std::optional<SimUsb::ControlReply> {
      if (p.bmRequestType != 0xA1 || p.bRequest != 0x01 || (p.wIndex >> 8) != SimUsb::kClockSourceId)
        return std::nullopt;
      if (row.stall) return SimUsb::ControlReply::Stall();
      if (p.wValue == 0x0100) {
        const ULONG r = row.deviceRate;
        return SimUsb::ControlReply::Ack({uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)});
      }
      if (p.wValue == 0x0200) return SimUsb::ControlReply::Ack({uint8_t(row.valid ? 1 : 0)});
      return std::nullopt;
    });
    const int clockBefore = rig.sink.clockChanges, rateBefore = rig.sink.rateChanges;
    ULONG status = 99;
    RunDriver([&] { status = rig.model->PollClockStatus(); });
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(rig.model->GetClockStatus(), row.status);
    EXPECT_EQ(rig.sink.clockChanges - clockBefore, row.clockChanges);
    EXPECT_EQ(rig.sink.rateChanges - rateBefore, row.rateChanges);
    if (row.clockChanges) {
      EXPECT_EQ(rig.sink.lastStatus, row.status);
      EXPECT_EQ(rig.sink.lastRate, row.reportedRate);
      EXPECT_EQ(rig.sink.lastInfo.index, 1u);
    }
    EXPECT_EQ(rig.Core().Engine().CurrentRate(), 44100u);  // the only rate stays
  }
  rig.device->SetResponder(nullptr);
  rig.model->UseClockSource(0);
}

// The gain matrix through the model: each row in the matrix and the block,
// with its columns inside both, moves; a row that fails leaves the others.
TEST(ModelMatrix, RowsMoveWhereTheyFitAndAFailingRowLeavesTheOthers) {
  ModelRig rig;
  StreamConfiguration config{};
  rig.model->FillStreamConfiguration(0, &config);
  ASSERT_EQ(rig.model->ApplyStreamConfiguration(config), kStreamOk);
  ULONG outputs = 0, inputs = 0;
  rig.model->GetAudioChannelCounts(&outputs, &inputs);
  ASSERT_GT(outputs, 1u);
  auto block = std::make_unique<MatrixBlock>();
  auto cell = [&](ULONG r, ULONG c) -> ULONGLONG& { return block->Cells[r * kMatrixBlockColumns + c]; };

  struct Row {
    const char* name;
    ULONG firstRow, rowCount, firstColumn, columnCount;
    NTSTATUS status;
    std::vector<ULONG> written;  // rows whose cells were written
  };
  const Row rows[] = {
      {"one row, every column", 0, 1, 0, outputs, STATUS_SUCCESS, {0}},
      {"two rows, from column 1", 0, 2, 1, outputs - 1, STATUS_SUCCESS, {0, 1}},
      {"no rows", 0, 0, 0, outputs, STATUS_SUCCESS, {}},
      {"past the matrix's columns", 0, 1, 0, outputs + 1, STATUS_UNSUCCESSFUL, {}},
      {"a row past the matrix", 1, 64, 0, 1, STATUS_UNSUCCESSFUL, {1}},
      {"a wrapping column range", 0, 1, 0xFFFFFFFF, 2, STATUS_UNSUCCESSFUL, {}},
  };
  ULONGLONG stamp = 0x100000000ull;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The matrix starts from a known state: every cell of rows 0-1 at 1.0.
    std::memset(block.get(), 0, sizeof *block);
    block->FirstRow = 0;
    block->RowCount = 2;
    block->FirstColumn = 0;
    block->ColumnCount = outputs;
    for (ULONG r = 0; r < 2; ++r)
      for (ULONG c = 0; c < outputs; ++c) cell(r, c) = 0x100000000ull;
    ASSERT_EQ(rig.model->WriteMatrix(block.get()), STATUS_SUCCESS);

    ++stamp;
    block->FirstRow = row.firstRow;
    block->RowCount = row.rowCount;
    block->FirstColumn = row.firstColumn;
    block->ColumnCount = row.columnCount;
    for (ULONG r = 0; r < kMatrixBlockRows; ++r)
      for (ULONG c = 0; c < kMatrixBlockColumns; ++c) cell(r, c) = stamp;
    EXPECT_EQ(rig.model->WriteMatrix(block.get()), row.status);

    // What the matrix holds now, read back row by row.
    for (ULONG r = 0; r < 2; ++r) {
      std::memset(block.get(), 0, sizeof *block);
      block->FirstRow = r;
      block->RowCount = 1;
      block->FirstColumn = 0;
      block->ColumnCount = outputs;
      ASSERT_EQ(rig.model->ReadMatrix(block.get()), STATUS_SUCCESS);
      const bool written = std::find(row.written.begin(), row.written.end(), r) != row.written.end();
      for (ULONG c = 0; c < outputs; ++c) {
        const bool inRange = written && c >= row.firstColumn && c - row.firstColumn < row.columnCount;
        EXPECT_EQ(cell(r, c), inRange ? stamp : 0x100000000ull) << r << "," << c;
      }
    }
  }
  // A read past the matrix fails and leaves the block's cells alone.
  std::memset(block.get(), 0x5A, sizeof *block);
  block->FirstRow = 63;
  block->RowCount = 1;
  block->FirstColumn = 0;
  block->ColumnCount = 1;
  EXPECT_EQ(rig.model->ReadMatrix(block.get()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(cell(63, 0), 0x5A5A5A5A5A5A5A5Aull);
}

// The core switch: its low byte is stored; only a change reaches the stream
// engine, which asks the core to run or stop the audio.
TEST(ModelCoreSwitch, OnlyAChangeOfTheLowByteReachesTheEngine) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);  // applies the first configuration
  struct Row {
    ULONG value;
    UCHAR stored;
    int starts;  // isochronous starts it adds
    int stops;   // isochronous stops it adds
  };
  const Row rows[] = {
      {1, 1, 1, 0},             // on: the audio starts
      {0x101, 1, 0, 0},         // the same low byte: nothing asked
      {ULONG(-5), 0xFB, 0, 0},  // another on: already streaming
      {0, 0, 0, 1},             // off: the audio stops
      {0x100, 0, 0, 0},         // still off
  };
  for (const Row& row : rows) {
    const int starts = rig.iso.starts, stops = rig.iso.stops;
    NTSTATUS status = STATUS_PENDING;
    RunDriver([&] { status = rig.model->SetCoreSwitch(row.value); });
    Step(200 * Sim::kMillisecond);
    EXPECT_EQ(status, STATUS_SUCCESS) << row.value;
    UCHAR stored = 0xEE;
    EXPECT_EQ(rig.model->GetCoreSwitch(&stored), STATUS_SUCCESS);
    EXPECT_EQ(stored, row.stored) << row.value;
    EXPECT_EQ(rig.iso.starts - starts, row.starts) << row.value;
    EXPECT_EQ(rig.iso.stops - stops, row.stops) << row.value;
  }
  EXPECT_EQ(rig.model->GetCoreSwitch(nullptr), STATUS_INVALID_PARAMETER);
}

// The meter counters: a take copies them out and clears them.
TEST(ModelCounters, ATakeCopiesTheMetersAndClearsThem) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  rig.StartStreaming();
  ULONG outputs = 0, inputs = 0;
  rig.model->GetAudioChannelCounts(&outputs, &inputs);
  const ULONG frames = 44;
  std::vector<BYTE> input(size_t(frames) * 6 * 4 + 64, 0x40);  // a loud capture signal
  for (ULONG frame = 500; frame < 700; ++frame) {  // past the engine's start delay
    ModelRig::AtDispatch([&] {
      UsbDeviceCore::CorePeriodCallback(&rig.Core(), frame, frames, 0, input.data(), 0, frames, 0);
      return 0;
    });
  }
  struct Row {
    const char* name;
    NTSTATUS (DeviceModel::*take)(PVOID);
    bool signal;  // the first take sees the capture signal
  };
  const Row rows[] = {{"client meters", &DeviceModel::TakeCountersA, true},
                      {"output meters", &DeviceModel::TakeCountersB, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ULONG> first(64, 0xEEEEEEEE), second(64, 0xEEEEEEEE);
    EXPECT_EQ((rig.model.get()->*row.take)(first.data()), STATUS_SUCCESS);
    EXPECT_EQ((rig.model.get()->*row.take)(second.data()), STATUS_SUCCESS);
    const bool any = std::any_of(first.begin(), first.end(), [](ULONG v) { return v != 0; });
    EXPECT_EQ(any, row.signal);
    EXPECT_EQ(std::count(first.begin(), first.end(), 0xEEEEEEEEu), 0);  // all 256 bytes written
    EXPECT_EQ(std::count(second.begin(), second.end(), 0u), 64);        // cleared by the first take
    EXPECT_EQ((rig.model.get()->*row.take)(nullptr), STATUS_SUCCESS);
  }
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
