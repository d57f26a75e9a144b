// PCM WAV files for the test host: read as 32-bit samples, written as
// 32-bit samples.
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

// 16-, 24- or 32-bit integer PCM; false with error set on anything else or
// on a file whose chunk lengths do not fit it.
bool ReadWav(const std::string& path, Wav* wav, std::string* error);
bool WriteWav(const std::string& path, const Wav& wav, std::string* error);

}  // namespace AsioHost
