// The WAV functions of a build without libsndfile (the 32-bit host, whose
// machine has only the 64-bit library): every file is refused.
#include "Wav.h"

namespace AsioHost {

namespace {
const char* kNoWav = ": this build of asio-host has no WAV files (libsndfile is installed for 64-bit builds only)";
}

bool ReadWav(const std::string& path, Wav*, std::string* error) {
  *error = path + kNoWav;
  return false;
}

bool WriteWav(const std::string& path, const Wav&, std::string* error) {
  *error = path + kNoWav;
  return false;
}

WavWriter::~WavWriter() = default;

bool WavWriter::Open(const std::string& path, uint32_t, uint16_t, std::string* error, int) {
  *error = path + kNoWav;
  return false;
}

bool WavWriter::Write(const int32_t*, size_t) { return false; }

bool WavWriter::Close(std::string*) { return true; }

}  // namespace AsioHost
