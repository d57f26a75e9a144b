// The stream engine driven by the simulated device loop on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "EngineLoop.h"
#include "SimClock.h"
#include "StreamEngine.h"
#include "kr_kernel_sim.h"

namespace {

using Sim::EngineConfiguration;
using Sim::EngineCore;
using Sim::EngineDeviceLoop;

class Listener final : public StreamEngineListener {
 public:
  void OnConfigurationChanged(const StreamConfiguration& c) override {
    ++configurations;
    lastGeneration = c.generation;
  }
  ULONG OnPeriod(ULONG generation, BYTE* const* buffers, ULONG frames, ULONG position, ULONG status) override {
    ++periods;
    lastGeneration = generation;
    lastFrames = frames;
    lastPosition = position;
    statusSeen.push_back(status);
    if (buffers) {
      for (ULONG g = 0; g < 4; ++g) lastBuffers[g] = buffers[g];
    }
    return answer;
  }
  void OnRateChanged(ULONG, ULONG rate) override { rates.push_back(rate); }
  bool IsActive() override { return active; }

  bool active = true;
  ULONG answer = 7;
  int configurations = 0, periods = 0;
  ULONG lastGeneration = 0, lastFrames = 0, lastPosition = 0;
  BYTE* lastBuffers[4] = {};
  std::vector<ULONG> statusSeen;
  std::vector<ULONG> rates;
};

// Writes one client's audio at positions it keeps itself, in absolute frames
// (the engine sees them modulo the ring capacity), and remembers what it
// wrote at each frame in canonical 32-bit form.
struct Client {
  ULONG format;
  ULONG channelCount;  // 0: one mono buffer per channel from first on
  ULONG first;
  ULONG channels;      // channels written
  ULONGLONG position = 0;
  int seed;

  int32_t Canonical(ULONGLONG frame, ULONG ch) const {
    // Distinct, sign-varying values, representable in the client's format.
    uint32_t v = uint32_t((frame * 2654435761u) ^ (ch * 40503u) ^ uint32_t(seed * 977)) & 0xFFFFFF00u;
    if (BytesPerSample(format) == 2) v &= 0xFFFF0000u;
    return int32_t(v);
  }
  static void Store(ULONG format, BYTE* p, int32_t c) {
    uint32_t u = uint32_t(c);
    switch (format) {
      case kFormatInt16LE: p[0] = BYTE(u >> 16); p[1] = BYTE(u >> 24); break;
      case kFormatInt24BE: p[0] = BYTE(u >> 24); p[1] = BYTE(u >> 16); p[2] = BYTE(u >> 8); break;
      case kFormatInt32LE: std::memcpy(p, &u, 4); break;
      default: FAIL() << "format not used here";
    }
  }
  LONG Write(StreamEngine& engine, ULONG generation, ULONG frames, std::map<ULONGLONG, std::vector<int32_t>>* expected) {
    ULONG width = BytesPerSample(format);
    std::vector<std::vector<BYTE>> storage(channelCount ? 1 : channels);
    for (auto& s : storage) s.resize(size_t(frames) * width * (channelCount ? channelCount : 1));
    for (ULONG f = 0; f < frames; ++f) {
      for (ULONG c = 0; c < channels; ++c) {
        BYTE* p = channelCount ? &storage[0][(f * channelCount + c) * width] : &storage[c][f * width];
        Store(format, p, Canonical(position + f, c));
      }
    }
    std::vector<const BYTE*> sources;
    for (auto& s : storage) sources.push_back(s.data());
    ULONG pos = ULONG(position % engine.Capacity());
    LONG r = engine.WriteRender(generation, &pos, sources.data(), frames, format, channelCount, first);
    if (r == kStreamOk) {
      for (ULONG f = 0; f < frames; ++f) {
        auto& slot = (*expected)[position + f];
        slot.resize(4, 0);
        for (ULONG c = 0; c < channels; ++c) slot[first + c] = int32_t(uint32_t(slot[first + c]) + uint32_t(Canonical(position + f, c)));
      }
      position += frames;
    }
    return r;
  }
};

class StreamEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Sim::Clock::Instance().Reset();
    generalBefore = KrKernel::PoolUsageOfTag(kTagGeneral);
    config = EngineConfiguration::Default(0);
    engine.SetCore(&core);
    engine.SetListener(&listener);
    ASSERT_EQ(engine.ApplyConfiguration(config.Record(), 3), kStreamOk);
  }
  void TearDown() override {
    loop.Stop();
    engine.Shutdown();
    KrKernel::ClearAllocationFailures();
    // Nothing of the engine outlives its shutdown.
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagEngineRing).blocks, 0u);
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagGeneral), generalBefore);
    EXPECT_EQ(KrKernel::ContiguousUsage().blocks, 0u);
  }

  // Collects the device's output frames (absolute frame -> 4 channels) of a
  // 4-channel 32-bit render ring.
  void CollectOutput() {
    loop.SetOutputSink([this](ULONG block, ULONG, const BYTE* bytes, ULONG count) {
      ASSERT_EQ(block, 0u);
      for (ULONG f = 0; f < count / 16; ++f) {
        std::vector<int32_t> v(4);
        std::memcpy(v.data(), bytes + f * 16, 16);
        output[deviceFrame + f] = v;
      }
      deviceFrame += count / 16;
    });
  }

  KrKernel::PoolUsage generalBefore;
  EngineConfiguration config;
  EngineCore core;
  Listener listener;
  StreamEngine engine;
  EngineDeviceLoop loop{engine};
  std::map<ULONGLONG, std::vector<int32_t>> output;
  ULONGLONG deviceFrame = 0;
};

