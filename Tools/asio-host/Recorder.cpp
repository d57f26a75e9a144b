/*
 * Hands samples from the thread that calls Push to a writer thread through a ring, so that disk
 * writes stay off the pushing thread. Open has to come first, as it sizes the ring and starts
 * Drain. After that Push alone advances head_ and Drain alone advances tail_. Finish sets stop_,
 * joins the writer and only then closes the file.
 */
#include "Recorder.h"

#include <chrono>

namespace AsioHost {

bool Recorder::Open(const std::string& path, uint32_t rate, uint16_t channels, size_t ringFrames, std::string* error) {
  if (!file_.Open(path, rate, channels, error)) return false;
  // A power of two lets & (capacity_ - 1) stand in for a modulo: 192000 frames asked for give
  // 262144.
  capacity_ = 1;
  while (capacity_ < ringFrames) capacity_ <<= 1;
  ring_.assign(capacity_ * channels, 0);
  channels_ = channels;
  head_ = tail_ = 0;
  lost_ = 0;
  stop_ = false;
  writeFailed_ = false;
  writer_ = std::thread([this] { Drain(); });
  return true;
}

void Recorder::Push(const int32_t* const* inputs, size_t frames) {
  if (!channels_) return;
  const size_t head = head_.load(std::memory_order_relaxed);
  const size_t tail = tail_.load(std::memory_order_acquire);
  // Both counters run on without being wrapped to the ring, so head - tail is its fill.
  if (capacity_ - (head - tail) < frames) {
    lost_.fetch_add(static_cast<long>(frames), std::memory_order_relaxed);
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    int32_t* frame = &ring_[((head + f) & (capacity_ - 1)) * channels_];
    for (uint16_t c = 0; c < channels_; ++c) frame[c] = inputs[c] ? inputs[c][f] : 0;
  }
  head_.store(head + frames, std::memory_order_release);
}

void Recorder::Drain() {
  for (;;) {
    // Read before head_, so that once it is set this pass sees everything pushed before Finish.
    const bool last = stop_.load(std::memory_order_acquire);
    size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t head = head_.load(std::memory_order_acquire);
    while (tail != head) {
      // Up to the ring's end in one write.
      const size_t at = tail & (capacity_ - 1);
      // With capacity 8, tail 6 and head 11, this writes 2 frames, then 3.
      const size_t run = std::min(head - tail, capacity_ - at);
      if (!file_.Write(&ring_[at * channels_], run)) writeFailed_ = true;
      tail += run;
      tail_.store(tail, std::memory_order_release);
    }
    if (last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Recorder::Finish(std::string* error) {
  if (!channels_) return true;
  stop_ = true;
  if (writer_.joinable()) writer_.join();
  std::string closeError;
  bool ok = file_.Close(&closeError) && !writeFailed_;
  if (!ok && error) *error = closeError.empty() ? "writing the recording failed" : closeError;
  channels_ = 0;
  return ok;
}

}  // namespace AsioHost
