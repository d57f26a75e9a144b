// The stream-client requests the device model answers alone: clock sources,
// channel information, the rate check and the latencies.
#include <cstring>

#include "ControlFilterStream.h"
#include "DeviceModelTestRig.h"

namespace {

using namespace DriverControl;
using ModelTest::ModelRig;

// Calls the model-only handler directly, without a stream client. The model may be null, and the
// buffer size matters only to requests such as the latencies.
NTSTATUS Ask(DeviceModel* model, ULONG id, bool set, void* data, ULONG length, ULONG index = 0, ULONG frames = 256) {
  return StreamClientModelProperty(model, frames, nullptr, id, set, index, data, length);
}

TEST(ControlFilterStreamModelTest, ChannelInfoNamesEachClientChannelWithItsGroup) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  StreamConfiguration config{};
  rig.model->GetStreamConfiguration(&config);
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    const ULONG id = input ? KSPROPERTY_STREAMCLIENT_INPUT_CHANNEL_INFO : KSPROPERTY_STREAMCLIENT_OUTPUT_CHANNEL_INFO;
    const ULONG count = input ? config.clientCaptureChannelCount : config.clientRenderChannelCount;
    const ULONG* kinds = input ? config.inputChannelTypes : config.outputChannelTypes;
    const WCHAR* const* names = input ? config.inputChannelNames : config.outputChannelNames;
    ASSERT_GT(count, 0u);
    ULONG group = 0;
    for (ULONG c = 0; c < count; ++c) {
      // A group is a run of neighbouring channels of one type. Types 1, 1, 2, 1 give groups 0, 0,
      // 1, 2, so a type that returns later starts a new group; without a type table all stay in
      // group 0.
      if (c && kinds && kinds[c] != kinds[c - 1]) ++group;
      ChannelInfoRecord record;
      // Filled with a pattern so that a name tail the handler leaves unwritten fails the zero
      // check below.
      std::memset(&record, 0xA5, sizeof record);
      ASSERT_EQ(Ask(rig.model.get(), id, false, &record, sizeof record, c), STATUS_SUCCESS);
      EXPECT_EQ(record.Group, group) << c;
      ULONG length = 0;
      while (names && names[c] && names[c][length]) ++length;
      // At most 32 characters are copied and the rest of the 64 must be zero: a 40-character name
      // gives 32 characters and 32 zeros, a missing name 64 zeros.
      const ULONG copied = length < 32 ? length : 32;
      for (ULONG i = 0; i < 64; ++i) EXPECT_EQ(record.Name[i], i < copied ? names[c][i] : u'\0') << c << " " << i;
    }
    ChannelInfoRecord record{};
    // The count itself is the first index past the end; the largest value catches a check that
    // wraps or treats the index as signed.
    EXPECT_EQ(Ask(rig.model.get(), id, false, &record, sizeof record, count), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ask(rig.model.get(), id, false, &record, sizeof record, 0xFFFFFFFF), STATUS_UNSUCCESSFUL);
  }
}

TEST(ControlFilterStreamModelTest, ClockSourcesRatesAndLatencies) {
  ModelRig rig;
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  DriverControl::ClockSourceList list{};
  ASSERT_EQ(Ask(rig.model.get(), KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES, false, &list, sizeof list), STATUS_SUCCESS);
  EXPECT_EQ(list.Count, 1u);
  EXPECT_STREQ(list.Entries[0].Name, "Internal");

  // The rate travels in with a SET and the answer is the status alone; nothing is read back.
  ULONG rate = 44100;
  EXPECT_EQ(Ask(rig.model.get(), KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE, true, &rate, sizeof rate),
            STATUS_SUCCESS);
  rate = 12345;
  EXPECT_EQ(Ask(rig.model.get(), KSPROPERTY_STREAMCLIENT_CAN_SAMPLE_RATE, true, &rate, sizeof rate),
            STATUS_UNSUCCESSFUL);

  StreamLatencies latencies{};
  ULONG expectedIn = 0, expectedOut = 0;
  // The model is asked directly with the same rate and buffer size, so status and values are
  // compared without fixing any latency here.
  const NTSTATUS expected = rig.model->GetLatencies(rig.model->GetSampleRate(), 256, &expectedIn, &expectedOut);
  EXPECT_EQ(Ask(rig.model.get(), KSPROPERTY_STREAMCLIENT_LATENCIES, false, &latencies, sizeof latencies), expected);
  EXPECT_EQ(latencies.Input, expectedIn);
  EXPECT_EQ(latencies.Output, expectedOut);

  // Without a model: latencies succeed without a word written, the rest fail.
  std::memset(&latencies, 0xA5, sizeof latencies);
  EXPECT_EQ(Ask(nullptr, KSPROPERTY_STREAMCLIENT_LATENCIES, false, &latencies, sizeof latencies), STATUS_SUCCESS);
  // The pattern is intact, so success with no model leaves the caller's record as it was.
  EXPECT_EQ(latencies.Input, 0xA5A5A5A5u);
  EXPECT_EQ(Ask(nullptr, KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES, false, &list, sizeof list), STATUS_UNSUCCESSFUL);
}

}  // namespace