TEST_F(StreamEngineTest, RingsAreSizedFromBufferAndExtraBuffering) {
  EXPECT_EQ(engine.Capacity(), 3u * 512 + 44100 * 3 / 1000);
  EXPECT_EQ(engine.MixRing().Capacity(), engine.Capacity());
  EXPECT_EQ(engine.RenderRing().Guard(), 399u);
  EXPECT_EQ(engine.CurrentRate(), 44100u);
  EXPECT_EQ(core.applied, 1);
  EXPECT_EQ(listener.configurations, 1);
  EXPECT_EQ(listener.rates, std::vector<ULONG>{44100});
  // Diagonal client rows, silent monitor rows (4 clients + 6 inputs).
  EXPECT_EQ(engine.GetGain(0, 0), kGainUnity);
  EXPECT_EQ(engine.GetGain(3, 3), kGainUnity);
  EXPECT_EQ(engine.GetGain(4, 0), 0u);
  EXPECT_EQ(KrKernel::ContiguousUsage().blocks, 1u);
}

// Two clients in different formats at their own positions: the device
// receives their exact sum, and what it consumed is silence afterwards.
TEST_F(StreamEngineTest, TwoClientsSumOnTheDeviceSide) {
  for (bool forceCopy : {false, true}) {
    SCOPED_TRACE(forceCopy ? "bounce copies" : "ring addresses");
    output.clear();
    deviceFrame = 0;
    ASSERT_EQ(engine.ApplyConfiguration(config.Record(), 3), kStreamOk);
    loop.Resynchronize();
    loop.SetForceCopy(forceCopy);
    Client a{kFormatInt16LE, 2, 0, 2, 0, 1};
    Client b{kFormatInt24BE, 0, 1, 3, 0, 2};
    std::map<ULONGLONG, std::vector<int32_t>> expected;
    ULONGLONG consumed0 = loop.FramesConsumed();
    a.position = consumed0 + 60;
    b.position = consumed0 + 90;
    CollectOutput();
    deviceFrame = consumed0;
    int writes = 0;
    loop.SetAfterPeriod([&](ULONG) {
      ULONGLONG device = loop.FramesConsumed();
      for (Client* c : {&a, &b}) {
        while (c->position + 44 <= device + 300) {
          ASSERT_EQ(c->Write(engine, 0, 44, &expected), kStreamOk);
          ++writes;
          // Right after a write the consumed region behind the device reads
          // as silence in both rings.
          ULONG behind = ULONG((device + engine.Capacity() - 1) % engine.Capacity());
          int32_t v[4];
          std::memcpy(v, engine.RenderRing().BlockData(0) + behind * 16, 16);
          ASSERT_EQ(v[0] | v[1] | v[2] | v[3], 0);
          int32_t m[4];
          std::memcpy(m, engine.MixRing().BlockData(0) + behind * 16, 16);
          ASSERT_EQ(m[0] | m[1] | m[2] | m[3], 0);
        }
      }
    });
    engine.PrepareStart();
    loop.Start();
    Sim::Clock::Instance().Advance(200 * Sim::kMillisecond);
    loop.Stop();
    loop.SetAfterPeriod(nullptr);
    EXPECT_GT(writes, 300);
    size_t compared = 0;
    for (auto& [frame, want] : expected) {
      auto it = output.find(frame);
      if (it == output.end()) continue;  // not yet sent
      ASSERT_EQ(it->second, want) << "frame " << frame;
      ++compared;
    }
    EXPECT_GT(compared, 7000u);
    // Before the clients' first frame the device got silence.
    for (ULONGLONG f = consumed0; f < consumed0 + 60; ++f) {
      ASSERT_EQ(output[f], std::vector<int32_t>(4, 0)) << f;
    }
    EXPECT_EQ(engine.OutputBounceCount(), 0u);
  }
}

