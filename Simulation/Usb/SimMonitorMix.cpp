#include "SimMonitorMix.h"

#include <cmath>
#include <limits>

namespace SimUsb {

void MonitorMix::SetEnabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}

bool MonitorMix::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void MonitorMix::SetGains(uint32_t input, double firstDb, double secondDb) {
  if (input >= kMaxChannels) return;
  auto linear = [](double db) { return !(db > kSilentDb) ? 0.0 : std::pow(10.0, db / 20.0); };
  std::lock_guard lock(mutex_);
  gains_[input] = {linear(firstDb), linear(secondDb)};
}

void MonitorMix::Tap(const uint32_t* inputs, uint32_t channels) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  if (frames_.size() != window_) frames_.assign(window_, Frame{});
  Frame& f = frames_[next_];
  f = Frame{};
  double sum[kOutputs] = {};
  for (uint32_t c = 0; c < channels && c < kMaxChannels; ++c) {
    const int32_t sample = static_cast<int32_t>(inputs[c]);
    f.in[c] = sample;
    for (uint32_t o = 0; o < kOutputs; ++o) sum[o] += sample * gains_[c][o];
  }
  for (uint32_t o = 0; o < kOutputs; ++o) {
    const double v = std::round(sum[o]);
    f.out[o] = v >= 2147483647.0    ? std::numeric_limits<int32_t>::max()
               : v <= -2147483648.0 ? std::numeric_limits<int32_t>::min()
                                    : static_cast<int32_t>(v);
  }
  next_ = (next_ + 1) % window_;
  if (count_ < window_) ++count_;
}

std::vector<MonitorMix::Frame> MonitorMix::Recent() const {
  std::lock_guard lock(mutex_);
  std::vector<Frame> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back(frames_[(next_ + window_ - count_ + i) % window_]);
  return out;
}

void MonitorMix::Clear() {
  std::lock_guard lock(mutex_);
  count_ = 0;
  next_ = 0;
}

}  // namespace SimUsb
