// The isochronous engine against the simulated controller: long runs with a
// drifting device clock at both speeds (the device's OUT FIFO is the oracle
// that rate feedback works), the feedback parser and packet sizer by table,
// lost and bad feedback, late completions, packet errors, unplug, a failed
// output allocation, the frame number's wrap and the clock selector.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "DescriptorEdit.h"
#include "IsoTestRig.h"

namespace {

using IsoTest::IsoRig;
using UsbTest::Step;

constexpr UCHAR kOut = SimUsb::kAudioOutEndpoint;
constexpr UCHAR kIn = SimUsb::kAudioInEndpoint;
constexpr UCHAR kFeedback = SimUsb::kFeedbackEndpoint;

// The soak length in virtual seconds (KR_ISO_SOAK_SECONDS; 60 by default).
Sim::Nanos SoakLength() {
  const char* v = std::getenv("KR_ISO_SOAK_SECONDS");
  long s = v != nullptr ? std::strtol(v, nullptr, 10) : 60;
  return (s > 0 ? s : 60) * Sim::kSecond;
}

// The two flags are opposites, so a device is either at high speed or at reduced full speed. The
// rig's channel counts are not part of these options: a full speed caller sets them itself, as
// Soak does.
SimUsb::DeviceOptions Speed(bool high) {
  SimUsb::DeviceOptions o;
  o.highSpeed = high;
  o.reducedFullSpeed = !high;
  return o;
}

// ---------------------------------------------------------------------------
// Feedback values and packet sizes

struct FeedbackCase {
  const char* what;
  std::vector<UCHAR> bytes;
  BOOLEAN highSpeed;
  ULONG sampleRate;
  bool accepted;
  ULONG rate;
};

TEST(IsoFeedbackValue, AcceptsWithinTheBoundsOfTheNominalRate) {
  // Full speed values carry 14 fraction bits in three bytes, low byte first. fs(44, 1638) is
  // 0x0B0666, sent as 66 06 0B, and stands for 44 + 1638/16384 = 44.09998 frames per frame.
  auto fs = [](ULONG integer, ULONG fraction) {
    ULONG v = integer << 14 | fraction;
    return std::vector<UCHAR>{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16)};
  };
  // High speed values carry 16 fraction bits in four bytes and count frames per microframe. hs(5,
  // 33587) is 0x00058333, or 5.512497, and 8000 microframes a second make that 44099.98 frames per
  // second.
  auto hs = [](ULONG integer, ULONG fraction) {
    ULONG v = integer << 16 | fraction;
    return std::vector<UCHAR>{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)};
  };
  // The expected rates are cut down to whole frames and not rounded: both 44.09998 * 1000 and
  // 5.512497 * 8000 come to 44099.98 and are listed as 44099. The bounds depend on the sample rate
  // as well as the speed, which is why 6 per microframe is refused at 44100 and accepted at 48000.
  const FeedbackCase cases[] = {
      {"44.1 frames per frame", fs(44, 1638), FALSE, 44100, true, 44099},
      {"42, the lower bound", fs(42, 0), FALSE, 44100, true, 42000},
      {"46, the upper bound", fs(46, 0), FALSE, 44100, true, 46000},
      {"41 is below", fs(41, 16383), FALSE, 44100, false, 0},
      {"47 is above", fs(47, 0), FALSE, 44100, false, 0},
      {"5.5125 per microframe", hs(5, 33587), TRUE, 44100, true, 44099},
      {"6 per microframe", hs(6, 0), TRUE, 44100, false, 0},
      {"4 per microframe", hs(4, 65535), TRUE, 44100, false, 0},
      {"48 kHz at full speed", fs(48, 0), FALSE, 48000, true, 48000},
      {"6 per microframe at 48 kHz", hs(6, 0), TRUE, 48000, true, 48000},
      // Each speed has its own length: the other's value in these units
      // would be a rate 9% too low or 2% too high.
      {"3 bytes at high speed", fs(44, 1638), TRUE, 44100, false, 0},
      {"4 bytes at full speed", hs(5, 33587), FALSE, 44100, false, 0},
      {"two bytes", {0x00, 0x10}, FALSE, 44100, false, 0},
      {"five bytes", {0, 0, 0x05, 0, 0}, TRUE, 44100, false, 0},
      {"nothing", {}, FALSE, 44100, false, 0},
  };
  for (const FeedbackCase& c : cases) {
    ULONG rate = 0, fraction = 0;
    // An empty value goes in as a null pointer with length 0, so the parser has to judge the
    // length before it reads a byte.
    BOOLEAN ok = ParseFeedbackValue(c.bytes.empty() ? nullptr : c.bytes.data(), ULONG(c.bytes.size()), c.highSpeed,
                                    c.sampleRate, &rate, &fraction);
    EXPECT_EQ(ok != 0, c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(rate, c.rate) << c.what;
    }
  }
}

// One row of the sizer table. A maxFrames of 0xFFFF is far above the sizes used here and so leaves
// them uncapped; useFifo chooses between the pushed input sizes and the accumulator.
struct SizerCase {
  const char* what;
  BOOLEAN highSpeed;
  std::vector<USHORT> fifo;  // input packet sizes pushed first
  BOOLEAN useFifo;
  ULONG maxFrames;
  ULONG packets;
  std::vector<USHORT> expect;
};

