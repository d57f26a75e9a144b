#include "MultiChannelRing.h"

#include <cstring>

#include "ntddk.h"

PVOID PoolAllocator::Allocate(SIZE_T size, PVOID* handle) {
  PVOID p = ExAllocatePoolWithTag(static_cast<POOL_TYPE>(poolType_), size, tag_);
  *handle = p;
  return p;
}

void PoolAllocator::Free(PVOID handle, SIZE_T) {
  if (handle) ExFreePoolWithTag(handle, tag_);
}

PVOID ContiguousAllocator::Allocate(SIZE_T size, PVOID* handle) {
  PHYSICAL_ADDRESS lowest, highest, boundary;
  lowest.QuadPart = 0;
  highest.QuadPart = 0xFFFFFFFF;
  boundary.QuadPart = 0;
  PVOID p = MmAllocateContiguousMemorySpecifyCache(size, lowest, highest, boundary, MmCached);
  *handle = p;
  return p;
}

void ContiguousAllocator::Free(PVOID handle, SIZE_T) {
  if (handle) MmFreeContiguousMemory(handle);
}

MultiChannelRing::~MultiChannelRing() { Reset(); }

void MultiChannelRing::Construct(RingAllocator* allocator, ULONG granularity) {
  Reset();
  allocator_ = allocator;
  granularity_ = granularity ? granularity : 1;
}

void MultiChannelRing::SetSilence16() {
  std::memset(pattern_, 0, sizeof pattern_);
  patternLength_ = 2;
}

void MultiChannelRing::FreeBlocks() {
  for (ULONG n = 0; n < kMaxRingBlocks; ++n) {
    if (data_[n] && allocator_) allocator_->Free(handle_[n], allocated_[n]);
    data_[n] = nullptr;
    handle_[n] = nullptr;
    allocated_[n] = 0;
  }
}

void MultiChannelRing::FreeRuns() {
  if (runs_) ExFreePoolWithTag(runs_, kTagGeneral);
  runs_ = nullptr;
  runCount_ = 0;
}

void MultiChannelRing::Reset() {
  ++layoutEpoch_;
  FreeBlocks();
  FreeRuns();
  blockCount_ = 0;
  capacity_ = 0;
  guard_ = 0;
  write_ = read_ = 0;
  groupCount_ = 0;
  for (ULONG& f : frameSize_) f = 1;
  SetSilence16();
}

LONG MultiChannelRing::AllocateBlocks(ULONG capacity, ULONG blockCount, const ULONG* frameSizes, ULONG guard) {
  if (capacity < 2) {
    FreeBlocks();
    blockCount_ = 0;
    capacity_ = 0;
    guard_ = 0;
    write_ = read_ = 0;
    for (ULONG& f : frameSize_) f = 1;
    return kStreamOk;
  }
  if (blockCount > kMaxRingBlocks || !frameSizes) return kStreamRefused;
  if (blockCount == 0) blockCount = 1;
  ULONG keptGuard = (guard ? guard : 1);
  keptGuard = (keptGuard < capacity ? keptGuard : capacity) - 1;

  ULONG need[kMaxRingBlocks];
  bool reallocate = blockCount > blockCount_;
  for (ULONG n = 0; n < blockCount; ++n) {
    ULONGLONG frameSize = frameSizes[n] ? frameSizes[n] : 1;
    ULONGLONG bytes = frameSize * (ULONGLONG(capacity) + keptGuard);
    bytes = (bytes + granularity_ - 1) / granularity_ * granularity_;
    if (bytes > 0xFFFFFFFFull || !allocator_) {
      Reset();
      return kStreamNoMemory;
    }
    need[n] = ULONG(bytes);
    if (need[n] > allocated_[n] || !data_[n]) reallocate = true;
  }
  // Blocks beyond the new count go.
  for (ULONG n = blockCount; n < kMaxRingBlocks; ++n) {
    if (data_[n]) allocator_->Free(handle_[n], allocated_[n]);
    data_[n] = nullptr;
    handle_[n] = nullptr;
    allocated_[n] = 0;
    frameSize_[n] = 1;
  }
  if (reallocate) {
    FreeBlocks();
    for (ULONG n = 0; n < blockCount; ++n) {
      data_[n] = static_cast<BYTE*>(allocator_->Allocate(need[n], &handle_[n]));
      if (!data_[n]) {
        Reset();
        return kStreamNoMemory;
      }
      allocated_[n] = need[n];
    }
  }
  for (ULONG n = 0; n < blockCount; ++n) {
    frameSize_[n] = frameSizes[n] ? frameSizes[n] : 1;
    std::memset(data_[n], 0, allocated_[n]);
  }
  blockCount_ = blockCount;
  capacity_ = capacity;
  guard_ = keptGuard;
  write_ = read_ = 0;
  return kStreamOk;
}

