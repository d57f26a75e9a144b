// The simulated controller's direct monitoring: while it is on, each of its
// inputs is heard on its first two outputs, at a gain in dB for each (the
// input-monitor gains a host sets through the device's parameters). What
// the outputs carry of it is kept per frame beside the inputs that made it,
// so a test can hear it: the monitored part of the outputs is
//   out[o] = sum over inputs c of in[c] x 10^(gain(c, o) / 20)
// with samples read as signed 32-bit, saturated. A gain of -200 dB or less
// is silence.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace SimUsb {

class MonitorMix {
 public:
  static constexpr uint32_t kMaxChannels = 32;
  static constexpr uint32_t kOutputs = 2;  // the outputs the mix reaches
  static constexpr double kSilentDb = -200.0;

  struct Frame {
    std::array<int32_t, kMaxChannels> in{};
    std::array<int32_t, kOutputs> out{};
  };

  void SetEnabled(bool on);
  bool Enabled() const;
  // input: the device's input channel (from 0); ignored past kMaxChannels.
  void SetGains(uint32_t input, double firstDb, double secondDb);
  // The device's side: one frame of its inputs as captured.
  void Tap(const uint32_t* inputs, uint32_t channels);
  // The most recent frames, oldest first (at most window frames are kept).
  std::vector<Frame> Recent() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::array<std::array<double, kOutputs>, kMaxChannels> gains_{};  // linear
  std::vector<Frame> frames_;
  size_t next_ = 0;
  size_t count_ = 0;
  size_t window_ = 4096;
};

}  // namespace SimUsb