TEST(IsoPacketSizes, FollowTheAccumulatorOrTheInputSizes) {
  // The accumulator carries the remainder of rate / packets per second. At full speed 44100 / 1000
  // leaves 100, so the tenth packet reaches 1000 and gets the extra frame. At high speed 44100 /
  // 8000 is 5 with 4100 left: the second packet reaches 8200, becomes a 6 and carries 200 on. An
  // input size too far from nominal is replaced by the whole part: 9, 1 and 0 become 5 while 3 and
  // 7 pass, and at full speed 60, 0 and 41 become 44 while 45 and 46 pass.
  const SizerCase cases[] = {
      {"full speed, nominal: one 45 in ten", FALSE, {}, TRUE, 0xFFFF, 10, {44, 44, 44, 44, 44, 44, 44, 44, 44, 45}},
      {"high speed, nominal", TRUE, {}, TRUE, 0xFFFF, 8, {5, 6, 5, 6, 5, 6, 5, 6}},
      {"high speed takes 8 input sizes, out-of-range ones as whole",
       TRUE,
       {5, 6, 9, 1, 0, 7, 3, 5},
       TRUE,
       0xFFFF,
       8,
       {5, 6, 5, 5, 5, 7, 3, 5}},
      {"high speed needs 8 unread sizes", TRUE, {7, 7, 7, 7, 7, 7, 7}, TRUE, 0xFFFF, 8, {5, 6, 5, 6, 5, 6, 5, 6}},
      {"full speed clamps as high speed does", FALSE, {60, 45, 0, 41, 46}, TRUE, 0xFFFF, 5, {44, 45, 44, 44, 46}},
      {"feedback streaming off: accumulator", FALSE, {45, 45}, FALSE, 0xFFFF, 2, {44, 44}},
      {"never above the largest packet", TRUE, {7, 7, 7, 7, 7, 7, 7, 7}, TRUE, 6, 8, {6, 6, 6, 6, 6, 6, 6, 6}},
  };
  for (const SizerCase& c : cases) {
    IsoPacketSizer sizer;
    sizer.Reset(c.highSpeed, c.highSpeed ? 8000 : 1000, 44100);
    sizer.SetMaxPacketFrames(c.maxFrames);
    for (USHORT f : c.fifo) sizer.PushInputPacket(f);
    std::vector<USHORT> sizes(c.packets);
    // The returned total has to match the sizes after replacement and capping. With eight input
    // sizes of 7 and a cap of 6 it is 48 and not 56.
    ULONG total = sizer.Compute(c.useFifo, sizes.data(), c.packets);
    EXPECT_EQ(sizes, c.expect) << c.what;
    ULONG sum = 0;
    for (USHORT s : c.expect) sum += s;
    EXPECT_EQ(total, sum) << c.what;
  }
}

TEST(IsoPacketSizes, NominalSizesSumToTheRateOverASecond) {
  for (BOOLEAN high : {FALSE, TRUE}) {
    IsoPacketSizer sizer;
    const ULONG perSecond = high ? 8000 : 1000;
    sizer.Reset(high, perSecond, 44100);
    std::vector<USHORT> sizes(8);
    ULONG total = 0;
    // The sizes are asked for eight at a time, so the remainder has to survive from one call to
    // the next. If each call started afresh, high speed would yield 44 frames per call and 44000
    // in the second, and full speed 352 per call and also 44000.
    for (ULONG p = 0; p < perSecond; p += 8) total += sizer.Compute(FALSE, sizes.data(), 8);
    EXPECT_EQ(total, 44100u) << int(high);
  }
}

TEST(IsoPacketSizes, TheInputEstimateFollowsTheInputSizes) {
  IsoPacketSizer sizer;
  sizer.Reset(TRUE, 8000, 44100);
  EXPECT_EQ(sizer.EstimatedRate(), 0u);
  // 1023 packets of 5 and 6 alternating: 5.5 frames per microframe.
  for (int k = 0; k < 2000; ++k) sizer.PushInputPacket(k % 2 ? 6 : 5);
  EXPECT_NEAR(double(sizer.EstimatedRate()), 44000.0, 8.0);
  EXPECT_LE(sizer.Unread(), kIsoFifoEntries);
}

// ---------------------------------------------------------------------------
// Long runs with a drifting device clock

struct SoakCase {
  const char* what;
  bool highSpeed;
  double ppm;
};

