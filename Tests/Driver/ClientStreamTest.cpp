// Client streams on the simulated device loop: captured input converted into
// each client's layout, the ring that holds what a late client's buffer could
// not take, and the render slot of a stream with the render flag.
#include <gtest/gtest.h>

#include "AudioInterfaceRig.h"

namespace {

using rig::AudioRig;
using rig::CaptureOwner;
using rig::InSample;
using rig::RenderValue;

using ClientStreamTest = AudioRig;

TEST_F(ClientStreamTest, TwoCaptureStreamsReceiveTheInputCounterInTheirOwnFormats) {
  // A: channels 2 and 3 as one interleaved 32-bit buffer, its next buffer
  // handed from the callback. B: all six channels, 24-bit, one buffer per
  // channel, handed one period late so that its ring carries the frames.
  CaptureOwner a(*audio, 4, 2, 2, 64);
  CaptureOwner b(*audio, 3, 0, 0, 100);
  ASSERT_EQ(a.Create(), kStreamOk);
  ASSERT_EQ(b.Create(), kStreamOk);
  ASSERT_EQ(a.Start(), kStreamOk);
  ASSERT_EQ(b.Start(), kStreamOk);
  b.late = true;
  ULONG maxHeld = 0;
  for (int t = 0; t < 400; ++t) {
    loop.Tick();
    maxHeld = std::max(maxHeld, audio->StreamAvailable(b.stream));
    if (b.due) {
      b.due = false;
      ASSERT_EQ(b.HandLate(), kStreamOk);
    }
  }
  EXPECT_GT(maxHeld, 0u);
  ASSERT_GE(a.received.size(), 64u * 250);
  ASSERT_GE(b.received.size(), 100u * 150);
  ULONG n0 = a.received[0][0] & 0xFFFFFF;
  for (size_t k = 0; k < a.received.size(); ++k) {
    ASSERT_EQ(a.received[k][0], InSample(2, ULONG(n0 + k))) << k;
    ASSERT_EQ(a.received[k][1], InSample(3, ULONG(n0 + k))) << k;
  }
  for (size_t k = 0; k < b.received.size(); ++k) {
    for (ULONG c = 0; c < 6; ++c) ASSERT_EQ(b.received[k][c], InSample(c, ULONG(n0 + k)) & 0xFFFFFF00u) << k;
  }
  EXPECT_TRUE(a.statuses.empty());
  EXPECT_TRUE(b.statuses.empty());
  EXPECT_EQ(b.stream->framesDropped, 0u);
}

TEST_F(ClientStreamTest, AFullRingReportsOverflowAndKeepsTheFramesThatFit) {
  CaptureOwner a(*audio, 4, 1, 0, 64);
  ASSERT_EQ(a.Create(), kStreamOk);
  ASSERT_EQ(a.Start(), kStreamOk);
  a.late = true;
  Ticks(8);  // the first buffer fills, then the ring (63 frames) overflows
  ASSERT_EQ(a.received.size(), 64u);
  EXPECT_EQ(audio->StreamAvailable(a.stream), 63u);
  EXPECT_GE(a.Count(rig::kOverflow), 1u);
  EXPECT_GT(a.stream->framesDropped, 0u);
  ULONG n0 = a.received[0][0] & 0xFFFFFF;

  // The next buffer takes the ring's frames first: they continue the first
  // buffer without a gap; what the ring could not take is lost after them.
  a.due = false;
  ASSERT_EQ(a.HandLate(), kStreamOk);
  EXPECT_EQ(audio->StreamAvailable(a.stream), 0u);
  loop.Tick();
  ASSERT_EQ(a.received.size(), 128u);
  for (ULONG k = 0; k < 127; ++k) ASSERT_EQ(a.received[k][0], InSample(0, n0 + k)) << k;
  EXPECT_GT(a.received[127][0], InSample(0, n0 + 127));
}

TEST_F(ClientStreamTest, ACaptureBufferIsTakenOnlyWhenThePreviousOneIsFull) {
  CaptureOwner a(*audio, 4, 1, 0, 64);
  ASSERT_EQ(a.Create(), kStreamOk);
  ASSERT_EQ(a.Start(), kStreamOk);
  a.late = true;
  loop.Tick();  // 44 of 64 frames
  EXPECT_EQ(a.HandLate(), kStreamRefused);
  BYTE* none[1] = {nullptr};
  EXPECT_EQ(audio->SetCaptureBuffer(a.stream, none, 0), kStreamBadArgument);
  EXPECT_EQ(audio->SetCaptureBuffer(a.stream, none, kNoBuffer), kStreamBadArgument);
  EXPECT_EQ(audio->SetCaptureBuffer(a.stream, nullptr, 64), kStreamBadArgument);
  loop.Tick();
  EXPECT_TRUE(a.due);
  EXPECT_EQ(a.HandLate(), kStreamOk);
}

TEST_F(ClientStreamTest, ConfigurationChecksEveryArgument) {
  CaptureOwner a(*audio, 4, 1, 0, 64);
  ASSERT_EQ(a.Create(), kStreamOk);
  StreamSnapshot s;
  audio->CopySnapshot(&s);
  struct Case {
    ULONG frames, bytes, channels, first;
    LONG expected;
  } cases[] = {
      {64, 2, 1, 0, kStreamOk},           {64, 3, 0, 0, kStreamOk},         {64, 4, 2, 5, kStreamOk},
      {64, 1, 1, 0, kStreamBadArgument},  {64, 5, 1, 0, kStreamBadArgument}, {0, 4, 1, 0, kStreamBadArgument},
      {4097, 4, 1, 0, kStreamBadArgument}, {64, 4, 33, 0, kStreamBadArgument}, {64, 4, 1, 6, kStreamBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio->ConfigureStream(a.stream, s.record, c.frames, c.bytes, c.channels, c.first), c.expected)
        << c.frames << " " << c.bytes << " " << c.channels << " " << c.first;
  }
  StreamConfiguration bad = s.record;
  std::vector<ChannelGroup> many(33, ChannelGroup{kFormatInt32LE, 1, 0, 0});
  bad.inputGroups = {33, many.data()};
  EXPECT_EQ(audio->ConfigureStream(a.stream, bad, 64, 4, 1, 0), kStreamBadArgument);
  bad.inputGroups = {1, nullptr};
  EXPECT_EQ(audio->ConfigureStream(a.stream, bad, 64, 4, 1, 0), kStreamBadArgument);
  many[0].format = 0x12345678;
  bad.inputGroups = {1, many.data()};
  EXPECT_EQ(audio->ConfigureStream(a.stream, bad, 64, 4, 1, 0), kStreamBadArgument);

  // Active: refused, the configuration kept.
  ASSERT_EQ(a.Start(), kStreamOk);
  EXPECT_EQ(audio->ConfigureStream(a.stream, s.record, 128, 2, 1, 0), kStreamRefused);
  EXPECT_EQ(a.stream->format, kFormatInt32LE);
  // A stream without the render flag takes no render buffers.
  BYTE* none[1] = {nullptr};
  EXPECT_EQ(audio->SetClientBuffers(a.stream, none, nullptr, 0), kStreamRefused);
}

// The control filter's direct client: a stream with the render flag whose
// owner, at each full capture buffer, hands the next input and output
// addresses together (output absent for one chosen period).
class DirectOwner final : public rig::CountingOwner {
 public:
  DirectOwner(AudioInterface& audio, ULONG frames) : audio_(audio), frames_(frames) {
    for (auto& half : in_) half.assign(6, std::vector<uint32_t>(frames));
    for (auto& half : out_) half.assign(4, std::vector<uint32_t>(frames));
  }
  LONG Start() {
    stream = audio_.AddClientStream(this);
    if (!stream) return kStreamNoMemory;
    StreamSnapshot s;
    audio_.CopySnapshot(&s);
    LONG r = audio_.ConfigureStream(stream, s.record, frames_, 4, 0, 0);
    if (r == kStreamOk) r = HandOver();
    if (r == kStreamOk) r = audio_.SetStreamActive(stream, true);
    return r;
  }
  LONG HandOver() {
    BYTE* in[6];
    BYTE* out[4];
    for (ULONG c = 0; c < 6; ++c) in[c] = reinterpret_cast<BYTE*>(in_[half_][c].data());
    bool absent = handed_ == absentAt;
    for (ULONG c = 0; c < 4; ++c) {
      for (ULONG f = 0; f < frames_; ++f) {
        out_[half_][c][f] = absent ? 0 : RenderValue(2, expected.size() / 4 + f, c);
      }
      out[c] = reinterpret_cast<BYTE*>(out_[half_][c].data());
    }
    for (ULONG f = 0; f < frames_; ++f) {
      for (ULONG c = 0; c < 4; ++c) expected.push_back(out_[half_][c][f]);
    }
    ++handed_;
    return audio_.SetClientBuffers(stream, absent ? nullptr : out, in, frames_);
  }
  void OnClientPeriod(ClientRecord*) override {
    for (ULONG f = 0; f < frames_; ++f) {
      std::vector<uint32_t> frame(6);
      for (ULONG c = 0; c < 6; ++c) frame[c] = in_[half_][c][f];
      received.push_back(frame);
    }
    half_ ^= 1;
    HandOver();
  }

