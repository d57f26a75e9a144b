// The test host's WAV files: what it writes it reads back, the integer
// widths it plays, and files whose chunks do not fit are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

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

  struct {
    const char* name;
    std::string bytes;
  } bad[] = {
      {"data longer than the file", Pcm(16, Le(1, 2), 0x7FFFFFF0)},
      {"an unsupported width", Pcm(8, Le(1, 2), 2)},
      {"not RIFF", "RIFX" + Pcm(16, Le(1, 2), 2).substr(4)},
      {"too short", "RIFF"},
  };
  for (auto& b : bad) {
    SCOPED_TRACE(b.name);
    WriteBytes(path, b.bytes);
    EXPECT_FALSE(AsioHost::ReadWav(path, &wav, &error));
    EXPECT_FALSE(error.empty());
  }
  std::remove(path.c_str());
}

}  // namespace