// Runs one stream for the soak length against a device clock that is off by a constant amount,
// then checks the device's FIFO, the rig's input and the played samples. At 250 ppm the clocks
// part by about 11 frames a second, so output sent at the nominal rate would leave the 44 frame
// tolerance after about 4 seconds. Staying inside it for longer needs the rate to follow the
// feedback.
void Soak(const SoakCase& c) {
  SCOPED_TRACE(c.what);
  IsoRig rig(Speed(c.highSpeed));
  if (!c.highSpeed) {
    rig.outChannels = 2;
    rig.inChannels = 2;
  }
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  SimUsb::ClockProfile profile;
  profile.ppm = c.ppm;
  rig.device->Streaming().SetClockProfile(profile);
  // With restarts off, a stop would stay visible as missing transfers instead of being covered by
  // a new start.
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  EXPECT_EQ(rig.engine->TransfersInFlight(), 10u);
  const Sim::Nanos length = SoakLength();
  // The minima start above and the maxima below any expected count, so the equality checks after
  // the loop fail if no sample was taken.
  LONG minIn = 1000, maxIn = 0, minOut = 1000, maxOut = 0, minFeedback = 1000, maxFeedback = 0;
  for (Sim::Nanos t = 0; t < length; t += 100 * Sim::kMillisecond) {
    Step(100 * Sim::kMillisecond, 100 * Sim::kMillisecond);
    // The first 100 ms run but are not sampled, which keeps the start of the stream out of the
    // minima.
    if (t < 100 * Sim::kMillisecond) continue;
    minIn = std::min(minIn, rig.InFlight(kIn));
    maxIn = std::max(maxIn, rig.InFlight(kIn));
    minOut = std::min(minOut, rig.InFlight(kOut));
    maxOut = std::max(maxOut, rig.InFlight(kOut));
    minFeedback = std::min(minFeedback, rig.InFlight(kFeedback));
    maxFeedback = std::max(maxFeedback, rig.InFlight(kFeedback));
  }
  const SimUsb::OutStats out = rig.device->Streaming().Out();
  const double trueRate = rig.device->Streaming().TrueRate();
  const int tolerance = 44;  // 1 ms of frames
  EXPECT_TRUE(out.playing);
  EXPECT_EQ(out.underruns, 0u);
  EXPECT_EQ(out.overruns, 0u);
  EXPECT_EQ(out.misaligned, 0u);
  EXPECT_EQ(out.oversized, 0u);
  // The casts keep the arithmetic signed, so the lower bound may fall below zero without wrapping.
  EXPECT_GE(out.fillMin, int64_t(out.nominalFill) - tolerance);
  EXPECT_LE(out.fillMax, int64_t(out.nominalFill) + tolerance);
  // One second is left out for the start. A 60 second run has to consume more than 44000 * 59 =
  // 2596000 frames, which a device that stopped playing halfway would miss.
  EXPECT_GT(out.framesConsumed, uint64_t(44000) * uint64_t(length / Sim::kSecond - 1));
  EXPECT_NEAR(double(rig.engine->FeedbackRate()), trueRate, 2.0);
  EXPECT_TRUE(rig.engine->FeedbackValid());
  EXPECT_EQ(rig.seen.gaps, 0u);
  EXPECT_EQ(rig.seen.channelErrors, 0u);
  EXPECT_EQ(rig.seen.silentFrames, 0u);
  EXPECT_EQ(rig.seen.errorBits, 0u);
  EXPECT_EQ(rig.seen.stops, 0);
  // Input runs from 8 frames after the start.
  EXPECT_NEAR(double(rig.seen.inFrames), trueRate * double(length - 8 * Sim::kMillisecond) / 1e9, 50.0);
  EXPECT_EQ(minIn, 10);
  EXPECT_EQ(maxIn, 10);
  EXPECT_EQ(minOut, 10);
  EXPECT_EQ(maxOut, 10);
  EXPECT_EQ(minFeedback, 2);
  EXPECT_EQ(maxFeedback, 2);
  EXPECT_GE(rig.engine->MinLead(), 2);

  // What the device played is what the core wrote, frame after frame, each
  // channel in its place.
  std::vector<uint32_t> played = rig.device->Streaming().ConsumedOut();
  ASSERT_GT(played.size(), 1000u);
  size_t at = 0;
  uint32_t channels = rig.outChannels;
  while (at < played.size() && played[at] == 0) at += channels;
  uint64_t breaks = 0;
  // Compares neighbouring frames, so the bound is on the first sample of the next frame; the last
  // frame serves only as a successor. The counter has 24 bits, and the mask lets 0xFFFFFF be
  // followed by 0 without counting a break.
  for (size_t f = at; f + channels < played.size(); f += channels) {
    uint32_t counter = SimUsb::StreamingSide::DecodeCounter(played[f]);
    uint32_t next = SimUsb::StreamingSide::DecodeCounter(played[f + channels]);
    breaks += next != ((counter + 1) & 0xFFFFFF) ? 1 : 0;
    for (uint32_t ch = 0; ch < channels; ++ch) {
      breaks += SimUsb::StreamingSide::DecodeChannel(played[f + ch]) != ch ? 1 : 0;
    }
  }
  EXPECT_EQ(breaks, 0u);

  // The stop has to wait for the transfers in flight. Once it returns, no transfer may be pending
  // on the three endpoints and each remove lock must have been given back, or a later removal
  // would wait for it.
  Sim::Nanos took = rig.StopStream();
  EXPECT_LT(took, 20 * Sim::kMillisecond);
  EXPECT_EQ(rig.InFlight(kIn), 0);
  EXPECT_EQ(rig.InFlight(kOut), 0);
  EXPECT_EQ(rig.InFlight(kFeedback), 0);
  EXPECT_EQ(rig.RemoveLocks(), 0);
  // Both completion contexts carried transfers.
  EXPECT_GT(rig.bus->IsoCompletions(0), 0u);
  EXPECT_GT(rig.bus->IsoCompletions(1), 0u);
}