LONG MultiChannelRing::SetLayout(ULONG capacity, ULONG groupCount, const ChannelGroup* groups, ULONG guard) {
  if (groupCount > kMaxRingBlocks || (groupCount && !groups)) return kStreamRefused;
  for (ULONG g = 0; g < groupCount; ++g) {
    if (!IsValidSampleFormat(groups[g].format) || groups[g].channelCount > 32 ||
        groups[g].reservedCount > groups[g].channelCount) {
      return kStreamBadArgument;
    }
  }
  ChannelGroup copy[kMaxRingBlocks];
  ULONG frameSizes[kMaxRingBlocks] = {};  // without groups: one block of 1-byte frames
  for (ULONG g = 0; g < groupCount; ++g) {
    copy[g] = groups[g];
    frameSizes[g] = BytesPerSample(groups[g].format) * groups[g].channelCount;
  }
  FreeRuns();
  ++layoutEpoch_;
  std::memcpy(groupStore_, copy, sizeof(ChannelGroup) * groupCount);
  groupCount_ = groupCount;
  SetSilence16();
  LONG status = AllocateBlocks(capacity, groupCount, frameSizes, guard);
  if (status != kStreamOk) {
    Reset();
    return status;
  }
  for (ULONG g = 0; g < groupCount; ++g) {
    if (groups[g].format == kFormatTagged24BEFrame) patternLength_ = 0;  // a zero whole frame per block
  }
  // The channel-run table: one entry per run of every group, groups in order.
  ULONG runs = 0;
  for (ULONG g = 0; g < groupCount; ++g) {
    ULONG first, length, c = 0;
    while (FindChannelRun(groupStore_[g], c, &first, &length)) {
      ++runs;
      c = first + length;
    }
  }
  if (runs) {
    runs_ = static_cast<ChannelRunEntry*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ChannelRunEntry) * runs, kTagGeneral));
    if (!runs_) {
      Reset();
      return kStreamNoMemory;
    }
    ULONG i = 0;
    for (ULONG g = 0; g < groupCount; ++g) {
      ULONG first, length, c = 0;
      while (FindChannelRun(groupStore_[g], c, &first, &length)) {
        runs_[i++] = {groupStore_[g].format, groupStore_[g].channelCount, first, length, g};
        c = first + length;
      }
    }
    runCount_ = runs;
  }
  return kStreamOk;
}

ULONG MultiChannelRing::FreeSpace(ULONG position) const {
  if (capacity_ == 0) return 0;
  if (position < capacity_) {
    return position < read_ ? read_ - position - 1 : read_ - position + capacity_ - 1;
  }
  ULONG used = write_ >= read_ ? write_ - read_ : write_ + capacity_ - read_;
  return capacity_ - 1 - used;
}

ULONG MultiChannelRing::ContiguousWritable(ULONG* beforeWrap, ULONG* afterWrap) const {
  ULONG free = FreeSpace(write_);
  ULONG toEnd = capacity_ - write_;
  *beforeWrap = free < toEnd ? free : toEnd;
  *afterWrap = free - *beforeWrap;
  return write_;
}

LONG MultiChannelRing::BlockAddress(ULONG block, ULONG position, BYTE** address, ULONG* bytesToEnd, BYTE** start,
                                    ULONG* bytesFromStart) const {
  if (position >= capacity_ || block >= blockCount_) return kStreamRefused;
  ULONG fs = frameSize_[block];
  if (address) *address = data_[block] + size_t(position) * fs;
  if (bytesToEnd) *bytesToEnd = (capacity_ - position) * fs;
  if (start) *start = data_[block];
  if (bytesFromStart) *bytesFromStart = position * fs;
  return kStreamOk;
}

LONG MultiChannelRing::SetWriteIndex(ULONG position) {
  if (position >= capacity_) return kStreamBadArgument;
  write_ = position;
  return kStreamOk;
}