// More write layouts than the engine keeps plans for, written in turn (each
// write may find its plan replaced), before and after a reconfiguration:
// the device still receives the exact sum of every client.
TEST_F(StreamEngineTest, ClientsOfManyLayoutsSumOnTheDeviceSide) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    output.clear();
    ASSERT_EQ(engine.ApplyConfiguration(config.Record(), 3), kStreamOk);
    loop.Resynchronize();
    std::vector<Client> clients = {
        {kFormatInt16LE, 1, 0, 1, 0, 1}, {kFormatInt16LE, 1, 1, 1, 0, 2}, {kFormatInt16LE, 2, 2, 2, 0, 3},
        {kFormatInt24BE, 1, 3, 1, 0, 4}, {kFormatInt24BE, 0, 2, 2, 0, 5}, {kFormatInt32LE, 1, 0, 1, 0, 6},
        {kFormatInt32LE, 2, 1, 2, 0, 7}, {kFormatInt32LE, 0, 3, 1, 0, 8}, {kFormatInt16LE, 0, 0, 4, 0, 9},
        {kFormatInt24BE, 3, 1, 3, 0, 10}, {kFormatInt32LE, 4, 0, 4, 0, 11}};
    std::map<ULONGLONG, std::vector<int32_t>> expected;
    const ULONGLONG consumed0 = loop.FramesConsumed();
    for (Client& c : clients) c.position = consumed0 + 60;
    CollectOutput();
    deviceFrame = consumed0;
    loop.SetAfterPeriod([&](ULONG) {
      for (Client& c : clients) {
        while (c.position + 44 <= loop.FramesConsumed() + 300) ASSERT_EQ(c.Write(engine, listener.lastGeneration, 44, &expected), kStreamOk);
      }
    });
    engine.PrepareStart();
    loop.Start();
    Sim::Clock::Instance().Advance(100 * Sim::kMillisecond);
    loop.Stop();
    loop.SetAfterPeriod(nullptr);
    size_t compared = 0;
    for (auto& [frame, want] : expected) {
      auto it = output.find(frame);
      if (it == output.end()) continue;  // not yet sent
      ASSERT_EQ(it->second, want) << "frame " << frame;
      ++compared;
    }
    EXPECT_GT(compared, 3000u);
  }
}

TEST_F(StreamEngineTest, LateEarlyStaleAndBadArguments) {
  const ULONG capacity = engine.Capacity();
  // The device has consumed 1000 frames: the read index is there.
  for (int i = 0; i < 10; ++i) engine.RunPeriod(0, nullptr, 100, 0, 100, 0);
  const ULONG read = engine.RenderRing().ReadIndex();
  ASSERT_EQ(read, 1000u);
  std::vector<int32_t> samples(4 * 64, 0x1000);
  const BYTE* src[] = {reinterpret_cast<const BYTE*>(samples.data())};
  struct Case {
    const char* what;
    ULONG generation;
    ULONG position;
    ULONG frames;
    ULONG format;
    ULONG channels;
    ULONG first;
    LONG result;
    ULONG positionAfter;
  } cases[] = {
      {"100 frames behind the read index: late", 0, read - 100, 64, kFormatInt32LE, 4, 0, kStreamLate, read - 36},
      {"late at the wrap", 0, read - 1, 64, kFormatInt32LE, 4, 0, kStreamLate, read + 63},
      {"too far ahead: early", 0, (read + 1150) % capacity, 64, kFormatInt32LE, 4, 0, kStreamEarly,
       (read + 1150) % capacity},
      {"just inside", 0, (read + 1090) % capacity, 64, kFormatInt32LE, 4, 0, kStreamOk, (read + 1154) % capacity},
      {"stale generation", 5, read + 10, 64, kFormatInt32LE, 4, 0, kStreamStale, read + 10},
      {"position beyond capacity", 0, capacity, 64, kFormatInt32LE, 4, 0, kStreamBadArgument, capacity},
      {"no sample format", 0, read + 10, 64, 0x80000004, 4, 0, kStreamBadArgument, read + 10},
      {"more channels than clients", 0, read + 10, 64, kFormatInt32LE, 4, 1, kStreamBadArgument, read + 10},
      {"first channel beyond clients", 0, read + 10, 64, kFormatInt32LE, 1, 4, kStreamBadArgument, read + 10},
  };
  for (const Case& c : cases) {
    ULONG pos = c.position;
    EXPECT_EQ(engine.WriteRender(c.generation, &pos, src, c.frames, c.format, c.channels, c.first), c.result)
        << c.what;
    EXPECT_EQ(pos, c.positionAfter) << c.what;
  }
  ULONG pos = read + 10;
  EXPECT_EQ(engine.WriteRender(0, &pos, nullptr, 4, kFormatInt32LE, 4, 0), kStreamBadArgument);
  EXPECT_EQ(engine.WriteRender(0, nullptr, src, 4, kFormatInt32LE, 4, 0), kStreamBadArgument);
  const BYTE* mono[] = {src[0], src[0], nullptr, src[0]};
  EXPECT_EQ(engine.WriteRender(0, &pos, mono, 4, kFormatInt32LE, 0, 0), kStreamBadArgument);
}