TEST(IsoStreamSoak, HighSpeedFastDeviceClock) { Soak({"high speed, +250 ppm", true, 250}); }
TEST(IsoStreamSoak, HighSpeedSlowDeviceClock) { Soak({"high speed, -250 ppm", true, -250}); }
TEST(IsoStreamSoak, FullSpeedFastDeviceClock) { Soak({"full speed, +250 ppm", false, 250}); }
TEST(IsoStreamSoak, FullSpeedSlowDeviceClock) { Soak({"full speed, -250 ppm", false, -250}); }

TEST(IsoStream, WanderStepAndJitterStayInsideTheFifo) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  SimUsb::ClockProfile profile;
  profile.ppm = 100;
  profile.wanderPpm = 300;
  profile.wanderPeriodS = 4;
  profile.stepPpm = -400;
  profile.stepAt = 3 * Sim::kSecond;
  profile.jitterPpm = 200;
  rig.device->Streaming().SetClockProfile(profile);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  // Six seconds cover one and a half wander periods and leave three seconds on each side of the
  // step, so the FIFO has to settle again after the jump.
  Step(6 * Sim::kSecond, Sim::kMillisecond);
  SimUsb::OutStats out = rig.device->Streaming().Out();
  EXPECT_EQ(out.underruns, 0u);
  EXPECT_EQ(out.overruns, 0u);
  EXPECT_GE(out.fillMin, int64_t(out.nominalFill) - 44);
  EXPECT_LE(out.fillMax, int64_t(out.nominalFill) + 44);
  EXPECT_EQ(rig.seen.gaps, 0u);
  EXPECT_EQ(rig.seen.stops, 0);
}

