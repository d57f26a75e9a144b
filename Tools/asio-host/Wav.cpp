/*
 * Reads and writes WAV files through libsndfile, with samples held as interleaved 32-bit integers.
 * ReadWav fills a Wav in one go, WavWriter keeps a file open over many Write calls, and WriteWav
 * is one Open, Write and Close of it. A failed write is remembered in failed_ and reported by
 * Close, so a caller may pass over Write's result and still learn of it.
 */
#include "Wav.h"

#include <sndfile.h>

#include <limits>

namespace AsioHost {

bool ReadWav(const std::string& path, Wav* wav, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  bool ok = false;
  // The length limit is 2^31 samples over all channels, so stereo may have 1073741824 frames;
  // dividing the limit by the channels avoids a product that could overflow.
  if (info.channels <= 0 || info.channels > std::numeric_limits<uint16_t>::max() || info.samplerate <= 0) {
    *error = path + ": no channels or no sample rate";
  } else if (info.frames <= 0) {
    *error = path + ": no audio in the file";
  } else if (static_cast<uint64_t>(info.frames) > (1ull << 31) / static_cast<uint64_t>(info.channels)) {
    *error = path + ": too long to play from memory";
  } else {
    wav->channels = static_cast<uint16_t>(info.channels);
    wav->rate = static_cast<uint32_t>(info.samplerate);
    wav->samples.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0);
    sf_count_t read = sf_readf_int(file, wav->samples.data(), info.frames);
    if (read != info.frames) {
      *error = path + ": the audio ends before its stated length";
    } else {
      ok = true;
    }
  }
  sf_close(file);
  return ok;
}

bool WriteWav(const std::string& path, const Wav& wav, std::string* error) {
  WavWriter writer;
  if (!writer.Open(path, wav.rate, wav.channels, error)) return false;
  writer.Write(wav.samples.data(), wav.channels ? wav.samples.size() / wav.channels : 0);
  return writer.Close(error);
}

WavWriter::~WavWriter() {
  std::string ignored;
  Close(&ignored);
}

bool WavWriter::Open(const std::string& path, uint32_t rate, uint16_t channels, std::string* error, int bits) {
  // A recording still open here is finished first, or its handle would be lost when file_ is
  // overwritten.
  Close(error);
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_32);
  if (channels == 0 || rate == 0 || !sf_format_check(&info)) {
    *error = "cannot record " + path + ": no channels or no sample rate";
    return false;
  }
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  file_ = file;
  path_ = path;
  failed_ = false;
  return true;
}

bool WavWriter::Write(const int32_t* samples, size_t frames) {
  // After one failure nothing more is written until the next Open clears failed_.
  if (!file_ || failed_) return false;
  if (frames == 0) return true;
  if (sf_writef_int(static_cast<SNDFILE*>(file_), samples, static_cast<sf_count_t>(frames)) !=
      static_cast<sf_count_t>(frames))
    failed_ = true;
  return !failed_;
}

bool WavWriter::Close(std::string* error) {
  if (!file_) return true;
  // sf_close stands first so that the handle is released even when an earlier write failed.
  bool ok = sf_close(static_cast<SNDFILE*>(file_)) == 0 && !failed_;
  file_ = nullptr;
  if (!ok) *error = "writing " + path_ + " failed (disk full?)";
  return ok;
}

}  // namespace AsioHost