TEST_F(StreamEngineTest, PeriodArithmetic) {
  listener.answer = 9;
  engine.SetStartDelay(15);
  engine.PrepareStart();
  // Not started until 15 ms worth of frames (661) were received.
  ULONG r = 0;
  int periods = 0;
  while (!engine.IsStarted()) {
    r = engine.RunPeriod(0, nullptr, 44, 0, 44, 0);
    ++periods;
    if (!engine.IsStarted()) {
      EXPECT_EQ(r, 1u);
    }
  }
  EXPECT_EQ(periods, 16);  // 16 x 44 = 704 >= 661
  EXPECT_EQ(r, 9u);        // the listener's answer
  ASSERT_EQ(listener.statusSeen.size(), 1u);
  EXPECT_EQ(listener.statusSeen[0], kStatusRestart);
  engine.RunPeriod(0, nullptr, 44, 0x8, 44, 0);
  EXPECT_EQ(listener.statusSeen.back(), 0x8u);  // 0x100 only once
  // Capture position: received - consumed + read index before + offset + 46.
  ULONG read = engine.RenderRing().ReadIndex();
  engine.RunPeriod(0, nullptr, 50, 0, 44, 3);
  EXPECT_EQ(engine.CapturePosition(), (6 + read + 3 + 46) % engine.Capacity());
  EXPECT_EQ(listener.lastPosition, engine.CapturePosition());

  // Deficit: 6 fewer received than consumed, then 6 more.
  engine.RunPeriod(0, nullptr, 38, 0, 44, 0);  // the earlier 50/44 made no deficit
  EXPECT_EQ(engine.Deficit(), 6u);
  ULONG before = engine.RenderReadPosition();
  engine.RunPeriod(0, nullptr, 50, 0, 44, 0);
  EXPECT_EQ(engine.Deficit(), 0u);
  EXPECT_EQ(engine.RenderReadPosition(), (before + 50) % engine.Capacity());

  // Inactive listener: rate / 1000; none: 0xFFFFFFFF.
  listener.active = false;
  EXPECT_EQ(engine.RunPeriod(0, nullptr, 44, 0, 44, 0), 44u);
  engine.SetListener(nullptr);
  EXPECT_EQ(engine.RunPeriod(0, nullptr, 44, 0, 44, 0), kNoClientResult);
}

// Frame counts from the device beyond what the rings can present are cut to
// what can be handed out (guard + 1 frames) and to the ring's capacity.
TEST_F(StreamEngineTest, OversizedPeriodsStayInsideTheRings) {
  engine.PrepareStart();
  std::vector<int32_t> input(6 * 5000, 0x100);
  BYTE* capture[] = {reinterpret_cast<BYTE*>(input.data())};
  ULONGLONG monitor[4] = {kGainUnity, 0, 0, 0};
  ASSERT_EQ(engine.SetGainRow(4, monitor, 0, 4), kStreamOk);
  engine.RunPeriod(0, capture, 5000, 0, 5000, 0);
  EXPECT_EQ(listener.lastFrames, 400u);
  engine.RunPeriod(0, capture, 5000, 0, 100000, 0);
  EXPECT_LT(engine.RenderReadPosition(), engine.Capacity());
  EXPECT_LT(engine.CapturePosition(), engine.Capacity());
  EXPECT_LT(ULONG(engine.MonitorPosition()), engine.Capacity());
}

