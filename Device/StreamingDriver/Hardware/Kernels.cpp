/*
 * Converts, copies, mixes and meters interleaved audio samples between channel layouts. The
 * selectors turn format codes into table indices and answer a kernel in one of two instruction
 * forms; the span routines then call it with the frame size as stride for one channel, or with the
 * sample width as stride when the samples are contiguous. CopyLayouts and PlanCopy share one walk
 * over the enabled channel runs of two layouts: the first moves samples at once, the second
 * records offsets and kernels that RunCopyPlan applies to buffers later. A plan therefore has to
 * be filled before it is run.
 */
#include "Kernels.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

namespace {

// Samples can start at any byte address, for instance in 3-byte formats; memcpy keeps such a load
// defined where a pointer cast would not be.
inline uint32_t Load32(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint16_t Load16(const BYTE* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store32(BYTE* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store16(BYTE* p, uint16_t v) { std::memcpy(p, &v, 2); }
// The codecs shift in unsigned arithmetic, where moving a bit into the sign position is well
// defined, and reinterpret the bits here: 0x80000000 becomes the most negative value.
inline int32_t AsSigned(uint32_t v) { return static_cast<int32_t>(v); }

// Sample codecs. Read gives the canonical value (the sample in the top bits);
// ReadAhead may load one byte past a 3-byte sample (used for every sample but
// the last); Write stores the top bits of a canonical value; Add adds them at
// the sample's width with wrap-around.
struct S16LE {
  static constexpr ULONG kWidth = 2;
  // A stored 0x1234 becomes 0x12340000, so every width shares the same full scale and a gain works
  // alike on all of them.
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(Load16(p)) << 16); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  static void Write(BYTE* p, int32_t c) { Store16(p, uint16_t(uint32_t(c) >> 16)); }
  // The cast back to 16 bits drops the carry: 0x7FFF plus a canonical 0x00010000 stores 0x8000.
  static void Add(BYTE* p, int32_t c) { Store16(p, uint16_t(Load16(p) + (uint32_t(c) >> 16))); }
};
struct S16BE {
  static constexpr ULONG kWidth = 2;
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(__builtin_bswap16(Load16(p))) << 16); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  static void Write(BYTE* p, int32_t c) { Store16(p, __builtin_bswap16(uint16_t(uint32_t(c) >> 16))); }
  static void Add(BYTE* p, int32_t c) {
    // The sum has to be formed in native order, because a carry runs from the low byte to the high
    // one; the result is swapped back only afterwards.
    Store16(p, __builtin_bswap16(uint16_t(__builtin_bswap16(Load16(p)) + (uint32_t(c) >> 16))));
  }
};
struct S24LE {
  static constexpr ULONG kWidth = 3;
  // Touches exactly three bytes, which is what makes it usable for the last sample of a buffer,
  // where a 4-byte load could run past the end.
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24); }
  // The fourth byte loaded belongs to whatever follows the sample; the shift pushes it out at the
  // top.
  static int32_t ReadAhead(const BYTE* p) { return AsSigned(Load32(p) << 8); }
  // Stores two bytes and then one, so the neighbouring sample is not touched. A canonical
  // 0x12345678 gives v = 0x123456 and the bytes 56 34 12.
  static void Write(BYTE* p, int32_t c) {
    uint32_t v = uint32_t(c) >> 8;
    Store16(p, uint16_t(v));
    p[2] = BYTE(v >> 16);
  }
  static void Add(BYTE* p, int32_t c) {
    uint32_t cur = uint32_t(Load16(p)) | uint32_t(p[2]) << 16;
    // Shifting the sum up by 8 loses any carry above bit 23, which gives the 24-bit wrap: 0x7FFFFF
    // + 1 is written as 0x800000.
    Write(p, AsSigned((cur + (uint32_t(c) >> 8)) << 8));
  }
};
struct S24BE {
  static constexpr ULONG kWidth = 3;
  static int32_t Read(const BYTE* p) { return AsSigned(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8); }
  // After the swap the foreign fourth byte sits in the low 8 bits, and the mask clears it so that
  // the result equals that of Read.
  static int32_t ReadAhead(const BYTE* p) { return AsSigned(__builtin_bswap32(Load32(p)) & 0xFFFFFF00u); }
  static void Write(BYTE* p, int32_t c) {
    uint32_t v = uint32_t(c);
    Store16(p, __builtin_bswap16(uint16_t(v >> 16)));
    p[2] = BYTE(v >> 8);
  }
  static void Add(BYTE* p, int32_t c) {
    uint32_t cur = uint32_t(__builtin_bswap16(Load16(p))) << 8 | uint32_t(p[2]);
    Write(p, AsSigned((cur + (uint32_t(c) >> 8)) << 8));
  }
};
// Tag byte, then a 24-bit big-endian sample. A mix works on the 24 sample
// bits and leaves the tag byte as it is.
struct Tagged {
  static constexpr ULONG kWidth = 4;
  // The swap puts the tag in the top byte and the sample below it; the shift drops the tag and
  // lifts the sample to the top bits in one step.
  static int32_t Read(const BYTE* p) { return AsSigned(__builtin_bswap32(Load32(p)) << 8); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  // The top byte before the swap is the first byte in memory, so the tag lands ahead of the three
  // sample bytes.
  static void Write(BYTE* p, int32_t c) { Store32(p, __builtin_bswap32((uint32_t(c) >> 8) | uint32_t(kSampleTag) << 24)); }
  static void Add(BYTE* p, int32_t c) {
    uint32_t cur = __builtin_bswap32(Load32(p));
    // Masking the sum stops a carry out of bit 23 from changing the tag byte: 0xFFFFFF + 1 gives 0
    // with the tag intact.
    uint32_t sum = ((cur & 0xFFFFFF) + (uint32_t(c) >> 8)) & 0xFFFFFF;
    Store32(p, __builtin_bswap32((cur & 0xFF000000u) | sum));
  }
};
struct S32LE {
  static constexpr ULONG kWidth = 4;
  static int32_t Read(const BYTE* p) { return AsSigned(Load32(p)); }
  static int32_t ReadAhead(const BYTE* p) { return Read(p); }
  static void Write(BYTE* p, int32_t c) { Store32(p, uint32_t(c)); }
  static void Add(BYTE* p, int32_t c) { Store32(p, Load32(p) + uint32_t(c)); }
};

// The gain step: canonical x gain as a signed 64-bit product, then the top
// 32 bits rounded half up (bit 31 of the product added); wraps at 32 bits.
inline int32_t ApplyGain(int32_t c, ULONGLONG gain) {
  // The multiplication is done modulo 2^64 on the sign-extended sample, which gives the bits of
  // the signed product. With gain 0x80000000 (one half), 0x40000000 becomes 0x20000000, 1 rounds
  // up to 1 and -1 rounds up to 0. With a gain of two, 0x40000000 wraps to the most negative
  // value.
  uint64_t product = uint64_t(int64_t(c)) * gain;
  return AsSigned(uint32_t((product >> 32) + ((product >> 31) & 1)));
}

// The per-sample step of a copy, mix, gain copy or gain mix.
template <class R, class W, bool Mix, bool Gained>
struct Step {
  static inline void Do(const BYTE* src, BYTE* dst, ULONGLONG gain, int32_t c) {
    (void)src;
    // The gain acts on the full 32-bit value before W narrows it, so a 16-bit destination still
    // profits from the low bits of a wider source.
    if constexpr (Gained) c = ApplyGain(c, gain);
    else (void)gain;
    if constexpr (Mix) W::Add(dst, c); else W::Write(dst, c);
  }
};

// Peaks of whole frames of a group in one pass (see GroupPeaks).
constexpr ULONG kMaxGroupPeakChannels = 32;
// levels holds one entry per channel of the group, counted from the group's channel 0 and not from
// a span's first channel; MeterSpan adds firstChannel when it reads them.
typedef void (*GroupPeakKernel)(const BYTE* src, ULONG channels, ULONG frames, uint32_t* levels);

}  // namespace

