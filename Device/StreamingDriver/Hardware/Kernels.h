// Sample-format conversion kernels and the span routines above them.
//
// Every sample is read into a canonical signed 32-bit value with the sample
// in the top bits (big-endian formats byte-swapped, a tag byte dropped) and
// written back from the top bits of it (narrowing truncates). Mixing adds at
// the destination's width and wraps: there is no saturation anywhere.
#pragma once

#include "Formats.h"

// (source, source stride in bytes, destination, destination stride in bytes,
// sample count) -> 0. Source and destination never overlap.
typedef LONG (*SampleKernel)(const BYTE* src, ULONG srcStride, BYTE* dst, ULONG dstStride, ULONG count);
// The same with a 32.32 gain.
typedef LONG (*GainKernel)(const BYTE* src, ULONG srcStride, BYTE* dst, ULONG dstStride, ULONG count,
                           ULONGLONG gain);
// (source, stride, count, inout peak) -> 0.
typedef LONG (*PeakKernel)(const BYTE* src, ULONG stride, ULONG count, ULONG* peak);
// (source frames, destination, destination frame stride, frames) -> frames
// done: whole source frames of a few channels into a run of as many adjacent
// channels of wider destination frames, as the plain kernel per channel.
typedef ULONG (*RunKernel)(const BYTE* src, BYTE* dst, ULONG dstStride, ULONG frames);

// The plain kernel of a pair (adding when mix is set); null for a code that
// is not a sample format.
SampleKernel SelectCopyKernel(ULONG srcFormat, ULONG dstFormat, bool mix);
GainKernel SelectGainKernel(ULONG srcFormat, ULONG dstFormat, bool mix);
PeakKernel SelectPeakKernel(ULONG format);
// The run kernel of a pair for runs of `channels` (null where there is none:
// then the plain kernel per channel).
RunKernel SelectRunKernel(ULONG srcFormat, ULONG dstFormat, ULONG channels, bool mix);
// The selectors hand out the fastest form of each kernel the processor runs;
// true makes them hand out the SSE2 baseline form instead (the forms give
// the same results: tests hold both to the same model).
void UseBaselineKernels(bool baseline);

// A span: channels [firstChannel, firstChannel + channels) of a group whose
// frames hold groupChannels interleaved samples of one format.
struct SampleSpan {
  ULONG format;
  ULONG groupChannels;
  ULONG firstChannel;
  ULONG channels;
};
static_assert(sizeof(SampleSpan) == 16);

// The channel run of a group that starts at or after channel start: the
// lowest enabled channel at or above it, up to the next disabled one.
bool FindChannelRun(const ChannelGroup& group, ULONG start, ULONG* first, ULONG* length);

// Turns a channel index counted across the groups of a layout into a group
// and a channel within it; false when the layout has fewer channels.
bool LocateChannel(const ChannelGroup* groups, ULONG groupCount, ULONG channel, ULONG* group, ULONG* groupChannel);

// The next channel run of each layout from the given positions (which are
// moved to the runs' starts); count = the shorter run. False when either
// layout is exhausted.
bool NextRunPair(const ChannelGroup* srcGroups, ULONG srcGroupCount, const ChannelGroup* dstGroups,
                 ULONG dstGroupCount, ULONG* srcGroup, ULONG* srcChannel, ULONG* dstGroup, ULONG* dstChannel,
                 ULONG* count);

// Moves frames of a span pair. srcFrame and dstFrame address the first frame
// of the groups (the span's first channel is found inside it). gains, when
// given, holds one gain per span channel.
LONG CopySpan(ULONG frames, bool mix, const SampleSpan& src, const BYTE* srcFrame, const SampleSpan& dst,
              BYTE* dstFrame, const ULONGLONG* gains);

// Pairs the channel runs of two layouts held in buffer arrays (one pointer
// per group) and moves frames between them, from channel srcFirst of the
// source and dstFirst of the destination, for at most channelCount channels
// (kAllChannels: until a layout ends). Frame offsets are in frames of each
// group. A null buffer of a group skips the channels it pairs with.
constexpr ULONG kAllChannels = 0xFFFFFFFF;
LONG CopyLayouts(ULONG frames, bool mix, const ChannelGroup* srcGroups, ULONG srcGroupCount,
                 const BYTE* const* srcBuffers, ULONG srcFrameOffset, ULONG srcFirst, const ChannelGroup* dstGroups,
                 ULONG dstGroupCount, BYTE* const* dstBuffers, ULONG dstFrameOffset, ULONG dstFirst,
                 ULONG channelCount);

// A copy plan: the channel-run pairing of two layouts (as CopyLayouts walks
// it) worked out once, with the kernel and the byte offsets of every pair,
// so that moving frames between buffers of those layouts only calls the
// kernels. Running a plan makes the moves CopyLayouts makes for the same
// arguments, in the same order, and answers what it answers. A pairing of
// more runs than a plan holds keeps the layouts' addresses and runs
// CopyLayouts over them (those layouts must then stay as they are).
constexpr ULONG kMaxPlanSteps = 32;
struct CopyStep {
  enum Form : ULONG { kBlock, kWhole, kChannels, kRefused };
  Form form;
  SampleKernel kernel;
  RunKernel run;  // kChannels with whole source frames: the first frames in one pass
  ULONG srcGroup, dstGroup;
  ULONG srcFrame, dstFrame;  // bytes per frame of each group
  ULONG srcSkip, dstSkip;    // bytes from a frame's start to the run's first sample
  ULONG srcWidth, dstWidth;
  ULONG channels;
};
struct CopyPlan {
  LONG status = kStreamBadArgument;  // answered after the steps ran
  ULONG stepCount = 0;
  bool walk = false;                 // too many runs: CopyLayouts over the arguments below
  bool mix = false;
  const ChannelGroup* srcGroups = nullptr;
  ULONG srcGroupCount = 0;
  ULONG srcFirst = 0;
  const ChannelGroup* dstGroups = nullptr;
  ULONG dstGroupCount = 0;
  ULONG dstFirst = 0;
  ULONG channelCount = 0;
  CopyStep steps[kMaxPlanSteps];
};
// Fills plan for CopyLayouts' layout arguments; answers plan->status.
LONG PlanCopy(CopyPlan* plan, bool mix, const ChannelGroup* srcGroups, ULONG srcGroupCount, ULONG srcFirst,
              const ChannelGroup* dstGroups, ULONG dstGroupCount, ULONG dstFirst, ULONG channelCount);
LONG RunCopyPlan(const CopyPlan& plan, ULONG frames, const BYTE* const* srcBuffers, ULONG srcFrameOffset,
                 BYTE* const* dstBuffers, ULONG dstFrameOffset);

// Mixes every source channel into every destination channel of the span
// with the gain of its matrix cell rows[firstRow + i][firstColumn + j].
LONG MixSpanWithMatrix(ULONG frames, const SampleSpan& src, const ULONGLONG* const* rows, ULONG firstRow,
                       const BYTE* srcFrame, const SampleSpan& dst, BYTE* dstFrame, ULONG firstColumn);

// peaks[i] = max(peaks[i], peak level of span channel i over frames).
LONG MeterSpan(ULONG frames, const SampleSpan& span, const BYTE* frame, ULONG* peaks);

void FillSilence16(BYTE* dst, ULONG stride, ULONG count);
void FillSilence24(BYTE* dst, ULONG stride, ULONG count);
void FillSilence32(BYTE* dst, ULONG stride, ULONG count);