TEST_F(StreamEngineTest, MetersAndPeaks) {
  engine.PrepareStart();
  engine.RunPeriod(0, nullptr, 44, 0, 44, 0);
  ASSERT_TRUE(engine.IsStarted());
  // One client writes known levels on channels 0 and 2 (32-bit mono buffers
  // for channels 0..3).
  std::vector<int32_t> ch0(44, 0), ch1(44, 0), ch2(44, 0), ch3(44, 0);
  ch0[10] = -0x40000000;
  ch2[20] = 0x12345600;
  const BYTE* src[] = {reinterpret_cast<BYTE*>(ch0.data()), reinterpret_cast<BYTE*>(ch1.data()),
                       reinterpret_cast<BYTE*>(ch2.data()), reinterpret_cast<BYTE*>(ch3.data())};
  ULONG pos = engine.RenderRing().ReadIndex() + 100;
  ASSERT_EQ(engine.WriteRender(0, &pos, src, 44, kFormatInt32LE, 0, 0), kStreamOk);
  // Input: channel 5 of the device carries a peak.
  std::vector<int32_t> input(6 * 44, 0);
  input[7 * 6 + 5] = 0x7FFF0000;
  BYTE* capture[] = {reinterpret_cast<BYTE*>(input.data())};
  // Consume up to and over the written region.
  engine.RunPeriod(0, capture, 44, 0, 44, 0);
  engine.RunPeriod(0, nullptr, 100, 0, 100, 0);
  ULONG client[10] = {}, out[4] = {};
  ASSERT_EQ(engine.TakeClientMeters(client, 10), 10u);
  ASSERT_EQ(engine.TakeOutputMeters(out, 4), 4u);
  EXPECT_EQ(client[0], ~uint32_t(-0x40000000));
  EXPECT_EQ(client[1], 0u);
  EXPECT_EQ(client[2], 0x12345600u);
  EXPECT_EQ(client[4 + 5], 0x7FFF0000u);
  EXPECT_EQ(out[0], ~uint32_t(-0x40000000));
  EXPECT_EQ(out[2], 0x12345600u);
  // Taking resets them.
  ASSERT_EQ(engine.TakeClientMeters(client, 10), 10u);
  EXPECT_EQ(client[0], 0u);
}

TEST_F(StreamEngineTest, GainRowsRouteSilenceAndMonitoring) {
  engine.PrepareStart();
  // Client channel 0 at half gain into output 1; client channel 1 silent.
  ULONGLONG row0[4] = {0, 0x80000000ull, 0, 0}, row1[4] = {0, 0, 0, 0};
  ASSERT_EQ(engine.SetGainRow(0, row0, 0, 4), kStreamOk);
  ASSERT_EQ(engine.SetGainRow(1, row1, 0, 4), kStreamOk);
  EXPECT_EQ(engine.SetGainRow(10, row1, 0, 4), kStreamRefused);
  std::vector<int32_t> v(2 * 8, 0x40000000);
  const BYTE* src[] = {reinterpret_cast<BYTE*>(v.data())};
  ULONG start = engine.RenderRing().ReadIndex() + 200;
  ULONG pos = start;
  ASSERT_EQ(engine.WriteRender(0, &pos, src, 8, kFormatInt32LE, 2, 0), kStreamOk);
  int32_t frame[4];
  std::memcpy(frame, engine.RenderRing().BlockData(0) + start * 16, 16);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(frame[1], 0x20000000);
  EXPECT_EQ(frame[2], 0);
  // The client mix ring holds what the clients wrote, whatever the routing.
  std::memcpy(frame, engine.MixRing().BlockData(0) + start * 16, 16);
  EXPECT_EQ(frame[0], 0x40000000);
  EXPECT_EQ(frame[1], 0x40000000);
  // Only silent rows: the write index just moves.
  ASSERT_EQ(engine.SetGainRow(0, row1, 0, 4), kStreamOk);
  pos = start + 8;
  ASSERT_EQ(engine.WriteRender(0, &pos, src, 8, kFormatInt32LE, 2, 0), kStreamOk);
  EXPECT_EQ(engine.RenderRing().WriteIndex(), start + 16);
  std::memcpy(frame, engine.RenderRing().BlockData(0) + (start + 8) * 16, 16);
  EXPECT_EQ(frame[0] | frame[1], 0);

  // Monitoring: input channel 2 (row 4 + 2) into output 3 at unity.
  ULONGLONG monitor[4] = {0, 0, 0, kGainUnity};
  ASSERT_EQ(engine.SetGainRow(6, monitor, 0, 4), kStreamOk);
  loop.SetInputSource([](ULONG, BYTE* buffer, ULONG frames) {
    for (ULONG f = 0; f < frames; ++f) {
      int32_t s = 0x01000000 + int32_t(f);
      std::memcpy(buffer + (f * 6 + 2) * 4, &s, 4);
    }
  });
  CollectOutput();
  deviceFrame = 0;
  for (int i = 0; i < 20; ++i) loop.Tick();
  // After the first periods every frame on output 3 is a monitored sample.
  size_t monitored = 0;
  for (auto& [f, v] : output) {
    if (f < 200) continue;
    EXPECT_GE(v[3], 0x01000000) << f;
    EXPECT_LT(v[3], 0x01000000 + 45) << f;
    ++monitored;
  }
  EXPECT_GT(monitored, 500u);
}