void MultiChannelRing::MirrorGuard(ULONG position, ULONG frames) {
  // Frames [position, position + frames) modulo capacity; those that fall in
  // [0, guard) are copied behind the end.
  if (guard_ == 0 || frames == 0) return;
  auto mirror = [this](ULONG from, ULONG to) {  // [from, to) within [0, capacity)
    ULONG end = to < guard_ ? to : guard_;
    if (from >= end) return;
    for (ULONG n = 0; n < blockCount_; ++n) {
      ULONG fs = frameSize_[n];
      std::memcpy(data_[n] + size_t(capacity_ + from) * fs, data_[n] + size_t(from) * fs, size_t(end - from) * fs);
    }
  };
  if (frames > capacity_) frames = capacity_;
  ULONG firstEnd = position + frames;
  if (firstEnd <= capacity_) {
    mirror(position, firstEnd);
  } else {
    mirror(position, capacity_);
    mirror(0, firstEnd - capacity_);
  }
}

LONG MultiChannelRing::CommitWrite(ULONG position, ULONG frames) {
  if (capacity_ == 0) return kStreamBadArgument;
  ULONG old = write_;
  write_ = position % capacity_;
  if (frames > FreeSpace(write_)) {
    write_ = old;
    return kStreamBadArgument;
  }
  MirrorGuard(write_, frames);
  write_ = ULONG((ULONGLONG(write_) + frames) % capacity_);
  return LONG(write_);
}

LONG MultiChannelRing::CopyPlain(const BYTE* const* buffers, ULONG srcFrameOffset, ULONG frames) {
  if (!buffers || frames > FreeSpace(write_)) return kStreamBadArgument;
  ULONG first = capacity_ - write_ < frames ? capacity_ - write_ : frames;
  for (ULONG n = 0; n < blockCount_; ++n) {
    if (!buffers[n]) continue;
    ULONG fs = frameSize_[n];
    const BYTE* src = buffers[n] + size_t(srcFrameOffset) * fs;
    std::memcpy(data_[n] + size_t(write_) * fs, src, size_t(first) * fs);
    if (frames > first) std::memcpy(data_[n], src + size_t(first) * fs, size_t(frames - first) * fs);
  }
  return kStreamOk;
}

LONG MultiChannelRing::CheckMapped(bool mix, ULONG firstRingChannel, const ChannelGroup* srcGroups,
                                   ULONG srcGroupCount, ULONG channelCount, bool* plain) const {
  *plain = false;
  if (!srcGroups || srcGroupCount == 0 || srcGroupCount > kMaxRingBlocks) return kStreamBadArgument;
  ULONG srcChannels = 0, ringChannels = 0;
  for (ULONG g = 0; g < srcGroupCount; ++g) srcChannels += srcGroups[g].channelCount;
  for (ULONG g = 0; g < groupCount_; ++g) ringChannels += groups_[g].channelCount;
  if (firstRingChannel >= ringChannels || channelCount > srcChannels) return kStreamBadArgument;

  bool same = !mix && firstRingChannel == 0 && srcGroupCount == groupCount_ && channelCount == ringChannels;
  for (ULONG g = 0; same && g < srcGroupCount; ++g) {
    same = srcGroups[g].format == groups_[g].format && srcGroups[g].channelCount == groups_[g].channelCount &&
           srcGroups[g].reservedCount == 0 && groups_[g].reservedCount == 0 &&
           srcGroups[g].disabledMask == groups_[g].disabledMask;
  }
  *plain = same;
  return kStreamOk;
}

LONG MultiChannelRing::WriteMapped(ULONG frames, bool mix, ULONG firstRingChannel, const ChannelGroup* srcGroups,
                                   ULONG srcGroupCount, const BYTE* const* srcBuffers, ULONG srcFrameOffset,
                                   ULONG channelCount) {
  if (!srcBuffers || capacity_ == 0 || frames > FreeSpace(write_)) return kStreamBadArgument;
  bool same;
  LONG status = CheckMapped(mix, firstRingChannel, srcGroups, srcGroupCount, channelCount, &same);
  if (status != kStreamOk) return status;
  if (same) {
    status = CopyPlain(srcBuffers, srcFrameOffset, frames);
  } else {
    ULONG first = capacity_ - write_ < frames ? capacity_ - write_ : frames;
    status = CopyLayouts(first, mix, srcGroups, srcGroupCount, srcBuffers, srcFrameOffset, 0, groups_, groupCount_,
                         data_, write_, firstRingChannel, channelCount);
    if (status == kStreamOk && frames > first) {
      status = CopyLayouts(frames - first, mix, srcGroups, srcGroupCount, srcBuffers, srcFrameOffset + first, 0,
                           groups_, groupCount_, data_, 0, firstRingChannel, channelCount);
    }
  }
  if (status != kStreamOk) return status;
  LONG committed = CommitWrite(write_, frames);
  return committed < 0 ? committed : kStreamOk;
}

