// The host's recording: the buffer switch copies each half's inputs into a
// ring allocated before streaming (no allocation, lock or call into the
// file there); a writer thread drains the ring into the WAV file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Wav.h"

namespace AsioHost {

class Recorder {
 public:
  Recorder() = default;
  ~Recorder() { Finish(nullptr); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Opens the file (the path is checked here, before streaming) and
  // allocates a ring of at least ringFrames frames.
  bool Open(const std::string& path, uint32_t rate, uint16_t channels, size_t ringFrames, std::string* error);
  bool IsOpen() const { return channels_ != 0; }

  // The buffer switch's side: one half of `frames` frames, channel c from
  // inputs[c] (32-bit samples). A half the ring has no room for is counted
  // as lost.
  void Push(const int32_t* const* inputs, size_t frames);
  // Frames waiting for the writer.
  size_t Pending() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }
  size_t Capacity() const { return capacity_; }
  long Lost() const { return lost_.load(); }

  // Drains what is left, stops the writer and closes the file; false with
  // error set when a write failed.
  bool Finish(std::string* error);

 private:
  void Drain();

  WavWriter file_;
  uint16_t channels_ = 0;
  size_t capacity_ = 0;  // frames, a power of two
  std::vector<int32_t> ring_;
  std::atomic<size_t> head_{0}, tail_{0};  // frames written by Push, taken by the writer
  std::atomic<long> lost_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> writeFailed_{false};
  std::thread writer_;
};

}  // namespace AsioHost