TEST_F(StreamEngineTest, LateWritesAfterTheCopyReachTheDevice) {
  // A forced copy bounces the packet; a write into the same region afterwards
  // refreshes the transfer buffer.
  std::vector<BYTE> transfer(44 * 16, 0xEE);
  ULONG record;
  BYTE* p = engine.ProvideOutputPacket(500, 44, 0, transfer.data(), true, 500, 600, &record);
  ASSERT_EQ(p, transfer.data());
  ASSERT_NE(record, StreamEngine::kNoRecord);
  EXPECT_EQ(transfer[0], 0);  // silence copied from the ring
  std::vector<int32_t> v(4 * 44, 0x11111100);
  const BYTE* src[] = {reinterpret_cast<BYTE*>(v.data())};
  ULONG pos = 600;
  ASSERT_EQ(engine.WriteRender(0, &pos, src, 44, kFormatInt32LE, 4, 0), kStreamOk);
  int32_t first;
  std::memcpy(&first, transfer.data(), 4);
  EXPECT_EQ(first, 0x11111100);
  EXPECT_EQ(engine.OutputBounceCount(), 1u);
  engine.ReleaseOutputRecord(record);
  EXPECT_EQ(engine.OutputBounceCount(), 0u);
  engine.ReleaseOutputRecord(record);  // twice: nothing
  engine.ReleaseOutputRecord(99);
  // Bad blocks and oversize packets get nothing.
  EXPECT_EQ(engine.ProvideOutputPacket(501, 44, 1, transfer.data(), false, 500, 600), nullptr);
  EXPECT_EQ(engine.ProvideOutputPacket(501, 401, 0, transfer.data(), false, 500, 600), nullptr);
  // A frame before the reference gets nothing; the next one follows on.
  EXPECT_EQ(engine.ProvideOutputPacket(400, 44, 0, transfer.data(), false, 500, 600), nullptr);
  BYTE* next = engine.ProvideOutputPacket(501, 44, 0, nullptr, false, 500, 600);
  EXPECT_EQ(next, engine.RenderRing().BlockData(0) + (600 + 44) * 16);
}

TEST_F(StreamEngineTest, PacketsBeforeTheReferenceFrameGetNoRingPosition) {
  // The first packets asked for lie before the reference frame: nothing,
  // rather than a position counted from a wrapped frame difference; the
  // reference frame itself then sits at the reference position.
  for (ULONG frame : {490u, 499u}) {
    EXPECT_EQ(engine.ProvideOutputPacket(frame, 44, 0, nullptr, false, 500, 600), nullptr) << frame;
  }
  BYTE* const block = engine.RenderRing().BlockData(0);
  EXPECT_EQ(engine.ProvideOutputPacket(500, 44, 0, nullptr, false, 500, 600), block + 600 * 16);
  EXPECT_EQ(engine.ProvideOutputPacket(503, 44, 0, nullptr, false, 500, 600), block + (600 + 44) * 16);
  // A new reference restarts the count from its own position.
  EXPECT_EQ(engine.ProvideOutputPacket(505, 44, 0, nullptr, false, 510, 0), nullptr);
  EXPECT_EQ(engine.ProvideOutputPacket(512, 44, 0, nullptr, false, 510, 0), block + 2 * 44 * 16);
}

