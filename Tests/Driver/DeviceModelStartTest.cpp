// The device model starting, streaming and stopping on the simulated
// controller.
#include "DescriptorEdit.h"
#include "DeviceModelTestRig.h"

using ModelTest::ModelRig;
using ModelTest::RunDriver;
using ModelTest::Step;

namespace {

bool IsClassSetCur(const SimUsb::SetupLogEntry& e, USHORT index) {
  SimUsb::SetupPacket p = SimUsb::SetupPacket::FromBytes(e.setup.data());
  return p.bmRequestType == 0x21 && p.bRequest == 0x01 && p.wValue == 0x0100 && p.wIndex == index;
}

struct StartCase {
  const char* name;
  uint16_t productId;
};

class ModelStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(ModelStartTest, AppliesConfigurationZeroAndSendsTheRate) {
  SimUsb::DeviceOptions options;
  options.productId = GetParam().productId;
  ModelRig rig(options);
  rig.device->ClearSetupLog();
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  DeviceModel& model = *rig.model;

  EXPECT_TRUE(model.IsStarted());
  EXPECT_EQ(model.AppliedStreamConfigurationId(), 0u);
  EXPECT_EQ(model.AppliedMidiConfigurationId(), 0u);
  EXPECT_EQ(rig.Core().Engine().Generation(), 0u);
  EXPECT_EQ(rig.Core().Engine().CurrentRate(), 44100u);
  EXPECT_EQ(rig.Core().InputPipeCount(), 1u);
  EXPECT_EQ(rig.Core().OutputPipeCount(), 1u);
  EXPECT_EQ(rig.device->Configuration(), 1);
  EXPECT_EQ(rig.sink.configurationChanges, 1);
  EXPECT_EQ(rig.sink.starts, 1);
  // The start selected clock source 0 (and said so), then the rate.
  EXPECT_EQ(model.ClockSourceIndex(), 0u);
  EXPECT_EQ(rig.sink.clockChanges, 1);
  EXPECT_EQ(rig.sink.lastInfo.count, 1u);
  EXPECT_EQ(rig.sink.lastRate, 44100u);
  EXPECT_FALSE(model.ClockPollRunning());
  EXPECT_FALSE(rig.Core().MustSendRate());
  // What the core read of the device descriptor (release 0x0123).
  EXPECT_EQ(rig.Core().GetVendorId(), SimUsb::kVendorId);
  EXPECT_EQ(rig.Core().GetProductId(), GetParam().productId);
  ULONG w[4] = {9, 9, 9, 9};
  model.GetDeviceVersion(&w[0], &w[1], &w[2], &w[3]);
  EXPECT_EQ(std::vector<ULONG>(w, w + 4), (std::vector<ULONG>{1, 2, 3, 0}));
  rig.Core().GetDeviceVersion(FALSE, &w[0], &w[1], &w[2], &w[3]);
  EXPECT_EQ(std::vector<ULONG>(w, w + 4), (std::vector<ULONG>{0, 12, 3, 0}));

  // The setup log: the sampling frequency (44100, low byte first), then the
  // selector's pin.
  const std::vector<SimUsb::SetupLogEntry> log = rig.device->SetupLog();
  const USHORT source = USHORT(SimUsb::kClockSourceId << 8);
  const USHORT selector = USHORT(SimUsb::kClockSelectorId << 8);
  size_t rateAt = log.size(), selectorAt = log.size();
  for (size_t i = 0; i < log.size(); ++i) {
    if (rateAt == log.size() && IsClassSetCur(log[i], source)) rateAt = i;
    if (selectorAt == log.size() && IsClassSetCur(log[i], selector)) selectorAt = i;
  }
  ASSERT_LT(rateAt, log.size());
  ASSERT_LT(selectorAt, log.size());
  EXPECT_LT(rateAt, selectorAt);
  EXPECT_EQ(log[rateAt].data, (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));
  EXPECT_EQ(log[selectorAt].data, (std::vector<uint8_t>{0}));
  EXPECT_EQ(rig.device->SampleRate(), 44100u);