// The kernels in two instruction forms: SSE2 (every x86-64 processor) and
// SSSE3, whose byte shuffle packs 24-bit samples and swaps byte order in one
// instruction each. Both keep to 16-byte registers. The selectors hand out
// the SSSE3 form where the processor has it.
namespace {
namespace Sse2Form {
// The same source is included twice with a different macro value. The enclosing namespace keeps
// the equally named KernelTables of the two forms apart, and the #undef lets the second inclusion
// define the macro anew.
#define KR_KERNEL_SSSE3 0
#include "KernelForms.inc"
#undef KR_KERNEL_SSSE3
}  // namespace Sse2Form
}  // namespace

#if defined(__SSE2__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif
namespace {
namespace Ssse3Form {
// The pushed target option covers just the functions of this inclusion. The selectors and span
// routines stay outside it, so they also run on a processor without SSSE3.
#define KR_KERNEL_SSSE3 1
#include "KernelForms.inc"
#undef KR_KERNEL_SSSE3
}  // namespace Ssse3Form
}  // namespace
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace {

// Index of a format in the kernel tables; -1 when it is no sample format.
int FormatIndex(ULONG format) {
  // The answers are positions in the kernel tables, used for both the source and the destination
  // dimension, so this order and the order of the table entries have to change together.
  switch (format) {
    case kFormatInt16LE: return 0;
    case kFormatInt24LE: return 1;
    case kFormatInt32LE: return 2;
    case kFormatInt16BE: return 3;
    case kFormatInt24BE: return 4;
    // Both tagged codes share one index and so one kernel. CopySpan compares the codes themselves,
    // so a copy between these two goes through the kernel rather than memcpy.
    case kFormatTagged24BE:
    case kFormatTagged24BEFrame: return 5;
    default: return -1;
  }
}

// Relaxed access is enough, because the flag guards no other data: a selector needs only some
// current value of it.
std::atomic<bool> baselineOnly{false};

bool UseSsse3() {
#if defined(__SSE2__)
  // A function-local static runs the processor query once, on first use, and the language makes
  // that first use thread-safe.
  static const bool present = [] {
    __builtin_cpu_init();  // the selectors may run from another library's constructor
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return present && !baselineOnly.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

#if defined(__SSE2__)
namespace FormOf = Ssse3Form;
#else
namespace FormOf = Sse2Form;
#endif

template <class Row>
Row Pick(Row baseline, Row ssse3) {
  // Callers look up both table entries first and this picks one. In a build without SSE2 both come
  // from Sse2Form and UseSsse3 answers false.
  return UseSsse3() ? ssse3 : baseline;
}

}  // namespace

// Acts on later selections only. Kernel pointers already handed out, including those stored in the
// steps of a CopyPlan, keep their form until they are selected again.
void UseBaselineKernels(bool baseline) { baselineOnly.store(baseline, std::memory_order_relaxed); }

SampleKernel SelectCopyKernel(ULONG srcFormat, ULONG dstFormat, bool mix) {
  int s = FormatIndex(srcFormat), d = FormatIndex(dstFormat);
  if (s < 0 || d < 0) return nullptr;
  // The first index separates writing kernels from adding ones, then come source and destination.
  // CopySpan and MixSpanWithMatrix call the answer without a null test and depend on SpanValid
  // having passed the formats first.
  return Pick(Sse2Form::KernelTables::kCopy[mix ? 1 : 0][s][d], FormOf::KernelTables::kCopy[mix ? 1 : 0][s][d]);
}

GainKernel SelectGainKernel(ULONG srcFormat, ULONG dstFormat, bool mix) {
  int s = FormatIndex(srcFormat), d = FormatIndex(dstFormat);
  if (s < 0 || d < 0) return nullptr;
  return Pick(Sse2Form::KernelTables::kGain[mix ? 1 : 0][s][d], FormOf::KernelTables::kGain[mix ? 1 : 0][s][d]);
}

PeakKernel SelectPeakKernel(ULONG format) {
  int s = FormatIndex(format);
  return s < 0 ? nullptr : Pick(Sse2Form::KernelTables::kPeak[s], FormOf::KernelTables::kPeak[s]);
}

RunKernel SelectRunKernel(ULONG srcFormat, ULONG dstFormat, ULONG channels, bool mix) {
  int s = FormatIndex(srcFormat);
  // Run kernels exist for 32-bit little-endian output and runs of 2 or 4 channels. A run of 3, for
  // example, answers null and PlanCopy leaves the work to the per-channel kernel.
  if (s < 0 || dstFormat != kFormatInt32LE || (channels != 2 && channels != 4)) return nullptr;
  const int n = channels == 2 ? 0 : 1;
  return Pick(Sse2Form::KernelTables::kRunTo32[mix ? 1 : 0][s][n], FormOf::KernelTables::kRunTo32[mix ? 1 : 0][s][n]);
}

bool FindChannelRun(const ChannelGroup& group, ULONG start, ULONG* first, ULONG* length) {
  // The cap keeps the shifts of the mask below 32, so channels from 32 on are never part of a run.
  // With 8 channels and disabledMask 0x0C, start 0 gives first 0 and length 2, and start 2 gives
  // first 4 and length 4.
  ULONG count = group.channelCount < 32 ? group.channelCount : 32;
  ULONG c = start;
  while (c < count && (group.disabledMask >> c & 1)) ++c;
  // first and length are left unwritten here, so a caller may read them only after true.
  if (c >= count) return false;
  ULONG end = c;
  while (end < count && !(group.disabledMask >> end & 1)) ++end;
  *first = c;
  *length = end - c;
  return true;
}

bool LocateChannel(const ChannelGroup* groups, ULONG groupCount, ULONG channel, ULONG* group, ULONG* groupChannel) {
  for (ULONG g = 0; g < groupCount; ++g) {
    if (channel < groups[g].channelCount) {
      *group = g;
      *groupChannel = channel;
      return true;
    }
    // Disabled channels count here too. With groups of 2 and 8 channels, channel 5 becomes 3 in
    // group 1. The subtraction cannot go below zero, since the test above has found channel to be
    // at least channelCount.
    channel -= groups[g].channelCount;
  }
  return false;
}

namespace {
// Moves (group, channel) to the start of the next run at or after it.
bool NextRun(const ChannelGroup* groups, ULONG groupCount, ULONG* group, ULONG* channel, ULONG* length) {
  while (*group < groupCount) {
    ULONG first;
    if (FindChannelRun(groups[*group], *channel, &first, length)) {
      *channel = first;
      return true;
    }
    // A run never crosses a group boundary; the search goes on at channel 0 of the next group.
    // Once the groups run out, *group stays at groupCount and further calls answer false as well.
    ++*group;
    *channel = 0;
  }
  return false;
}
}  // namespace

// Moves the positions to the start of the runs but not past them; ForEachRunPair adds the channels
// it has used. The rest of a longer run is then found again from its middle: a source run of 8
// against destination runs of 2, 2 and 4 gives the pairs 2, 2 and 4.
bool NextRunPair(const ChannelGroup* srcGroups, ULONG srcGroupCount, const ChannelGroup* dstGroups,
                 ULONG dstGroupCount, ULONG* srcGroup, ULONG* srcChannel, ULONG* dstGroup, ULONG* dstChannel,
                 ULONG* count) {
  ULONG srcLength, dstLength;
  if (!NextRun(srcGroups, srcGroupCount, srcGroup, srcChannel, &srcLength)) return false;
  if (!NextRun(dstGroups, dstGroupCount, dstGroup, dstChannel, &dstLength)) return false;
  *count = srcLength < dstLength ? srcLength : dstLength;
  return true;
}

namespace {
bool SpanValid(const SampleSpan& s) {
  // firstChannel is tested first so that the subtraction cannot wrap, and subtracting avoids a sum
  // that could overflow. In a group of 8, firstChannel 6 allows up to 2 channels. An empty span
  // passes.
  return IsValidSampleFormat(s.format) && s.firstChannel <= s.groupChannels &&
         s.channels <= s.groupChannels - s.firstChannel;
}
}  // namespace

LONG CopySpan(ULONG frames, bool mix, const SampleSpan& src, const BYTE* srcFrame, const SampleSpan& dst,
              BYTE* dstFrame, const ULONGLONG* gains) {
  // The arguments are checked before the test for zero frames, so a bad span is answered with an
  // error even when nothing would move. RunCopyPlan keeps this same order.
  if (!SpanValid(src) || !SpanValid(dst) || src.channels != dst.channels || !srcFrame || !dstFrame) {
    return kStreamBadArgument;
  }
  if (frames == 0 || src.channels == 0) return 0;
  ULONG srcWidth = BytesPerSample(src.format), dstWidth = BytesPerSample(dst.format);
  ULONG srcStride = srcWidth * src.groupChannels, dstStride = dstWidth * dst.groupChannels;
  const BYTE* s = srcFrame + src.firstChannel * srcWidth;
  BYTE* d = dstFrame + dst.firstChannel * dstWidth;
  // Gains that are all unity leave anyGain false and take the plain path. Without a gains array
  // sameGain stays true, which opens the single-call path below.
  bool anyGain = false, sameGain = true;
  if (gains) {
    for (ULONG i = 0; i < src.channels; ++i) {
      anyGain |= gains[i] != kGainUnity;
      sameGain &= gains[i] == gains[0];
    }
  }
  // Whole frames on both sides with one gain for every channel: the samples
  // of the span are contiguous, so one kernel call covers them all.
  size_t samples = size_t(frames) * src.channels;
  // The samples are handled as one long channel whose stride is the sample width: 480 frames of 8
  // channels become 3840 samples. A kernel counts in 32 bits, so a larger product falls through to
  // the per-channel loops. The last clause leaves an unchanged copy to memcpy.
  if (sameGain && src.channels == src.groupChannels && dst.channels == dst.groupChannels && samples <= 0xFFFFFFFFu &&
      !(!mix && !anyGain && src.format == dst.format)) {
    if (anyGain) SelectGainKernel(src.format, dst.format, mix)(s, srcWidth, d, dstWidth, ULONG(samples), gains[0]);
    else SelectCopyKernel(src.format, dst.format, mix)(s, srcWidth, d, dstWidth, ULONG(samples));
    return 0;
  }
  if (anyGain) {
    SampleKernel plain = SelectCopyKernel(src.format, dst.format, mix);
    GainKernel gain = SelectGainKernel(src.format, dst.format, mix);
    for (ULONG i = 0; i < src.channels; ++i, s += srcWidth, d += dstWidth) {
      // Only unity is singled out. A zero gain still has to run its kernel, because without mix
      // the old destination samples must be overwritten.
      if (gains[i] == kGainUnity) plain(s, srcStride, d, dstStride, frames);
      else gain(s, srcStride, d, dstStride, frames, gains[i]);
    }
    return 0;
  }
  if (!mix && src.format == dst.format && src.firstChannel == 0 && dst.firstChannel == 0 &&
      src.channels == src.groupChannels && dst.channels == dst.groupChannels) {
    // Both sides hold the same number of channels here, so frames have equal size. The bytes move
    // unchanged, tag bytes included, and the cast keeps the byte count from wrapping at 32 bits.
    std::memcpy(d, s, size_t(frames) * srcStride);
    return 0;
  }
  SampleKernel plain = SelectCopyKernel(src.format, dst.format, mix);
  // Each pass handles one channel over all frames, stepping a whole frame per sample, so the
  // group's channels outside the span are left as they are.
  for (ULONG i = 0; i < src.channels; ++i, s += srcWidth, d += dstWidth) plain(s, srcStride, d, dstStride, frames);
  return 0;
}

namespace {
// Pairs the channel runs of two layouts from channel srcFirst and dstFirst
// on, for at most channelCount channels: pair(srcGroup, srcChannel,
// dstGroup, dstChannel, channels) for each pair in order, until it answers
// other than 0 (which is then answered).
template <class Pair>
LONG ForEachRunPair(const ChannelGroup* srcGroups, ULONG srcGroupCount, ULONG srcFirst, const ChannelGroup* dstGroups,
                    ULONG dstGroupCount, ULONG dstFirst, ULONG channelCount, Pair pair) {
  ULONG sg, sc, dg, dc, run;
  // A first channel beyond its layout is an error unless no channels were asked for. srcFirst and
  // dstFirst count disabled channels, whereas channelCount is used up by paired enabled ones.
  if (!LocateChannel(srcGroups, srcGroupCount, srcFirst, &sg, &sc) ||
      !LocateChannel(dstGroups, dstGroupCount, dstFirst, &dg, &dc)) {
    return channelCount == 0 ? 0 : kStreamBadArgument;
  }
  ULONG remaining = channelCount;
  // Running out of either layout before remaining reaches 0 is no error; the answer is still 0.
  while (remaining != 0 && NextRunPair(srcGroups, srcGroupCount, dstGroups, dstGroupCount, &sg, &sc, &dg, &dc, &run)) {
    if (run > remaining) run = remaining;
    LONG status = pair(sg, sc, dg, dc, run);
    if (status != 0) return status;
    sc += run;
    dc += run;
    // kAllChannels marks an unlimited walk and must not be counted down. For a limit of 6 over
    // runs of 4, the first pair takes 4 channels and the second is cut to 2.
    if (remaining != kAllChannels) remaining -= run;
  }
  return 0;
}
}  // namespace

LONG CopyLayouts(ULONG frames, bool mix, const ChannelGroup* srcGroups, ULONG srcGroupCount,
                 const BYTE* const* srcBuffers, ULONG srcFrameOffset, ULONG srcFirst, const ChannelGroup* dstGroups,
                 ULONG dstGroupCount, BYTE* const* dstBuffers, ULONG dstFrameOffset, ULONG dstFirst,
                 ULONG channelCount) {
  if (!srcGroups || !dstGroups || !srcBuffers || !dstBuffers || srcGroupCount > kMaxRingBlocks ||
      dstGroupCount > kMaxRingBlocks) {
    return kStreamBadArgument;
  }
  return ForEachRunPair(
      srcGroups, srcGroupCount, srcFirst, dstGroups, dstGroupCount, dstFirst, channelCount,
      [&](ULONG sg, ULONG sc, ULONG dg, ULONG dc, ULONG run) -> LONG {
        const ChannelGroup& s = srcGroups[sg];
        const ChannelGroup& d = dstGroups[dg];
        // Answering 0 keeps the walk going, and the skipped channels still count against
        // channelCount, so later channels keep their partners.
        if (!srcBuffers[sg] || !dstBuffers[dg]) return 0;
        SampleSpan ss{s.format, s.channelCount, sc, run};
        SampleSpan ds{d.format, d.channelCount, dc, run};
        const BYTE* srcFrame = srcBuffers[sg] + size_t(srcFrameOffset) * BytesPerSample(s.format) * s.channelCount;
        BYTE* dstFrame = dstBuffers[dg] + size_t(dstFrameOffset) * BytesPerSample(d.format) * d.channelCount;
        return CopySpan(frames, mix, ss, srcFrame, ds, dstFrame, nullptr);
      });
}

LONG PlanCopy(CopyPlan* plan, bool mix, const ChannelGroup* srcGroups, ULONG srcGroupCount, ULONG srcFirst,
              const ChannelGroup* dstGroups, ULONG dstGroupCount, ULONG dstFirst, ULONG channelCount) {
  *plan = CopyPlan{};
  // The arguments are stored before the check and the walk, because a plan with too many pairs
  // passes them to CopyLayouts on every run.
  plan->mix = mix;
  plan->srcGroups = srcGroups;
  plan->srcGroupCount = srcGroupCount;
  plan->srcFirst = srcFirst;
  plan->dstGroups = dstGroups;
  plan->dstGroupCount = dstGroupCount;
  plan->dstFirst = dstFirst;
  plan->channelCount = channelCount;
  if (!srcGroups || !dstGroups || srcGroupCount > kMaxRingBlocks || dstGroupCount > kMaxRingBlocks) {
    plan->status = kStreamBadArgument;
    return plan->status;
  }
  // A private signal that stops ForEachRunPair when the step array is full; it is turned back into
  // 0 below and does not reach the caller.
  constexpr LONG kFull = 1;
  LONG status = ForEachRunPair(
      srcGroups, srcGroupCount, srcFirst, dstGroups, dstGroupCount, dstFirst, channelCount,
      [&](ULONG sg, ULONG sc, ULONG dg, ULONG dc, ULONG run) -> LONG {
        if (plan->stepCount == kMaxPlanSteps) return kFull;
        const ChannelGroup& s = srcGroups[sg];
        const ChannelGroup& d = dstGroups[dg];
        const SampleSpan ss{s.format, s.channelCount, sc, run}, ds{d.format, d.channelCount, dc, run};
        CopyStep& step = plan->steps[plan->stepCount++];
        step.srcGroup = sg;
        step.dstGroup = dg;
        step.srcWidth = BytesPerSample(s.format);
        step.dstWidth = BytesPerSample(d.format);
        // Everything is kept in bytes so that a run needs no format lookups. For a 3-byte format
        // in a group of 8 with the run at channel 2, the frame is 24 bytes and the skip 6.
        step.srcFrame = step.srcWidth * s.channelCount;
        step.dstFrame = step.dstWidth * d.channelCount;
        step.srcSkip = sc * step.srcWidth;
        step.dstSkip = dc * step.dstWidth;
        step.channels = run;
        step.kernel = nullptr;
        step.run = nullptr;
        // The forms CopySpan picks for a span pair without gains.
        const bool whole = ss.channels == ss.groupChannels && ds.channels == ds.groupChannels;
        // A bad pair is recorded instead of failing the plan, since CopyLayouts would move the
        // pairs before it first and would ignore it if one of its buffers were null.
        if (!SpanValid(ss) || !SpanValid(ds)) {
          step.form = CopyStep::kRefused;
        } else if (whole && !mix && s.format == d.format) {
          step.form = CopyStep::kBlock;
        } else {
          step.form = whole ? CopyStep::kWhole : CopyStep::kChannels;
          step.kernel = SelectCopyKernel(s.format, d.format, mix);
          // A run kernel reads whole source frames, so the run must fill the source group. The
          // per-channel kernel is stored as well, for the frames the run kernel leaves over.
          if (!whole && ss.channels == ss.groupChannels) step.run = SelectRunKernel(s.format, d.format, run, mix);
        }
        return 0;
      });
  if (status == kFull) {
    plan->walk = true;
    // Dropping the recorded steps keeps half a pairing from ever being run.
    plan->stepCount = 0;
    status = 0;
  }
  plan->status = status;
  return status;
}

LONG RunCopyPlan(const CopyPlan& plan, ULONG frames, const BYTE* const* srcBuffers, ULONG srcFrameOffset,
                 BYTE* const* dstBuffers, ULONG dstFrameOffset) {
  if (plan.walk) {
    return CopyLayouts(frames, plan.mix, plan.srcGroups, plan.srcGroupCount, srcBuffers, srcFrameOffset, plan.srcFirst,
                       plan.dstGroups, plan.dstGroupCount, dstBuffers, dstFrameOffset, plan.dstFirst,
                       plan.channelCount);
  }
  if (!srcBuffers || !dstBuffers) return kStreamBadArgument;
  for (ULONG i = 0; i < plan.stepCount; ++i) {
    const CopyStep& step = plan.steps[i];
    const BYTE* srcBase = srcBuffers[step.srcGroup];
    BYTE* dstBase = dstBuffers[step.dstGroup];
    if (!srcBase || !dstBase) continue;  // a group without a buffer skips its channels
    // This test comes after the null-buffer test and before the zero-frames test, which matches
    // the order of checks in CopyLayouts and CopySpan.
    if (step.form == CopyStep::kRefused) return kStreamBadArgument;
    if (frames == 0) continue;
    const BYTE* s = srcBase + size_t(srcFrameOffset) * step.srcFrame + step.srcSkip;
    BYTE* d = dstBase + size_t(dstFrameOffset) * step.dstFrame + step.dstSkip;
    const size_t samples = size_t(frames) * step.channels;
    if (step.form == CopyStep::kBlock) {
      std::memcpy(d, s, size_t(frames) * step.srcFrame);
    } else if (step.form == CopyStep::kWhole && samples <= 0xFFFFFFFFu) {
      step.kernel(s, step.srcWidth, d, step.dstWidth, ULONG(samples));
    } else {
      // The run kernel may answer fewer frames than asked. If it does 96 of 100, the loop below
      // moves the other 4 channel by channel. A kWhole step whose sample count exceeds 32 bits
      // also lands here, with done at 0.
      ULONG done = step.run && step.form == CopyStep::kChannels ? step.run(s, d, step.dstFrame, frames) : 0;
      s += size_t(done) * step.srcFrame;
      d += size_t(done) * step.dstFrame;
      for (ULONG c = 0; done < frames && c < step.channels; ++c, s += step.srcWidth, d += step.dstWidth) {
        step.kernel(s, step.srcFrame, d, step.dstFrame, frames - done);
      }
    }
  }
  // Carries an error found while planning, such as a first channel outside its layout, to every
  // run of the plan.
  return plan.status;
}

LONG MixSpanWithMatrix(ULONG frames, const SampleSpan& src, const ULONGLONG* const* rows, ULONG firstRow,
                       const BYTE* srcFrame, const SampleSpan& dst, BYTE* dstFrame, ULONG firstColumn) {
  if (!SpanValid(src) || !SpanValid(dst) || !rows || !srcFrame || !dstFrame) return kStreamBadArgument;
  if (frames == 0) return 0;
  ULONG srcWidth = BytesPerSample(src.format), dstWidth = BytesPerSample(dst.format);
  ULONG srcStride = srcWidth * src.groupChannels, dstStride = dstWidth * dst.groupChannels;
  // Both kernels add, so the destination must already hold silence or earlier mix input when this
  // is called.
  SampleKernel plain = SelectCopyKernel(src.format, dst.format, true);
  GainKernel gained = SelectGainKernel(src.format, dst.format, true);
  for (ULONG i = 0; i < src.channels; ++i) {
    // One row per source channel, one cell per destination channel. The row pointers from firstRow
    // to firstRow + src.channels - 1 are all read.
    const ULONGLONG* row = rows[firstRow + i];
    const BYTE* s = srcFrame + (src.firstChannel + i) * srcWidth;
    for (ULONG j = 0; j < dst.channels; ++j) {
      ULONGLONG g = row[firstColumn + j];
      // Adding a sample scaled by zero changes nothing, so the pass is skipped; sparse matrices
      // then cost only their nonzero cells.
      if (g == 0) continue;
      BYTE* d = dstFrame + (dst.firstChannel + j) * dstWidth;
      if (g == kGainUnity) plain(s, srcStride, d, dstStride, frames);
      else gained(s, srcStride, d, dstStride, frames, g);
    }
  }
  return 0;
}

LONG MeterSpan(ULONG frames, const SampleSpan& span, const BYTE* frame, ULONG* peaks) {
  if (!frame || !peaks || !SpanValid(span)) return kStreamBadArgument;
  if (frames == 0) return 0;
  ULONG width = BytesPerSample(span.format);
  PeakKernel peak = SelectPeakKernel(span.format);
  ULONG done = 0;
  // A span of at least half its group: one pass over the group's whole
  // frames. The last frame is whole in memory only when the span ends with
  // the group; otherwise its channels are metered one by one below.
  if (span.channels >= 2 && 2 * span.channels >= span.groupChannels && span.groupChannels <= kMaxGroupPeakChannels) {
    // With a group of 8, a span of channels 0 to 6 and 100 frames, 99 frames go through the group
    // pass and the last one is metered per channel, so its channel 7 is not read.
    ULONG whole = span.firstChannel + span.channels == span.groupChannels ? frames : frames - 1;
    uint32_t levels[kMaxGroupPeakChannels] = {};
    int s = FormatIndex(span.format);
    Pick(Sse2Form::KernelTables::kGroupPeak[s], FormOf::KernelTables::kGroupPeak[s])(frame, span.groupChannels, whole,
                                                                                      levels);
    for (ULONG i = 0; i < span.channels; ++i) {
      // Merges by maximum and never lowers a peak, so peaks build up over several calls until the
      // caller resets them.
      peaks[i] = levels[span.firstChannel + i] > peaks[i] ? levels[span.firstChannel + i] : peaks[i];
    }
    done = whole;
  }
  // Narrow spans arrive with done at 0 and are metered entirely here. The kernel raises peaks[i]
  // itself, so it continues from the group pass.
  if (done < frames) {
    const BYTE* rest = frame + size_t(done) * width * span.groupChannels;
    for (ULONG i = 0; i < span.channels; ++i) {
      peak(rest + (span.firstChannel + i) * width, width * span.groupChannels, frames - done, &peaks[i]);
    }
  }
  return 0;
}

// Only the bytes of the sample at each stride are cleared, which leaves the other channels of a
// frame alone. Zero reads the same in either byte order.
void FillSilence16(BYTE* dst, ULONG stride, ULONG count) {
  for (ULONG i = 0; i < count; ++i, dst += stride) Store16(dst, 0);
}
void FillSilence24(BYTE* dst, ULONG stride, ULONG count) {
  for (ULONG i = 0; i < count; ++i, dst += stride) dst[0] = dst[1] = dst[2] = 0;
}
// Clears all four bytes of each sample, whatever the format keeps in them.
void FillSilence32(BYTE* dst, ULONG stride, ULONG count) {
  for (ULONG i = 0; i < count; ++i, dst += stride) Store32(dst, 0);
}
