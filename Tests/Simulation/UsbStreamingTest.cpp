// The simulated controller's streaming side on its own: the device clock and
// its feedback values, the IN signal, and the OUT FIFO's checks, which the
// driver's isochronous tests rely on as their oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "SimStreaming.h"

namespace {

using SimUsb::IsoPacketRequest;
using SimUsb::StreamingSide;

constexpr uint8_t kOut = 0x01, kFeedback = 0x81, kIn = 0x82;

struct Side {
  explicit Side(bool highSpeed, uint32_t outChannels = 4, uint32_t inChannels = 6) : high(highSpeed) {
    s.Configure(highSpeed, outChannels, inChannels, kOut, kIn, kFeedback);
    out = outChannels;
    in = inChannels;
  }
  IsoPacketRequest Packet(uint8_t endpoint, uint32_t microframe, std::vector<uint8_t>& data, uint32_t length,
                          uint16_t maxPacket) {
    IsoPacketRequest p;
    p.endpoint = endpoint;
    p.microframe = microframe;
    p.span = high ? 1 : 8;
    p.data = data.data();
    p.length = length;
    p.maxPacketSize = maxPacket;
    return p;
  }
  // One frame with an IN packet per microframe (high speed) or one per frame.
  uint32_t InFrame(uint64_t frame, std::vector<uint32_t>* samples = nullptr) {
    std::vector<std::vector<uint8_t>> buffers(high ? 8 : 1, std::vector<uint8_t>(2048));
    std::vector<IsoPacketRequest> packets;
    for (uint32_t u = 0; u < (high ? 8u : 1u); ++u) packets.push_back(Packet(kIn, high ? u : 0, buffers[u], 2048, 1024));
    s.RunFrame(frame, packets);
    uint32_t frames = 0;
    for (size_t k = 0; k < packets.size(); ++k) {
      frames += packets[k].actual / (4 * in);
      if (samples != nullptr) {
        const auto* v = reinterpret_cast<const uint32_t*>(buffers[k].data());
        samples->insert(samples->end(), v, v + packets[k].actual / 4);
      }
    }
    return frames;
  }
  bool high;
  uint32_t out, in;
  StreamingSide s;
};

TEST(SimStreaming, TheClockProducesItsRateAndTheSignalCountsOn) {
  for (bool high : {true, false}) {
    Side side(high, high ? 4 : 2, high ? 6 : 2);  // full speed: 2 channels fit a packet
    SimUsb::ClockProfile p;
    p.ppm = 250;
    side.s.SetClockProfile(p);
    std::vector<uint32_t> samples;
    uint64_t frames = 0;
    for (uint64_t f = 0; f < 2000; ++f) frames += side.InFrame(f, &samples);
    EXPECT_NEAR(double(frames), 44100 * 1.00025 * 2, 2.0) << high;
    EXPECT_NEAR(side.s.TrueRate(), 44111.025, 1e-6);
    ASSERT_EQ(samples.size(), frames * side.in);
    uint64_t wrong = 0;
    for (uint64_t n = 0; n < frames; ++n) {
      for (uint32_t c = 0; c < side.in; ++c) wrong += samples[n * side.in + c] != StreamingSide::Encode(c, n) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << high;
    EXPECT_EQ(StreamingSide::DecodeChannel(StreamingSide::Encode(5, 0x1234567)), 5u);
    EXPECT_EQ(StreamingSide::DecodeCounter(StreamingSide::Encode(5, 0x1234567)), 0x234567u);
  }
}

TEST(SimStreaming, FeedbackValuesFollowTheClockInEachLayout) {
  struct Case {
    bool high;
    bool sixteen;
    uint32_t bytes;
    double perUnit;  // frames per microframe or frame
    double scale;
  };
  for (Case c : {Case{true, false, 4, 8000, 65536}, Case{false, false, 3, 1000, 16384},
                 Case{false, true, 4, 1000, 65536}}) {
    Side side(c.high);
    side.s.SetFullSpeedFeedback16(c.sixteen);
    SimUsb::ClockProfile p;
    p.ppm = -500;
    side.s.SetClockProfile(p);
    std::vector<uint8_t> data(8, 0xEE);
    std::vector<IsoPacketRequest> packets{side.Packet(kFeedback, 0, data, 8, uint16_t(c.bytes))};
    side.s.RunFrame(0, packets);
    ASSERT_EQ(packets[0].actual, c.bytes);
    uint32_t v = 0;
    for (uint32_t i = 0; i < c.bytes; ++i) v |= uint32_t(data[i]) << (8 * i);
    EXPECT_EQ(v, uint32_t(std::llround(44100 * (1 - 500e-6) / c.perUnit * c.scale)));
    EXPECT_EQ(data[c.bytes], 0xEE);  // nothing past the value
  }
}

TEST(SimStreaming, FeedbackFaultsAndPacketFailures) {
  Side side(true);
  std::vector<uint8_t> data(8);
  auto run = [&](uint64_t frame) {
    std::vector<IsoPacketRequest> packets{side.Packet(kFeedback, 0, data, 8, 4)};
    side.s.RunFrame(frame, packets);
    return packets[0];
  };
  side.s.SetFeedbackFault(SimUsb::FeedbackFault::ZeroLength, 1);
  EXPECT_EQ(run(0).actual, 0u);
  EXPECT_EQ(run(1).actual, 4u);  // the fault was for one packet
  side.s.SetFeedbackFault(SimUsb::FeedbackFault::Silent);
  EXPECT_NE(run(2).status, 0);
  EXPECT_NE(run(3).status, 0);
  side.s.SetFeedbackFault(SimUsb::FeedbackFault::OutOfRange, 1);
  EXPECT_EQ(run(4).actual, 4u);
  uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
  EXPECT_EQ(v >> 16, 11u);  // twice 5.5
  side.s.FailPackets(kIn, 2, int32_t(0xC0030000));
  std::vector<uint8_t> buffer(1024);
  std::vector<IsoPacketRequest> in{side.Packet(kIn, 0, buffer, 1024, 1024), side.Packet(kIn, 1, buffer, 1024, 1024),
                                   side.Packet(kIn, 2, buffer, 1024, 1024)};
  side.s.RunFrame(5, in);
  EXPECT_NE(in[0].status, 0);
  EXPECT_NE(in[1].status, 0);
  EXPECT_EQ(in[2].status, 0);
  EXPECT_GT(in[2].actual, 0u);
}

TEST(SimStreaming, TheOutFifoChecksEveryPacketAndRecordsItsFill) {
  Side side(true);
  const uint32_t frameBytes = 16;
  std::vector<uint8_t> data(1024, 0);
  auto send = [&](uint64_t frame, std::vector<uint32_t> lengths) {
    std::vector<IsoPacketRequest> packets;
    for (uint32_t u = 0; u < lengths.size(); ++u) packets.push_back(side.Packet(kOut, u, data, lengths[u], 112));
    side.s.RunFrame(frame, packets);
  };
  // For the nominal fill (88 frames of the clock) after the first frame came
  // in nothing plays.
  send(0, {6 * frameBytes, 6 * frameBytes, 6 * frameBytes, 6 * frameBytes, 6 * frameBytes, 6 * frameBytes,
           6 * frameBytes, 6 * frameBytes});
  EXPECT_FALSE(side.s.Out().playing);
  send(1, {6 * frameBytes, 6 * frameBytes, 6 * frameBytes, 6 * frameBytes, 6 * frameBytes, 6 * frameBytes,
           6 * frameBytes, 6 * frameBytes});
  EXPECT_FALSE(side.s.Out().playing);  // 88.2 frames of the clock: the 88th frame's time has just come
  EXPECT_EQ(side.s.Out().framesConsumed, 0u);
  send(2, {});
  SimUsb::OutStats s = side.s.Out();
  EXPECT_TRUE(s.playing);
  // Playing began at the 88th frame of the clock: what the clock passed since.
  EXPECT_EQ(s.framesConsumed, uint64_t(44100 * 3 / 1000) - 88);
  EXPECT_EQ(s.nominalFill, 88u);
  EXPECT_EQ(s.framesReceived, 96u);
  EXPECT_EQ(s.misaligned, 0u);
  // A packet of a frame and a half, one above wMaxPacketSize.
  send(3, {frameBytes + 8, 128});
  s = side.s.Out();
  EXPECT_EQ(s.misaligned, 1u);
  EXPECT_EQ(s.oversized, 1u);
  // Nothing more comes: the FIFO runs dry.
  for (uint64_t f = 4; f < 30; ++f) send(f, {});
  s = side.s.Out();
  EXPECT_GE(s.underruns, 1u);
  EXPECT_FALSE(s.playing);
  EXPECT_GE(s.fillMin, 0);
  // A flood beyond four times the nominal fill overruns.
  for (uint64_t f = 30; f < 100; ++f) send(f, std::vector<uint32_t>(8, 7 * frameBytes));
  EXPECT_GE(side.s.Out().overruns, 1u);
}

TEST(SimStreaming, LoopbackReturnsWhatWasPlayedAfterTheDelay) {
  Side side(false, 2, 2);
  side.s.SetLoopback(true, 10);
  side.s.SetNominalFill(88);
  std::vector<uint8_t> out(46 * 8);
  std::vector<uint32_t> looped;
  uint32_t counter = 0;
  for (uint64_t f = 0; f < 40; ++f) {
    const uint32_t frames = f % 10 == 9 ? 45 : 44;  // 44.1 kHz
    for (uint32_t k = 0; k < frames; ++k) {
      for (uint32_t c = 0; c < 2; ++c) {
        uint32_t v = StreamingSide::Encode(c, counter);
        std::memcpy(&out[(k * 2 + c) * 4], &v, 4);
      }
      ++counter;
    }
    std::vector<uint8_t> in(1024);
    std::vector<IsoPacketRequest> packets{side.Packet(kIn, 0, in, 1024, 1023),
                                          side.Packet(kOut, 0, out, frames * 8, 368)};
    side.s.RunFrame(f, packets);
    const auto* v = reinterpret_cast<const uint32_t*>(in.data());
    looped.insert(looped.end(), v, v + packets[0].actual / 4);
  }
  // Silence while the FIFO filled and for the delay, then the stream in order.
  size_t first = 0;
  while (first < looped.size() && looped[first] == 0) first += 2;
  ASSERT_LT(first, looped.size());
  EXPECT_EQ(looped[first], StreamingSide::Encode(0, 0));
  uint64_t wrong = 0;
  for (size_t k = first; k + 1 < looped.size(); k += 2) {
    uint32_t n = uint32_t((k - first) / 2);
    wrong += looped[k] != StreamingSide::Encode(0, n) || looped[k + 1] != StreamingSide::Encode(1, n) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(side.s.Out().underruns, 0u);
}

// The loop from the outputs back to the inputs holds exactly its stages: the
// output converter (the device's output figure less the FIFO's nominal fill),
// the loop line and the input converter. Within every run of the stream, OUT
// frame m comes back on the IN frame the device's clock reaches the input and
// output figures and the line's delay after m's own place in the stream;
// stops of the bus (frames without packets, or no frames at all) and starts
// change nothing of that, and the line never holds more than its delay.
TEST(SimStreaming, TheLoopHoldsItsStagesOverStopsAndStarts) {
  uint32_t inFigure = 0, outFigure = 0;
  StreamingSide::ConverterLatency(44100, &inFigure, &outFigure);
  for (uint32_t configured : {0u, 100u}) {
    SCOPED_TRACE(configured);
    Side side(true);
    side.s.SetLoopback(true, configured);
    const SimUsb::LoopStats loop = side.s.Loop();
    if (configured) {
      EXPECT_EQ(loop.lineDelay, configured);
    }
    EXPECT_EQ(loop.outConverterDelay + side.s.Out().nominalFill, outFigure);
    EXPECT_EQ(loop.inConverterDelay, inFigure);
    uint64_t frame = 0, microframe = 0;
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(run);
      // OUT packets of the clock's own sizes (5.5125 frames a microframe),
      // counting the run's frames; IN packets in the same microframes.
      uint32_t m = 0;
      long k0 = -1, delay = -1;
      const uint64_t underruns = side.s.Out().underruns;  // the stops before ran the FIFO dry
      size_t wrong = 0, back = 0;
      for (int f = 0; f < 40; ++f, ++frame) {
        std::vector<std::vector<uint8_t>> out(8, std::vector<uint8_t>(64 * 16)), in(8, std::vector<uint8_t>(1024));
        std::vector<IsoPacketRequest> packets;
        for (uint32_t u = 0; u < 8; ++u, ++microframe) {
          const uint32_t n = uint32_t((microframe + 1) * 441 / 80 - microframe * 441 / 80);
          for (uint32_t k = 0; k < n; ++k, ++m) {
            for (uint32_t c = 0; c < 4; ++c) {
              const uint32_t v = StreamingSide::Encode(c, m);
              std::memcpy(&out[u][(k * 4 + c) * 4], &v, 4);
            }
          }
          packets.push_back(side.Packet(kIn, u, in[u], 1024, 1024));
          packets.push_back(side.Packet(kOut, u, out[u], n * 16, 1024));
        }
        side.s.RunFrame(frame, packets);
        for (uint32_t u = 0; u < 8; ++u) {
          const auto* v = reinterpret_cast<const uint32_t*>(in[u].data());
          for (uint32_t k = 0; k < packets[2 * u].actual / 24; ++k) {
            const long counter = long(StreamingSide::DecodeCounter(v[k * 6 + 4]));
            if (k0 < 0) k0 = counter;
            if (v[k * 6] == 0) continue;
            ++back;
            const long d = counter - k0 - long(StreamingSide::DecodeCounter(v[k * 6]));
            if (delay < 0) delay = d;
            wrong += d != delay || StreamingSide::DecodeChannel(v[k * 6]) != 0 ? 1 : 0;
          }
        }
      }
      const SimUsb::LoopStats now = side.s.Loop();
      EXPECT_GT(back, 1000u);
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(delay, long(inFigure + outFigure + now.lineDelay));
      EXPECT_EQ(now.lineFrames, now.lineDelay);
      EXPECT_EQ(now.outConverterFrames, now.outConverterDelay);
      EXPECT_EQ(now.inConverterFrames, now.inConverterDelay);
      EXPECT_EQ(side.s.Out().underruns, underruns);
      // The stream stops: 100 ms of frames without packets (the clock and the
      // FIFO run dry), or, on the second stop, no frames at all.
      for (int f = 0; f < 100; ++f, ++frame) {
        microframe += 8;
        if (run != 1) {
          std::vector<IsoPacketRequest> none;
          side.s.RunFrame(frame, none);
        }
      }
      EXPECT_LE(side.s.Loop().lineFrames, now.lineDelay);
      // The FIFO starts afresh: the next run's OUT frames begin at 0 and its
      // first packet comes with its first IN packet.
      side.s.EndpointReset(kOut);
    }
  }
}

}  // namespace