TEST(IsoStream, OutputComesBackBitExactThroughTheDeviceLoopback) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  SimUsb::ClockProfile profile;
  profile.ppm = -120;
  rig.device->Streaming().SetClockProfile(profile);
  rig.device->Streaming().SetLoopback(true, 48);
  // Keeping the input lets the test compare single samples afterwards, which the counters in
  // rig.seen alone could not do.
  rig.keepInput = true;
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(500 * Sim::kMillisecond, 100 * Sim::kMillisecond);
  EXPECT_EQ(rig.seen.stops, 0);
  const std::vector<uint32_t>& in = rig.keptInput;
  const size_t frames = in.size() / rig.inChannels;
  size_t f = 0;
  while (f < frames && in[f * rig.inChannels] == 0) ++f;  // silence until the loop fills
  // The sound has to begin in the first half of the capture; a loop that stayed silent would
  // otherwise leave nothing to compare.
  ASSERT_LT(f, frames / 2);
  const uint32_t first = SimUsb::StreamingSide::DecodeCounter(in[f * rig.inChannels]);
  uint64_t wrong = 0;
  for (size_t k = f; k < frames; ++k) {
    for (uint32_t c = 0; c < rig.inChannels; ++c) {
      const uint32_t v = in[k * rig.inChannels + c];
      // The four looped channels carry what the core wrote, in order; the
      // others the device's own input signal.
      if (c < rig.outChannels) {
        // The expected counter is worked out from the first audible frame and not from the
        // previous one. One lost or repeated frame therefore makes each later looped sample wrong
        // too, instead of counting once.
        wrong += v != SimUsb::StreamingSide::Encode(c, first + (k - f)) ? 1 : 0;
      } else {
        wrong += SimUsb::StreamingSide::DecodeChannel(v) != c ? 1 : 0;
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Half a second holds about 22050 frames, so some 2000 of them, about 46 ms, may pass before the
  // loop delivers sound.
  EXPECT_GT(frames - f, 20000u);
}

TEST(IsoStream, WithoutAnInputPipeTheOutputIsTheClockSource) {
  // Capture left at alternate 0: the OUT data pipe sets the pace, sized from
  // the explicit feedback.
  static const UsbInterfaceTableEntry entries[] = {{0, 0}, {1, 1}, {3, 0}};
  IsoRig rig;
  ASSERT_EQ(rig.Open({3, entries}), STATUS_SUCCESS);
  SimUsb::ClockProfile profile;
  profile.ppm = 250;
  rig.device->Streaming().SetClockProfile(profile);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  ASSERT_NE(rig.engine->ClockSourcePipe(), nullptr);
  EXPECT_EQ(rig.engine->ClockSourcePipe()->endpointAddress, kOut);
  Step(2 * Sim::kSecond, 100 * Sim::kMillisecond);
  EXPECT_EQ(rig.seen.stops, 0);
  EXPECT_EQ(rig.seen.inFrames, 0u);
  // Two seconds hold about 2000 transfers of 1 ms. Ten of them make up the first round, so the
  // bound of 1900 leaves room for the start.
  EXPECT_GT(rig.seen.periods, 1900u);  // every output transfer after the first round
  EXPECT_EQ(rig.InFlight(kOut), 10);
  EXPECT_NEAR(double(rig.engine->FeedbackRate()), rig.device->Streaming().TrueRate(), 2.0);
  SimUsb::OutStats out = rig.device->Streaming().Out();
  EXPECT_EQ(out.underruns, 0u);
  EXPECT_EQ(out.misaligned + out.oversized, 0u);
  EXPECT_GE(out.fillMin, int64_t(out.nominalFill) - 44);
  EXPECT_LE(out.fillMax, int64_t(out.nominalFill) + 44);
  // The first round went out as silence; then the core's frames in order.
  std::vector<uint32_t> played = rig.device->Streaming().ConsumedOut();
  size_t f = 0;
  while (f < played.size() && played[f] == 0) f += 4;
  ASSERT_LT(f, played.size());
  uint64_t breaks = 0;
  // The stride of 4 is the rig's default number of output channels, and only the first channel of
  // each frame is decoded here.
  for (size_t k = f; k + 4 < played.size(); k += 4) {
    breaks += SimUsb::StreamingSide::DecodeCounter(played[k + 4]) !=
                      ((SimUsb::StreamingSide::DecodeCounter(played[k]) + 1) & 0xFFFFFF)
                  ? 1
                  : 0;
  }
  EXPECT_EQ(breaks, 0u);
}

TEST(IsoStream, TheDeviceSettingSetsTheTransfersInFlight) {
  // The setting is given before the start, which is when the number of transfers is fixed for this
  // run. 3 gives 10 transfers, 8 already gives 15, and 20 gives no more than that.
  for (ULONG setting : {3u, 8u, 20u}) {
    IsoRig rig;
    ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
    rig.engine->SetDeviceSetting(setting);
    ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
    const LONG expect = setting >= 8 ? 15 : 10;
    EXPECT_EQ(rig.engine->TransfersInFlight(), ULONG(expect)) << setting;
    Step(50 * Sim::kMillisecond, Sim::kMillisecond);
    EXPECT_EQ(rig.InFlight(kIn), expect) << setting;
    EXPECT_EQ(rig.InFlight(kOut), expect) << setting;
    rig.StopStream();
    EXPECT_EQ(rig.RemoveLocks(), 0);
  }
}

TEST(IsoStream, TheFrameNumberWrapsUnderAStream) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  // The bus starts 256 frames before the 32-bit wrap, so it is crossed about 256 ms into the 600
  // ms run with transfers queued on both sides. A lead has to be taken as a 32-bit difference:
  // frame 3 is 8 ahead of 0xFFFFFFFB, though a plain comparison would call it long past.
  rig.bus->SetFrameNumber(0xFFFFFF00u);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(600 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_LT(rig.bus->CurrentFrame(), 0x1000u);  // it wrapped
  EXPECT_EQ(rig.seen.stops, 0);
  EXPECT_EQ(rig.seen.gaps, 0u);
  EXPECT_EQ(rig.device->Streaming().Out().underruns, 0u);
  EXPECT_EQ(rig.InFlight(kIn), 10);
  EXPECT_GE(rig.engine->MinLead(), 2);
}

TEST(IsoStream, StartWithoutAFeedbackPipeOrInterfaceIsRefused) {
  IsoRig rig;
  // Nothing opened: no interface, no pipes.
  EXPECT_EQ(rig.StartStream(), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(rig.engine->Streaming());
}

// ---------------------------------------------------------------------------
// Descriptors of a device that streams otherwise than this one's

struct StreamDescriptorCase {
  const char* name;
  void (*apply)(DescriptorEdit::Bytes&);
};

const StreamDescriptorCase kStreamDescriptors[] = {
    // Legal at high speed: a 1-packet transfer would not fill the 8
    // microframes of a frame, and the bus refuses it.
    {"FeedbackEveryMicroframe",
     [](DescriptorEdit::Bytes& c) { c[DescriptorEdit::EndpointOf(c, kFeedback) + 6] = 1; }},
    {"FeedbackEveryOtherMicroframe",
     [](DescriptorEdit::Bytes& c) { c[DescriptorEdit::EndpointOf(c, kFeedback) + 6] = 2; }},
    // A second feedback endpoint in the capture alternate: one feedback
    // pipe runs, the other stays idle and is never driven as data.
    {"SecondFeedbackEndpoint",
     [](DescriptorEdit::Bytes& c) {
       const size_t i = DescriptorEdit::Find(c, USB_INTERFACE_DESCRIPTOR_TYPE, -1, 2, 1);
       // Byte 4 of the interface descriptor is its endpoint count. It has to grow with the
       // inserted endpoint, or the descriptor would announce one endpoint fewer than it holds.
       c[i + 4] = static_cast<uint8_t>(c[i + 4] + 1);
       DescriptorEdit::Insert(c, DescriptorEdit::EndpointOf(c, kIn), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x85, 0x11, 4, 0, 4});
     }},
};

class IsoStreamDescriptorTest : public ::testing::TestWithParam<StreamDescriptorCase> {};

TEST_P(IsoStreamDescriptorTest, StreamsWithOneFeedbackPipeInStepWithTheBus) {
  IsoRig rig;
  DescriptorEdit::Bytes c = rig.device->ConfigurationDescriptor();
  GetParam().apply(c);
  // The edited descriptor must be in place before Open, which is where the driver side reads the
  // device's configuration.
  rig.device->SetConfigurationDescriptor(c);
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(100 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.InFlight(kFeedback), 2);
  EXPECT_EQ(rig.InFlight(0x85), 0);
  EXPECT_TRUE(rig.engine->FeedbackValid());
  EXPECT_EQ(rig.engine->BadFeedbackCount(), 0u);
  EXPECT_EQ(rig.InFlight(kIn), 10);
  EXPECT_EQ(rig.InFlight(kOut), 10);
  EXPECT_EQ(rig.seen.stops, 0);
  EXPECT_EQ(rig.seen.gaps, 0u);
  rig.StopStream();
  EXPECT_EQ(rig.InFlight(kFeedback), 0);
}

INSTANTIATE_TEST_SUITE_P(Devices, IsoStreamDescriptorTest, ::testing::ValuesIn(kStreamDescriptors),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Feedback faults

TEST(IsoFeedback, ASilentFeedbackEndpointRestartsTheStreamTwelveTimesInARow) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.device->Streaming().SetFeedbackFault(SimUsb::FeedbackFault::Silent);
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(2 * Sim::kSecond, Sim::kMillisecond);
  EXPECT_EQ(rig.seen.stops, int(kIsoMaxRestarts));
  EXPECT_EQ(rig.seen.restarts, int(kIsoMaxRestarts));
  // The count goes one past the limit: the last loss is counted but no longer stops the stream,
  // which then runs on without valid feedback.
  EXPECT_EQ(rig.engine->RestartCount(), kIsoMaxRestarts + 1);
  EXPECT_FALSE(rig.engine->FeedbackValid());
  // The stream runs on at the last rate it had.
  EXPECT_TRUE(rig.engine->Streaming());
  EXPECT_EQ(rig.engine->FeedbackRate(), 44100u);
  uint64_t periods = rig.seen.periods;
  Step(100 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_GT(rig.seen.periods, periods + 90);

  // A good value clears the count: the next loss restarts again.
  rig.device->Streaming().SetFeedbackFault(SimUsb::FeedbackFault::None);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_TRUE(rig.engine->FeedbackValid());
  EXPECT_EQ(rig.engine->RestartCount(), 0u);
  rig.device->Streaming().SetFeedbackFault(SimUsb::FeedbackFault::ZeroLength);
  Step(2 * Sim::kSecond, Sim::kMillisecond);
  // The stops add up over the whole test: the first fault gave kIsoMaxRestarts of them, and the
  // second gives as many again because the good values in between reset the count.
  EXPECT_EQ(rig.seen.stops, 2 * int(kIsoMaxRestarts));
  EXPECT_EQ(rig.engine->RestartCount(), kIsoMaxRestarts + 1);
}

TEST(IsoFeedback, OneBadValueIsIgnored) {
  for (SimUsb::FeedbackFault fault : {SimUsb::FeedbackFault::OutOfRange, SimUsb::FeedbackFault::ZeroLength}) {
    IsoRig rig;
    ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
    SimUsb::ClockProfile profile;
    // A clock off by 250 ppm puts the rate near 44111, so an engine that fell back to the nominal
    // 44100 on a bad value would be noticed.
    profile.ppm = 250;
    rig.device->Streaming().SetClockProfile(profile);
    ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
    Step(200 * Sim::kMillisecond, Sim::kMillisecond);
    const ULONG before = rig.engine->FeedbackRate();
    const uint64_t packets = rig.device->Streaming().In().feedbackPackets;
    rig.device->Streaming().SetFeedbackFault(fault, 1);
    for (int ms = 0; ms < 5; ++ms) {
      Step(Sim::kMillisecond, Sim::kMillisecond);
      EXPECT_EQ(rig.engine->FeedbackRate(), before);
    }
    // Feedback packets kept coming during the five steps, so the unchanged rate above is not just
    // the result of nothing having been received.
    EXPECT_GE(rig.device->Streaming().In().feedbackPackets, packets + 4);
    Step(100 * Sim::kMillisecond, Sim::kMillisecond);
    EXPECT_EQ(rig.seen.stops, 0);
    EXPECT_EQ(rig.engine->BadFeedbackCount(), 0u);
    EXPECT_NEAR(double(rig.engine->FeedbackRate()), rig.device->Streaming().TrueRate(), 2.0);
  }
}

TEST(IsoFeedback, AStalledFeedbackEndpointEndsItsTransfersAndDataRunsOn) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  rig.device->HaltEndpoint(kFeedback);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.InFlight(kFeedback), 0);
  EXPECT_EQ(rig.InFlight(kIn), 10);
  EXPECT_EQ(rig.InFlight(kOut), 10);
  EXPECT_EQ(rig.seen.gaps, 0u);
  // The next start clears the stall.
  rig.StopStream();
  // The test does not clear the halt itself, so feedback can only come back if the start resets
  // the endpoint.
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.InFlight(kFeedback), 2);
  EXPECT_TRUE(rig.engine->FeedbackValid());
}