TEST_F(StreamEngineTest, ReconfigurationWhileRunning) {
  engine.PrepareStart();
  loop.Start();
  Sim::Clock::Instance().Advance(20 * Sim::kMillisecond);
  // The new configuration: two output groups of other formats.
  EngineConfiguration next = EngineConfiguration::Default(1);
  next.outputGroups = {{kFormatInt16LE, 2, 0, 0}, {kFormatInt24BE, 2, 0, 0}};
  ASSERT_EQ(engine.ApplyConfiguration(next.Record(), 3), kStreamOk);
  EXPECT_EQ(listener.lastGeneration, 1u);
  EXPECT_EQ(core.applied, 2);
  EXPECT_EQ(engine.RenderRing().BlockCount(), 2u);
  // A client of the old generation is told so and nothing moves.
  std::vector<int32_t> v(4 * 44, 0x01020300);
  const BYTE* src[] = {reinterpret_cast<BYTE*>(v.data())};
  ULONG pos = (engine.RenderRing().ReadIndex() + 100) % engine.Capacity();
  ULONG kept = pos;
  EXPECT_EQ(engine.WriteRender(0, &pos, src, 44, kFormatInt32LE, 4, 0), kStreamStale);
  EXPECT_EQ(pos, kept);
  // With the new generation the device gets the samples in its new formats.
  std::map<ULONG, std::vector<BYTE>> packets[2];
  loop.SetOutputSink([&](ULONG block, ULONG frameNumber, const BYTE* bytes, ULONG count) {
    packets[block][frameNumber].assign(bytes, bytes + count);
  });
  loop.SetAfterPeriod([&](ULONG) {
    ULONG p = (engine.RenderRing().ReadIndex() + 100) % engine.Capacity();
    engine.WriteRender(1, &p, src, 44, kFormatInt32LE, 4, 0);
  });
  Sim::Clock::Instance().Advance(20 * Sim::kMillisecond);
  loop.Stop();
  size_t nonSilent = 0;
  for (auto& [frame, bytes] : packets[0]) {
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      if (bytes[i] | bytes[i + 1] | bytes[i + 2] | bytes[i + 3]) {
        // 16-bit LE of 0x01020300: 02 01, both channels
        EXPECT_EQ(bytes[i], 0x02);
        EXPECT_EQ(bytes[i + 1], 0x01);
        EXPECT_EQ(bytes[i + 2], 0x02);
        ++nonSilent;
      }
    }
  }
  for (auto& [frame, bytes] : packets[1]) {
    for (size_t i = 0; i + 6 <= bytes.size(); i += 6) {
      if (bytes[i] | bytes[i + 1] | bytes[i + 2]) {
        EXPECT_EQ(bytes[i], 0x01);  // 24-bit BE: 01 02 03
        EXPECT_EQ(bytes[i + 1], 0x02);
        EXPECT_EQ(bytes[i + 2], 0x03);
      }
    }
  }
  EXPECT_GT(nonSilent, 100u);

  // Refused configurations change nothing.
  EngineConfiguration bad = EngineConfiguration::Default(2);
  bad.outputGroups.assign(33, {kFormatInt16LE, 1, 0, 0});
  EXPECT_EQ(engine.ApplyConfiguration(bad.Record(), 3), kStreamBadArgument);
  bad = EngineConfiguration::Default(2);
  bad.inputGroups = {{0x12345678, 2, 0, 0}};
  EXPECT_EQ(engine.ApplyConfiguration(bad.Record(), 3), kStreamBadArgument);
  core.blocked = true;
  EXPECT_EQ(engine.ApplyConfiguration(EngineConfiguration::Default(2).Record(), 3), kStreamRefused);
  core.blocked = false;
  EXPECT_EQ(engine.Generation(), 1u);
  EXPECT_EQ(core.applied, 2);
}

TEST_F(StreamEngineTest, EmptyAndFailedConfigurations) {
  // No client render channels: both rings empty, writes answer 0.
  EngineConfiguration none = EngineConfiguration::Default(1);
  none.record.clientRenderChannelCount = 0;
  ASSERT_EQ(engine.ApplyConfiguration(none.Record(), 3), kStreamOk);
  EXPECT_TRUE(engine.RenderRing().IsEmpty());
  int32_t s[4] = {};
  const BYTE* src[] = {reinterpret_cast<BYTE*>(s)};
  ULONG pos = 0;
  EXPECT_EQ(engine.WriteRender(1, &pos, src, 1, kFormatInt32LE, 1, 0), kStreamOk);
  EXPECT_EQ(engine.ProvideOutputPacket(1, 44, 0, nullptr, false, 1, 0), nullptr);
  // The render ring's contiguous memory fails: -3 and empty rings.
  KrKernel::FailNthAllocation(2);  // the mix ring's block comes first
  EXPECT_EQ(engine.ApplyConfiguration(EngineConfiguration::Default(2).Record(), 3), kStreamRingFailed);
  KrKernel::ClearAllocationFailures();
  EXPECT_TRUE(engine.RenderRing().IsEmpty());
  EXPECT_TRUE(engine.MixRing().IsEmpty());
  EXPECT_EQ(engine.WriteRender(2, &pos, src, 1, kFormatInt32LE, 1, 0), kStreamOk);
  // Clients but no outputs: writes are taken and reach nothing.
  EngineConfiguration mute = EngineConfiguration::Default(4);
  mute.outputGroups.clear();
  ASSERT_EQ(engine.ApplyConfiguration(mute.Record(), 3), kStreamOk);
  pos = 10;
  EXPECT_EQ(engine.WriteRender(4, &pos, src, 1, kFormatInt32LE, 1, 0), kStreamOk);
  EXPECT_EQ(pos, 11u);
  // Too many rows for the matrix masks.
  EngineConfiguration wide = EngineConfiguration::Default(5);
  wide.record.clientRenderChannelCount = 30;
  EXPECT_EQ(engine.ApplyConfiguration(wide.Record(), 3), kStreamNoMemory);
  EXPECT_EQ(engine.Generation(), 4u);
}

