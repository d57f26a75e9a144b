#include "Wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace AsioHost {

namespace {
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v));
  out->push_back(static_cast<char>(v >> 8));
}
}  // namespace

bool ReadWav(const std::string& path, Wav* wav, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    *error = path + ": not a WAV file";
    return false;
  }
  uint16_t bits = 0;
  bool haveFormat = false;
  size_t at = 12;
  while (file.size() - at >= 8) {
    const uint8_t* chunk = file.data() + at;
    uint32_t length = U32(chunk + 4);
    if (length > file.size() - at - 8) {
      *error = path + ": a chunk runs past the end of the file";
      return false;
    }
    const uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16 || U16(body) != 1) {
        *error = path + ": not integer PCM";
        return false;
      }
      wav->channels = U16(body + 2);
      wav->rate = U32(body + 4);
      bits = U16(body + 14);
      if (wav->channels == 0 || (bits != 16 && bits != 24 && bits != 32)) {
        *error = path + ": unsupported channel count or sample width";
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) {
        *error = path + ": data before the format";
        return false;
      }
      size_t width = bits / 8;
      size_t count = length / width;
      wav->samples.resize(count);
      for (size_t i = 0; i < count; ++i) {
        const uint8_t* s = body + i * width;
        uint32_t v = width == 2 ? static_cast<uint32_t>(U16(s)) << 16
                     : width == 3 ? (s[0] | s[1] << 8 | static_cast<uint32_t>(s[2]) << 16) << 8
                                  : U32(s);
        wav->samples[i] = static_cast<int32_t>(v);
      }
      return true;
    }
    at += 8 + static_cast<size_t>(length) + (length & 1);
    if (at > file.size()) break;
  }
  *error = path + ": no data";
  return false;
}

bool WriteWav(const std::string& path, const Wav& wav, std::string* error) {
  uint64_t bytes = static_cast<uint64_t>(wav.samples.size()) * 4;
  if (bytes > 0xFFFFFFFFull - 36 || wav.channels == 0) {
    *error = path + ": too long for a WAV file";
    return false;
  }
  std::string out = "RIFF";
  Put32(&out, static_cast<uint32_t>(36 + bytes));
  out += "WAVEfmt ";
  Put32(&out, 16);
  Put16(&out, 1);
  Put16(&out, wav.channels);
  Put32(&out, wav.rate);
  Put32(&out, wav.rate * wav.channels * 4);
  Put16(&out, static_cast<uint16_t>(wav.channels * 4));
  Put16(&out, 32);
  out += "data";
  Put32(&out, static_cast<uint32_t>(bytes));
  for (int32_t s : wav.samples) Put32(&out, static_cast<uint32_t>(s));
  std::ofstream file(path, std::ios::binary);
  if (!file.write(out.data(), static_cast<std::streamsize>(out.size()))) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace AsioHost
