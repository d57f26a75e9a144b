// The test host's WAV files (through libsndfile): what it writes it reads
// back, the widths it plays are scaled to 32 bits, files that are not audio
// are refused; and the recorder's ring, which the buffer switch fills and a
// writer thread drains, keeps every frame in order or counts what it lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Recorder.h"
#include "Wav.h"

namespace {

std::string TempPath(const char* name) { return testing::TempDir() + name; }

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// A PCM file of the given width with the data chunk's length as stated.
std::string Pcm(uint16_t bits, const std::string& data, uint32_t statedLength) {
  std::string fmt = Le(1, 2) + Le(1, 2) + Le(48000, 4) + Le(48000 * bits / 8, 4) + Le(bits / 8, 2) + Le(bits, 2);
  std::string body = "WAVEfmt " + Le(16, 4) + fmt + "data" + Le(statedLength, 4) + data;
  return "RIFF" + Le(static_cast<uint32_t>(body.size()), 4) + body;
}

TEST(AsioHostWav, WrittenFilesReadBack) {
  AsioHost::Wav wav;
  wav.channels = 2;
  wav.rate = 44100;
  wav.samples = {1, -1, 0x7FFFFFFF, INT32_MIN};
  std::string path = TempPath("asio-host-roundtrip.wav");
  std::string error;
  ASSERT_TRUE(AsioHost::WriteWav(path, wav, &error)) << error;
  AsioHost::Wav back;
  ASSERT_TRUE(AsioHost::ReadWav(path, &back, &error)) << error;
  EXPECT_EQ(back.channels, 2);
  EXPECT_EQ(back.rate, 44100u);
  EXPECT_EQ(back.samples, wav.samples);
  std::remove(path.c_str());
}

TEST(AsioHostWav, NarrowSamplesAreScaledAndBadChunksRefused) {
  std::string path = TempPath("asio-host-in.wav");
  std::string error;
  AsioHost::Wav wav;
  WriteBytes(path, Pcm(16, Le(0x8000, 2) + Le(0x0001, 2), 4));
  ASSERT_TRUE(AsioHost::ReadWav(path, &wav, &error)) << error;
  EXPECT_EQ(wav.samples, (std::vector<int32_t>{INT32_MIN, 0x10000}));
  WriteBytes(path, Pcm(24, Le(0x800000, 3), 3));
  ASSERT_TRUE(AsioHost::ReadWav(path, &wav, &error)) << error;
  EXPECT_EQ(wav.samples, std::vector<int32_t>{INT32_MIN});

  // 8-bit PCM is unsigned: 0x80 is silence, 0x00 the negative full scale.
  WriteBytes(path, Pcm(8, std::string("\x80\x00", 2), 2));
  ASSERT_TRUE(AsioHost::ReadWav(path, &wav, &error)) << error;
  EXPECT_EQ(wav.samples, (std::vector<int32_t>{0, INT32_MIN}));

  struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"not RIFF", "RIFX" + Pcm(16, Le(1, 2), 2).substr(4)},
      {"too short", "RIFF"},
      {"no format chunk", "RIFF" + Le(12, 4) + "WAVEdata" + Le(0, 4)},
      {"no audio", Pcm(16, "", 0)},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    WriteBytes(path, b.bytes);
    error.clear();
    EXPECT_FALSE(AsioHost::ReadWav(path, &wav, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  EXPECT_FALSE(AsioHost::ReadWav(path + ".missing", &wav, &error));
  std::remove(path.c_str());
}

TEST(AsioHostRecorder, EveryFrameInOrderAndAFullRingCountsWhatItLost) {
  std::string path = TempPath("asio-host-recorder.wav");
  std::string error;
  {
    // Two channels, halves of 64 frames, a ring of 256 frames: the writer
    // keeps up, so every half arrives.
    AsioHost::Recorder recorder;
    ASSERT_TRUE(recorder.Open(path, 44100, 2, 256, &error)) << error;
    std::vector<int32_t> left(64), right(64);
    const int32_t* inputs[] = {left.data(), right.data()};
    for (int half = 0; half < 100; ++half) {
      for (int f = 0; f < 64; ++f) {
        left[static_cast<size_t>(f)] = half * 64 + f;
        right[static_cast<size_t>(f)] = -(half * 64 + f);
      }
      while (recorder.Capacity() - recorder.Pending() < 64) std::this_thread::yield();
      recorder.Push(inputs, 64);
    }
    ASSERT_TRUE(recorder.Finish(&error)) << error;
    EXPECT_EQ(recorder.Lost(), 0);
  }
  AsioHost::Wav wav;
  ASSERT_TRUE(AsioHost::ReadWav(path, &wav, &error)) << error;
  ASSERT_EQ(wav.channels, 2);
  ASSERT_EQ(wav.samples.size(), 2u * 6400);
  for (int32_t n = 0; n < 6400; ++n) {
    ASSERT_EQ(wav.samples[2 * static_cast<size_t>(n)], n);
    ASSERT_EQ(wav.samples[2 * static_cast<size_t>(n) + 1], -n);
  }

  // A half the ring has no room for is dropped whole and counted: pushed
  // faster than the writer drains, what the file holds and what was lost
  // add up to what was pushed.
  {
    AsioHost::Recorder full;
    ASSERT_TRUE(full.Open(path, 44100, 1, 64, &error)) << error;
    std::vector<int32_t> samples(48, 7);
    const int32_t* one[] = {samples.data()};
    for (int half = 0; half < 1000; ++half) full.Push(one, 48);
    ASSERT_TRUE(full.Finish(&error)) << error;
    EXPECT_GT(full.Lost(), 0);
    EXPECT_EQ(full.Lost() % 48, 0);
    ASSERT_TRUE(AsioHost::ReadWav(path, &wav, &error)) << error;
    EXPECT_EQ(static_cast<long>(wav.samples.size()) + full.Lost(), 48000);
  }

  // A path that cannot be written is refused when the recording opens.
  AsioHost::Recorder nowhere;
  EXPECT_FALSE(nowhere.Open(testing::TempDir() + "no-such-folder/x.wav", 44100, 2, 256, &error));
  EXPECT_NE(error.find("no-such-folder/x.wav"), std::string::npos) << error;
  std::remove(path.c_str());
}

}  // namespace