  // A second selection of the source it is on is refused.
  EXPECT_EQ(model.SelectClockSource(0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(model.SelectClockSource(1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.sink.clockChanges, 1);
}

INSTANTIATE_TEST_SUITE_P(Products, ModelStartTest,
                         ::testing::Values(StartCase{"Kr4400", SimUsb::kKr4400ProductId},
                                           StartCase{"Unknown", 0x1234}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelStreaming, StartsThroughTheWorkItemAndReachesTheClientsAfterTheStartDelay) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  ModelTest::RecordingListener listener;
  rig.Core().Engine().SetListener(&listener);

  rig.StartStreaming();
  EXPECT_TRUE(rig.Core().IsStreaming());
  EXPECT_EQ(rig.iso.starts, 1);
  EXPECT_EQ(rig.iso.periodUnit, 1u);
  EXPECT_EQ(rig.iso.callbacks.context, &rig.Core());
  EXPECT_FALSE(rig.Core().WorkQueued(kRestartAfterRateChange));
  // The rate was sent at the model's start; the stream did not send it again.
  EXPECT_EQ(rig.iso.rateRequests, 1);

  // 15 ms of 44 frames: 660 frames, one short of the start delay's 661.
  for (int i = 0; i < 15; ++i) rig.Period(44);
  EXPECT_FALSE(rig.Core().Engine().IsStarted());
  EXPECT_EQ(listener.periods, 0);
  rig.Period(44);
  EXPECT_TRUE(rig.Core().Engine().IsStarted());
  EXPECT_EQ(listener.periods, 1);
  EXPECT_EQ(listener.restarts, 1);
  for (int i = 0; i < 10; ++i) rig.Period(i % 10 == 9 ? 45 : 44);
  EXPECT_EQ(listener.periods, 11);
  EXPECT_EQ(listener.restarts, 1);
  rig.Core().Engine().SetListener(nullptr);
}

TEST(ModelStreaming, AStreamStartAfterAChangedRateIsScheduledFromAWorkItem) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  // The device rate is forgotten (a restart of the device): the stream start
  // sends it again and starts from the kind-1 work item.
  rig.iso.rate_ = 48000;
  LONG answer = 0;
  RunDriver([&] { answer = rig.Core().RestartAudio(kRestartAfterRateChange, FALSE); });
  EXPECT_EQ(answer, kStartScheduled);
  Step(5 * Sim::kMillisecond);
  EXPECT_TRUE(rig.Core().IsStreaming());
  EXPECT_EQ(rig.iso.starts, 1);
  EXPECT_EQ(rig.iso.rateRequests, 2);
  EXPECT_EQ(rig.iso.rate_, 44100u);
}

// A render client: from every period it writes its next frames of a
// constant sample on the four outputs.
class RenderClient : public ModelTest::RecordingListener {
 public:
  explicit RenderClient(StreamEngine& engine) : engine_(engine) {}
  ULONG OnPeriod(ULONG generation, BYTE* const* capture, ULONG frames, ULONG position, ULONG status) override {
    if (!placed_) {
      position_ = (engine_.RenderReadPosition() + 100) % engine_.Capacity();
      placed_ = true;
    }
    std::vector<uint32_t> samples(size_t(frames) * 4, kSample);
    const BYTE* sources[] = {reinterpret_cast<const BYTE*>(samples.data())};
    if (engine_.WriteRender(generation, &position_, sources, frames, kFormatInt32LE, 4, 0) == kStreamOk) ++written;
    return RecordingListener::OnPeriod(generation, capture, frames, position, status);
  }
  static constexpr uint32_t kSample = 0x12345600;
  std::atomic<int> written{0};

 private:
  StreamEngine& engine_;
  bool placed_ = false;
  ULONG position_ = 0;
};

TEST(ModelStreaming, RunsOnTheIsochronousEngineAndStopsWithTheDevice) {
  ModelRig rig({}, nullptr, true);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  RenderClient listener(rig.Core().Engine());
  rig.Core().Engine().SetListener(&listener);
  rig.device->Streaming().SetOutWindow(4 * 44 * 100);

  rig.StartStreaming();
  ASSERT_TRUE(rig.Core().IsStreaming());
  EXPECT_TRUE(rig.Core().IsoEngine().Streaming());
  EXPECT_EQ(rig.Core().IsoEngine().TransfersInFlight(), 10u);  // the default setting 3

  // Within the start delay (15 ms) nothing reaches the clients; after it
  // the periods do, the first one marked as a restart.
  Step(10 * Sim::kMillisecond);
  EXPECT_EQ(listener.periods, 0);
  const uint64_t outEarly = rig.device->Streaming().Out().framesReceived;
  Step(40 * Sim::kMillisecond);
  EXPECT_TRUE(rig.Core().Engine().IsStarted());
  EXPECT_GT(listener.periods, 10);
  EXPECT_EQ(listener.restarts, 1);
  EXPECT_GT(rig.device->Streaming().Out().framesReceived, outEarly);
  EXPECT_GT(rig.device->Streaming().In().frames, 0u);
  EXPECT_EQ(rig.device->Streaming().Out().misaligned, 0u);
  // The client's audio reached the device's outputs, after the silence the
  // device played while the start delay ran.
  EXPECT_GT(listener.written, 0);
  const std::vector<uint32_t> played = rig.device->Streaming().ConsumedOut();
  size_t first = played.size();
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i] == RenderClient::kSample) {
      first = i;
      break;
    }
  }
  ASSERT_LT(first, played.size());
  EXPECT_GT(first, 0u);
  for (size_t i = 0; i < first; ++i) ASSERT_EQ(played[i], 0u) << i;