// A feedback transfer the bus refuses is not sent again: it would only be
// refused again (inline, from inside its own completion). The other slot
// keeps the feedback coming.
TEST(IsoFeedback, ARefusedFeedbackTransferEndsItsSlot) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  rig.bus->FailTransfers(kFeedback, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, 1);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.InFlight(kFeedback), 1);
  EXPECT_TRUE(rig.engine->FeedbackValid());
  EXPECT_EQ(rig.InFlight(kIn), 10);
  EXPECT_EQ(rig.seen.stops, 0);
}

// ---------------------------------------------------------------------------
// Timing, errors and removal

TEST(IsoStream, LateCompletionsStopTheStream) {
  struct Case {
    Sim::Nanos delay;
    bool stops;
  };
  // Ten 1 ms transfers in flight: a completion that comes 8 ms or more after
  // its frame would resubmit less than 2 frames ahead of the bus.
  for (Case c : {Case{6 * Sim::kMillisecond, false}, Case{9 * Sim::kMillisecond, true}}) {
    IsoRig rig;
    ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
    rig.restartOnStop = false;
    ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
    Step(50 * Sim::kMillisecond, Sim::kMillisecond);
    rig.bus->SetCompletionDelay(c.delay);
    Step(100 * Sim::kMillisecond, Sim::kMillisecond);
    EXPECT_EQ(rig.seen.stops > 0, c.stops) << c.delay;
    if (c.stops) {
      // Several slots come late at this delay, yet the stop is reported a single time.
      EXPECT_EQ(rig.seen.stops, 1);  // once per start
      EXPECT_LT(rig.engine->MinLead(), 2);
      // Slots that came too late were not resubmitted.
      EXPECT_LT(rig.InFlight(kIn), 10);
    } else {
      EXPECT_EQ(rig.InFlight(kIn), 10);
      EXPECT_EQ(rig.seen.gaps, 0u);
    }
    rig.StopStream();
    EXPECT_EQ(rig.InFlight(kIn) + rig.InFlight(kOut) + rig.InFlight(kFeedback), 0);
    EXPECT_EQ(rig.RemoveLocks(), 0);
  }
}

