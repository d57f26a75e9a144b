// WAV files for the test host, through libsndfile: a file to play is read
// whole as 32-bit samples (any PCM or float width libsndfile reads); a
// recording is written as 32-bit integer PCM, frame by frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace AsioHost {

struct Wav {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<int32_t> samples;  // interleaved, full scale at 32 bits
};

// False with error set on a file that cannot be opened or read, or whose
// header libsndfile refuses.
bool ReadWav(const std::string& path, Wav* wav, std::string* error);
// The whole file at once.
bool WriteWav(const std::string& path, const Wav& wav, std::string* error);

// A recording: opened (the file created) before streaming, written by the
// host's writer thread, closed at the end.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // bits: the file's PCM width, 16 or 32 (samples are handed as 32-bit, the
  // low bits dropped for 16).
  bool Open(const std::string& path, uint32_t rate, uint16_t channels, std::string* error, int bits = 32);
  // frames of `channels` interleaved samples.
  bool Write(const int32_t* samples, size_t frames);
  // Writes the header's final lengths; false when a write failed.
  bool Close(std::string* error);
  bool IsOpen() const { return file_ != nullptr; }

 private:
  void* file_ = nullptr;  // SNDFILE
  std::string path_;
  bool failed_ = false;
};

}  // namespace AsioHost