void MultiChannelRing::PlanWrite(RingWritePlan* plan, bool mix, ULONG firstRingChannel, const ChannelGroup* srcGroups,
                                 ULONG srcGroupCount, ULONG channelCount) const {
  plan->layoutEpoch = layoutEpoch_;
  plan->status = CheckMapped(mix, firstRingChannel, srcGroups, srcGroupCount, channelCount, &plan->plain);
  if (plan->status == kStreamOk && !plan->plain) {
    PlanCopy(&plan->copy, mix, srcGroups, srcGroupCount, 0, groups_, groupCount_, firstRingChannel, channelCount);
  }
}

LONG MultiChannelRing::WritePlanned(const RingWritePlan& plan, ULONG frames, const BYTE* const* srcBuffers,
                                    ULONG srcFrameOffset) {
  if (plan.layoutEpoch != layoutEpoch_) return kStreamBadArgument;
  if (!srcBuffers || capacity_ == 0 || frames > FreeSpace(write_)) return kStreamBadArgument;
  LONG status = plan.status;
  if (status != kStreamOk) return status;
  if (plan.plain) {
    status = CopyPlain(srcBuffers, srcFrameOffset, frames);
  } else {
    ULONG first = capacity_ - write_ < frames ? capacity_ - write_ : frames;
    status = RunCopyPlan(plan.copy, first, srcBuffers, srcFrameOffset, data_, write_);
    if (status == kStreamOk && frames > first) {
      status = RunCopyPlan(plan.copy, frames - first, srcBuffers, srcFrameOffset + first, data_, 0);
    }
  }
  if (status != kStreamOk) return status;
  LONG committed = CommitWrite(write_, frames);
  return committed < 0 ? committed : kStreamOk;
}

LONG MultiChannelRing::WriteWithGains(ULONG frames, const ChannelGroup* srcGroups, ULONG srcGroupCount,
                                      const BYTE* const* srcBuffers, ULONG srcFrameOffset, ULONG channelCount,
                                      const ULONGLONG* const* gainRows, ULONG rowCount, ULONG columnCount) {
  if (!srcGroups || !srcBuffers || !gainRows || srcGroupCount > kMaxRingBlocks) return kStreamBadArgument;
  if (capacity_ == 0 || frames > FreeSpace(write_)) return kStreamBadArgument;
  ULONG first = capacity_ - write_ < frames ? capacity_ - write_ : frames;
  struct Piece {
    ULONG ringPos, srcOffset, frames;
  } pieces[2] = {{write_, srcFrameOffset, first}, {0, srcFrameOffset + first, frames - first}};
  // Walk the source's enabled channels (rows) and the ring's exposed,
  // enabled channels (columns).
  ULONG row = 0;
  for (ULONG sg = 0; sg < srcGroupCount && row < channelCount; ++sg) {
    const ChannelGroup& s = srcGroups[sg];
    if (!IsValidSampleFormat(s.format) || s.channelCount > 32) return kStreamBadArgument;
    for (ULONG sc = 0; sc < s.channelCount && row < channelCount; ++sc, ++row) {
      if (s.disabledMask >> sc & 1) continue;
      if (row >= rowCount || !gainRows[row] || !srcBuffers[sg]) continue;
      const ULONGLONG* rows[1] = {gainRows[row]};
      SampleSpan ss{s.format, s.channelCount, sc, 1};
      ULONG columnBase = 0;
      for (ULONG rg = 0; rg < groupCount_; ++rg) {
        const ChannelGroup& r = groups_[rg];
        ULONG exposed = r.channelCount - r.reservedCount;
        ULONG c = 0, runFirst, runLength;
        while (FindChannelRun(r, c, &runFirst, &runLength) && runFirst < exposed) {
          c = runFirst + runLength;
          ULONG column = columnBase + runFirst;
          if (column >= columnCount) break;
          ULONG span = runLength < exposed - runFirst ? runLength : exposed - runFirst;
          if (span > columnCount - column) span = columnCount - column;
          SampleSpan ds{r.format, r.channelCount, runFirst, span};
          for (const Piece& p : pieces) {
            if (!p.frames) continue;
            const BYTE* src = srcBuffers[sg] + size_t(p.srcOffset) * BytesPerSample(s.format) * s.channelCount;
            BYTE* dst = data_[rg] + size_t(p.ringPos) * frameSize_[rg];
            LONG status = MixSpanWithMatrix(p.frames, ss, rows, 0, src, ds, dst, column);
            if (status != kStreamOk) return status;
          }
        }
        columnBase += exposed;
      }
    }
  }
  LONG committed = CommitWrite(write_, frames);
  return committed < 0 ? committed : kStreamOk;
}