TEST(IsoStream, ACompletionStallIsCaughtUp) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(100 * Sim::kMillisecond, Sim::kMillisecond);
  // Completions held back for 5 ms arrive together, and with ten transfers queued the bus still
  // has about five to work on. The slots can be resubmitted in time and none is lost.
  rig.bus->StallCompletions(5 * Sim::kMillisecond);
  Step(100 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.seen.stops, 0);
  EXPECT_EQ(rig.seen.gaps, 0u);
  EXPECT_EQ(rig.InFlight(kIn), 10);
  EXPECT_EQ(rig.device->Streaming().Out().underruns, 0u);
}

TEST(IsoStream, FailedPacketsSetTheirErrorBits) {
  struct Case {
    UCHAR endpoint;
    ULONG bit;
  };
  for (Case c : {Case{kIn, kIsoErrorInputPacket}, Case{kOut, kIsoErrorOutputPacket}}) {
    IsoRig rig;
    ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
    rig.restartOnStop = false;
    ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
    Step(50 * Sim::kMillisecond, Sim::kMillisecond);
    EXPECT_EQ(rig.seen.errorBits, 0u);
    rig.device->Streaming().FailPackets(c.endpoint, 3, static_cast<SimUsb::IsoStatus>(USBD_STATUS_ISO_TD_ERROR));
    Step(50 * Sim::kMillisecond, Sim::kMillisecond);
    // The comparison is for equality, so a failed packet in one direction must not set the bit of
    // the other.
    EXPECT_EQ(rig.seen.errorBits, c.bit) << int(c.endpoint);
    EXPECT_EQ(rig.seen.stops, 0);
    EXPECT_EQ(rig.InFlight(kIn), 10);
    if (c.endpoint == kIn) {
      // The lost packets came as silence of the nominal size; the counter
      // jumps over them once.
      EXPECT_GE(rig.seen.silentFrames, 15u);
      EXPECT_LE(rig.seen.silentFrames, 18u);
    }
  }
}

TEST(IsoStream, AFailedTransferIsResubmitted) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  // The status decides what becomes of the slot. After STATUS_INTERNAL_ERROR the transfer is sent
  // again and ten stay in flight; STATUS_UNSUCCESSFUL further down ends its slot for this run and
  // leaves nine.
  rig.bus->FailTransfers(kOut, STATUS_INTERNAL_ERROR, USBD_STATUS_ISOCH_REQUEST_FAILED, 1);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.InFlight(kOut), 10);
  EXPECT_EQ(rig.seen.stops, 0);
  // A stop status ends the slot.
  rig.bus->FailTransfers(kIn, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED, 1);
  Step(50 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.InFlight(kIn), 9);
}

TEST(IsoStream, UnplugEndsEverySlot) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.restartOnStop = false;
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(100 * Sim::kMillisecond, Sim::kMillisecond);
  // Shows that a running stream holds remove locks, which gives the zero at the end of the test
  // its meaning.
  ASSERT_GT(rig.RemoveLocks(), 0);
  rig.bus->Unplug();
  KrKernel::WaitIdle();
  EXPECT_EQ(rig.InFlight(kIn), 0);
  EXPECT_EQ(rig.InFlight(kOut), 0);
  EXPECT_EQ(rig.InFlight(kFeedback), 0);
  for (ULONG i = 0; i < rig.transport->PipeCount(); ++i) {
    UsbPipe* pipe = rig.transport->Pipe(i);
    // KeReadStateEvent returns nonzero for a signalled event. A pipe whose idle event stayed clear
    // would keep a stop waiting, while here the stop finds nothing left to wait for and returns
    // within 2 ms.
    EXPECT_NE(KeReadStateEvent(&pipe->idleEvent), 0) << int(pipe->endpointAddress);
  }
  EXPECT_LT(rig.StopStream(), 2 * Sim::kMillisecond);
  EXPECT_EQ(rig.RemoveLocks(), 0);
}

