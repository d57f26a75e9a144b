// Checks of what the simulated controller played (its OUT frames,
// channel-interleaved 32-bit words, oldest first).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ntddk.h"

namespace PlayedAudio {

// Where a render pin's 16-bit stereo ramp (frame n: 1 + 2n on the left,
// 2 + 2n on the right, in the top half of the device's word) lies in what
// the device played: every one of its frames, in order, once. Fails at the
// first frame that is not the ramp's, and when the played window ends
// before the ramp.
inline void ExpectWholeRamp(const std::vector<uint32_t>& played, ULONG channels, ULONG rampFrames) {
  size_t first = played.size();
  for (size_t f = 0; f + channels <= played.size() && first == played.size(); f += channels)
    if (played[f] == 1u << 16 && played[f + 1] == 2u << 16) first = f;
  ASSERT_LT(first, played.size()) << "the ramp's first frame was not played";
  for (size_t f = 0; f < first; f += channels) ASSERT_EQ(played[f], 0u) << "before the ramp, frame " << f / channels;
  ASSERT_LE(first + size_t(rampFrames) * channels, played.size()) << "the played window ends before the ramp";
  for (ULONG n = 0; n < rampFrames; ++n) {
    const size_t at = first + size_t(n) * channels;
    ASSERT_EQ(played[at], uint32_t(uint16_t(1 + 2 * n)) << 16) << "ramp frame " << n;
    ASSERT_EQ(played[at + 1], uint32_t(uint16_t(2 + 2 * n)) << 16) << "ramp frame " << n;
  }
}

// The runs of a counting host on one channel: each starts at its frame 0 and
// goes on frame by frame until silence. Any other sample (a frame missed,
// repeated or summed twice) fails. Answers the runs' lengths.
inline std::vector<size_t> CountRuns(const std::vector<uint32_t>& played, ULONG channels, ULONG channel,
                              uint32_t (*sample)(uint64_t)) {
  std::vector<size_t> runs;
  bool in = false;
  uint64_t n = 0;
  for (size_t f = channel; f < played.size(); f += channels) {
    const uint32_t v = played[f];
    if (v == 0) {
      in = false;
      continue;
    }
    if (!in) {
      // The window may begin inside a run; any other run begins at frame 0.
      if (f == channel) {
        n = (v >> 8) - 1;
      } else {
        EXPECT_EQ(v, sample(0)) << "a run begins elsewhere than at its first frame, frame " << f / channels;
        if (v != sample(0)) return runs;
        n = 0;
      }
      in = true;
      runs.push_back(0);
    } else if (v != sample(++n)) {
      ADD_FAILURE() << "frame " << f / channels << " carries " << std::hex << v << " where " << sample(n)
                    << " belongs";
      return runs;
    }
    ++runs.back();
  }
  return runs;
}

}  // namespace PlayedAudio