  rig.Stop(kCoreStopReason);
  rig.Core().Engine().SetListener(nullptr);
  EXPECT_FALSE(rig.Core().IsoEngine().Streaming());
  EXPECT_EQ(rig.bus->PendingIsoTransfers(SimUsb::kAudioInEndpoint), 0u);
  EXPECT_EQ(rig.bus->PendingIsoTransfers(SimUsb::kAudioOutEndpoint), 0u);
  EXPECT_EQ(rig.Core().OutputRecordCount() <= kCoreOutputRecords, true);
}

// A streaming alternate whose frames differ from the model's channel groups
// (6 x 4 bytes in, 4 x 4 out): the stream is refused at its start, before
// the model's frames could run past the transfer buffers.
struct LayoutCase {
  const char* name;
  uint8_t interfaceNumber;
  uint8_t channels;
  uint8_t subframeSize;
};

class ModelStreamLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ModelStreamLayoutTest, AnAlternateWhoseFramesDifferFromTheModelIsRefused) {
  const LayoutCase& c = GetParam();
  ModelRig rig({}, nullptr, true);
  DescriptorEdit::Bytes d = rig.device->ConfigurationDescriptor();
  const size_t f =
      DescriptorEdit::Find(d, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE, c.interfaceNumber, 1);
  d[f + 4] = c.channels;  // bNrChannels, bSubframeSize, bBitResolution
  d[f + 5] = c.subframeSize;
  d[f + 6] = static_cast<uint8_t>(8 * c.subframeSize);
  rig.device->SetConfigurationDescriptor(d);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  const uint64_t messages = KrKernel::DebugPrintCount();
  rig.StartStreaming();
  Step(50 * Sim::kMillisecond);
  EXPECT_FALSE(rig.Core().IsStreaming());
  EXPECT_FALSE(rig.Core().IsoEngine().Streaming());
  EXPECT_EQ(rig.bus->PendingIsoTransfers(SimUsb::kAudioInEndpoint), 0u);
  EXPECT_EQ(rig.bus->PendingIsoTransfers(SimUsb::kAudioOutEndpoint), 0u);
  EXPECT_GT(KrKernel::DebugPrintCount(), messages);
  EXPECT_NE(KrKernel::LastDebugPrint().find("device model"), std::string::npos) << KrKernel::LastDebugPrint();
  rig.Stop(kCoreStopReason);
}

INSTANTIATE_TEST_SUITE_P(Formats, ModelStreamLayoutTest,
                         ::testing::Values(LayoutCase{"InputOfOneSixteenBitChannel", 2, 1, 2},
                                           LayoutCase{"InputOfSixSixteenBitChannels", 2, 6, 2},
                                           LayoutCase{"OutputOfTwoSixteenBitChannels", 1, 2, 2},
                                           LayoutCase{"OutputOfEightChannels", 1, 8, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