TEST(IsoStream, OutputThatCannotBeAllocatedRestartsTheStream) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  rig.restartOnStop = false;
  // Two feedback and ten input transfers at the start; the first output
  // transfer is the next one.
  KrKernel::FailNthAllocation(kIsoFeedbackTransfers + 10 + 1, KrKernel::TagFromText("TrOb"));
  ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
  Step(30 * Sim::kMillisecond, Sim::kMillisecond);
  EXPECT_EQ(rig.seen.stops, 1);
  EXPECT_NE(rig.seen.errorBits & kIsoErrorOutputPacket, 0u);
  rig.StopStream();
  EXPECT_EQ(rig.RemoveLocks(), 0);
}

TEST(IsoStream, StartFailsCleanlyWithoutMemory) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  KrKernel::PoolUsage before = KrKernel::PoolUsageTotal();
  // By the order given in the test above, the fifth allocation is the third input transfer. The
  // start then has four finished transfers to undo, and the pool must return to exactly its former
  // usage.
  KrKernel::FailNthAllocation(5, KrKernel::TagFromText("TrOb"));
  EXPECT_EQ(rig.StartStream(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(rig.engine->Streaming());
  EXPECT_EQ(KrKernel::PoolUsageTotal(), before);
  EXPECT_EQ(rig.RemoveLocks(), 0);
  KrKernel::ClearAllocationFailures();
  EXPECT_EQ(rig.StartStream(), STATUS_SUCCESS);
}

TEST(IsoStream, RestartsLeaveNothingBehind) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  // The baseline is taken after Open, whose own memory stays in use between the streams.
  KrKernel::PoolUsage before = KrKernel::PoolUsageTotal();
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(rig.StartStream(), STATUS_SUCCESS);
    Step(20 * Sim::kMillisecond, Sim::kMillisecond);
    rig.StopStream();
  }
  EXPECT_EQ(KrKernel::PoolUsageTotal(), before);
  EXPECT_EQ(rig.RemoveLocks(), 0);
}

// ---------------------------------------------------------------------------
// Rate

TEST(IsoRate, TheRateGoesToTheClockSourceAndTheSelectorGetsZero) {
  for (bool strict : {false, true}) {
    IsoRig rig;
    ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
    rig.device->SetStrictClockSelector(strict);
    // Open sends requests of its own; with the log cleared, the two entries checked below come
    // from SetDeviceRate alone.
    rig.device->ClearSetupLog();
    // STATUS_PENDING counts as success for NT_SUCCESS and differs from STATUS_SUCCESS, so a status
    // that was not written fails both branches below.
    NTSTATUS status = STATUS_PENDING;
    UsbTest::RunDriver([&] { status = rig.engine->SetDeviceRate(44100); });
    std::vector<SimUsb::SetupLogEntry> log = rig.device->SetupLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(SimUsb::SetupPacket::FromBytes(log[0].setup.data()).wIndex, SimUsb::kClockSourceId << 8);
    // 44100 is 0x0000AC44 and is sent with the low byte first. The entity's number stands in the
    // high byte of wIndex, above interface 0.
    EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));
    SimUsb::SetupPacket selector = SimUsb::SetupPacket::FromBytes(log[1].setup.data());
    EXPECT_EQ(selector.bmRequestType, 0x21);
    EXPECT_EQ(selector.bRequest, 0x01);
    EXPECT_EQ(selector.wValue, 0x0100);
    EXPECT_EQ(selector.wIndex, SimUsb::kClockSelectorId << 8);
    EXPECT_EQ(log[1].data, (std::vector<uint8_t>{0}));
    if (strict) {
      // The strict device refuses the selector request. Both requests are still in the log, and
      // the call passes the failure on to its caller.
      EXPECT_FALSE(NT_SUCCESS(status));
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS);
      EXPECT_EQ(rig.engine->SampleRate(), 44100u);
    }
  }
}

TEST(IsoRate, ARateTheDeviceRefusesLeavesTheRate) {
  IsoRig rig;
  ASSERT_EQ(rig.Open(), STATUS_SUCCESS);
  NTSTATUS status = STATUS_SUCCESS;
  UsbTest::RunDriver([&] { status = rig.engine->SetDeviceRate(96000); });
  EXPECT_FALSE(NT_SUCCESS(status));
  // The refused 96000 must not reach the engine's own state: both the sample rate and the rate
  // used for packet sizes stay at 44100.
  EXPECT_EQ(rig.engine->SampleRate(), 44100u);
  EXPECT_EQ(rig.engine->FeedbackRate(), 44100u);
}

}  // namespace