TEST_F(StreamEngineTest, RateSelectionAndRunRequests) {
  EngineConfiguration two = EngineConfiguration::Default(1);
  two.rates = {44100, 48000};
  two.captureOffsets = {46, 50};
  two.perRateValues = {64, 64};
  ASSERT_EQ(engine.ApplyConfiguration(two.Record(), 3), kStreamOk);
  EXPECT_EQ(engine.Capacity(), 3u * 512 + 48000 * 3 / 1000);  // the last rate sizes the ring
  ULONG generation = 0;  // stale: overwritten, nothing switched
  EXPECT_EQ(engine.SelectRate(&generation, 1), 44100u);
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(core.rateSwitches, 0);
  EXPECT_EQ(engine.SelectRate(&generation, 1), 48000u);
  EXPECT_EQ(core.rateSwitches, 1);
  EXPECT_EQ(listener.rates.back(), 48000u);
  ULONG index = 9;
  EXPECT_EQ(engine.GetRate(&generation, &index), 48000u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(engine.SelectRate(&generation, 2), 48000u);  // no such index
  core.switchStatus = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(engine.SelectRate(&generation, 0), 48000u);  // the core refused

  EXPECT_EQ(engine.RequestRun(1), kStreamOk);
  EXPECT_EQ(core.lastStartMode, 1u);
  EXPECT_EQ(engine.RequestRun(2), kStreamOk);
  EXPECT_EQ(core.lastStartMode, 2u);
  EXPECT_EQ(engine.RequestRun(3), kStreamRefused);
  EXPECT_EQ(engine.RequestRun(0), kStreamOk);
  EXPECT_EQ(core.stops, 1);
  // The run switch keeps the stream on against a stop request.
  EXPECT_EQ(engine.SetRunSwitch(0x101), kStreamOk);
  EXPECT_EQ(core.runOn, 1);
  EXPECT_EQ(engine.RequestRun(0), kStreamOk);
  EXPECT_EQ(core.stops, 1);
  listener.active = true;
  EXPECT_EQ(engine.SetRunSwitch(0), kStreamOk);
  EXPECT_EQ(core.runOff, 0);  // clients still active
  listener.active = false;
  EXPECT_EQ(engine.SetRunSwitch(0), kStreamOk);
  EXPECT_EQ(core.runOff, 1);
}

TEST_F(StreamEngineTest, LoopbackGroupsReadTheRenderRing) {
  // Inputs: 6 physical channels in one group, and a second group of 4 that
  // the device does not feed: it reads back output block 1.
  EngineConfiguration c = EngineConfiguration::Default(1);
  c.outputGroups = {{kFormatInt32LE, 2, 0, 0}, {kFormatInt32LE, 2, 0, 0}};
  c.inputGroups = {{kFormatInt32LE, 6, 0, 0}, {kFormatInt32LE, 4, 0, 0}};
  c.record.clientCaptureChannelCount = 10;
  ASSERT_EQ(engine.ApplyConfiguration(c.Record(), 3), kStreamOk);
  engine.PrepareStart();
  std::vector<int32_t> in0(6 * 44), in1(4 * 44);
  BYTE* capture[] = {reinterpret_cast<BYTE*>(in0.data()), reinterpret_cast<BYTE*>(in1.data())};
  engine.RunPeriod(0, capture, 44, 0, 44, 0);
  ASSERT_EQ(listener.lastBuffers[0], capture[0]);
  EXPECT_EQ(listener.lastBuffers[1], engine.RenderRing().BlockData(1));  // loopback placed at read index 0
  engine.RunPeriod(0, capture, 44, 0, 44, 0);
  EXPECT_EQ(listener.lastBuffers[1], engine.RenderRing().BlockData(1) + 44 * 8);
}

}  // namespace