ULONG MultiChannelRing::Readable(ULONG* beforeWrap, ULONG* afterWrap, bool noGuard, bool toEnd) const {
  ULONG used = capacity_ == 0 ? 0 : (write_ >= read_ ? write_ - read_ : write_ + capacity_ - read_);
  if (toEnd) used = capacity_ - read_;
  ULONG end = capacity_ - read_;
  ULONG before = used < end ? used : end;
  ULONG after = used - before;
  if (!noGuard) {
    // The guard continues the first piece contiguously.
    ULONG extra = after < guard_ ? after : guard_;
    before += extra;
    after -= extra;
  }
  if (beforeWrap) *beforeWrap = before;
  if (afterWrap) *afterWrap = after;
  return read_;
}

LONG MultiChannelRing::ReadAddress(ULONG block, ULONG position, BYTE** address, ULONG* bytesToEnd, BYTE** start,
                                   ULONG* bytesFromStart, bool fullSecondPiece) const {
  LONG status = BlockAddress(block, position, address, bytesToEnd, start, bytesFromStart);
  if (status == kStreamOk && bytesFromStart && !fullSecondPiece) {
    ULONG frames = position < guard_ ? position : guard_;
    *bytesFromStart = frames * frameSize_[block];
  }
  return status;
}

LONG MultiChannelRing::AdvanceRead(ULONG frames, bool force) {
  if (capacity_ == 0) return kStreamBadArgument;
  if (!force) {
    ULONG used = write_ >= read_ ? write_ - read_ : write_ + capacity_ - read_;
    if (frames > used) return kStreamBadArgument;
  }
  read_ = ULONG((ULONGLONG(read_) + frames) % capacity_);
  return LONG(read_);
}

void MultiChannelRing::FillSilence(ULONG position, ULONG frames) {
  if (capacity_ == 0 || frames == 0) return;
  if (frames > capacity_) frames = capacity_;
  position %= capacity_;
  for (ULONG n = 0; n < blockCount_; ++n) {
    ULONG fs = frameSize_[n];
    auto fill = [&](ULONG from, ULONG count) {
      BYTE* p = data_[n] + size_t(from) * fs;
      size_t bytes = size_t(count) * fs;
      if (patternLength_ == 1) {
        std::memset(p, pattern_[n][0], bytes);
      } else {
        // 2: one 16-bit value repeated; 0: the block's own one-frame pattern;
        // other: that many bytes repeated.
        size_t unit = patternLength_ == 0 ? fs : patternLength_;
        if (unit > kPatternBytes) unit = 0;
        bool zero = true;
        for (size_t i = 0; i < (unit ? unit : kPatternBytes); ++i) zero &= pattern_[n][i] == 0;
        if (zero || unit == 0) {
          std::memset(p, 0, bytes);
        } else {
          for (size_t i = 0; i < bytes; ++i) p[i] = pattern_[n][i % unit];
        }
      }
    };
    ULONG first = capacity_ - position < frames ? capacity_ - position : frames;
    fill(position, first);
    if (frames > first) fill(0, frames - first);
    // The guard mirrors the ring's start.
    auto guardFill = [&](ULONG from, ULONG to) {
      ULONG end = to < guard_ ? to : guard_;
      if (from < end) fill(capacity_ + from, end - from);
    };
    if (position + frames <= capacity_) {
      guardFill(position, position + frames);
    } else {
      guardFill(position, capacity_);
      guardFill(0, position + frames - capacity_);
    }
  }
}