  ClientStream* stream = nullptr;
  ULONG absentAt = 0xFFFFFFFF;
  std::vector<uint32_t> expected;  // the output of every handed period, 4 channels a frame
  std::vector<std::vector<uint32_t>> received;

 private:
  AudioInterface& audio_;
  ULONG frames_;
  ULONG half_ = 0;
  ULONG handed_ = 0;
  std::vector<std::vector<uint32_t>> in_[2];
  std::vector<std::vector<uint32_t>> out_[2];
};

TEST_F(ClientStreamTest, ADirectClientStreamWritesEachOutputOnceAndReadsItsInputContinuously) {
  DirectOwner d(*audio, 128);
  d.absentAt = 5;
  ASSERT_EQ(d.Start(), kStreamOk);
  Ticks(400);

  ASSERT_GE(d.received.size(), 128u * 100);
  ULONG n0 = d.received[0][0] & 0xFFFFFF;
  for (size_t k = 0; k < d.received.size(); ++k) {
    for (ULONG c = 0; c < 6; ++c) ASSERT_EQ(d.received[k][c], InSample(c, ULONG(n0 + k))) << k;
  }
  // The device plays the handed periods back to back, the absent one as
  // silence, bit-exact.
  size_t first = FirstSound();
  size_t frames = d.expected.size() / 4 - 2 * 128;  // the last periods may not have played yet
  ASSERT_GE(output.size(), first + frames);
  for (size_t k = 0; k < frames; ++k) {
    for (ULONG c = 0; c < 4; ++c) ASSERT_EQ(output[first + k][c], d.expected[k * 4 + c]) << k << " " << c;
  }
  EXPECT_EQ(d.Count(rig::kLate), 1u);  // the skipped slot
  EXPECT_EQ(d.stream->framesDropped, 0u);
}

}  // namespace
