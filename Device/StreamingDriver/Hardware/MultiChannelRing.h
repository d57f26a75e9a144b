// The driver's audio ring: up to 32 separately allocated blocks that advance
// together, each holding interleaved frames of one channel group, with a
// guard area behind the end that mirrors the ring's first frames, so that a
// read of up to guard + 1 frames is contiguous from any position.
//
// A ring has no lock of its own: its owner's queued spin lock guards it.
#pragma once

#include "Formats.h"
#include "Kernels.h"

// Where ring blocks come from. Slot order: Allocate, Free.
class RingAllocator {
 public:
  virtual PVOID Allocate(SIZE_T size, PVOID* handle) = 0;
  virtual void Free(PVOID handle, SIZE_T size) = 0;

 protected:
  ~RingAllocator() = default;
};

// Tagged pool blocks (granularity 1).
class PoolAllocator final : public RingAllocator {
 public:
  PoolAllocator(ULONG poolType, ULONG tag) : poolType_(poolType), tag_(tag) {}
  PVOID Allocate(SIZE_T size, PVOID* handle) override;
  void Free(PVOID handle, SIZE_T size) override;

 private:
  ULONG poolType_;
  ULONG tag_;
};

// Physically contiguous, cached memory below 4 GB (granularity 4096): the
// blocks that isochronous OUT transfers read directly.
class ContiguousAllocator final : public RingAllocator {
 public:
  PVOID Allocate(SIZE_T size, PVOID* handle) override;
  void Free(PVOID handle, SIZE_T size) override;
};

// One entry per channel run of every group of the layout.
struct ChannelRunEntry {
  ULONG format;
  ULONG groupChannels;
  ULONG firstChannel;
  ULONG runLength;
  ULONG groupIndex;
};

// A write of one source layout into a ring, planned once (see CopyPlan): the
// checks WriteMapped makes of the two layouts, and its copy plan. Made for
// the ring's layout of the moment (its layout epoch).
struct RingWritePlan {
  ULONG layoutEpoch = 0;
  LONG status = kStreamBadArgument;  // the layouts' checks
  bool plain = false;                // the layouts are the same: block copies
  CopyPlan copy;
};

class MultiChannelRing {
 public:
  static constexpr ULONG kPatternBytes = 128;

  MultiChannelRing() = default;
  ~MultiChannelRing();
  MultiChannelRing(const MultiChannelRing&) = delete;
  MultiChannelRing& operator=(const MultiChannelRing&) = delete;

  // An empty ring drawing its blocks from allocator.
  void Construct(RingAllocator* allocator, ULONG granularity);

  LONG AllocateBlocks(ULONG capacity, ULONG blockCount, const ULONG* frameSizes, ULONG guard);
  LONG SetLayout(ULONG capacity, ULONG groupCount, const ChannelGroup* groups, ULONG guard);
  void Reset();

  ULONG FreeSpace(ULONG position) const;
  ULONG ContiguousWritable(ULONG* beforeWrap, ULONG* afterWrap) const;
  LONG BlockAddress(ULONG block, ULONG position, BYTE** address, ULONG* bytesToEnd, BYTE** start,
                    ULONG* bytesFromStart) const;
  LONG CommitWrite(ULONG position, ULONG frames);
  LONG CopyPlain(const BYTE* const* buffers, ULONG srcFrameOffset, ULONG frames);
  LONG WriteMapped(ULONG frames, bool mix, ULONG firstRingChannel, const ChannelGroup* srcGroups, ULONG srcGroupCount,
                   const BYTE* const* srcBuffers, ULONG srcFrameOffset, ULONG channelCount);
  // The same write planned once for a source layout (which must stay as it
  // is while the plan is used), then made for each buffer set.
  void PlanWrite(RingWritePlan* plan, bool mix, ULONG firstRingChannel, const ChannelGroup* srcGroups,
                 ULONG srcGroupCount, ULONG channelCount) const;
  LONG WritePlanned(const RingWritePlan& plan, ULONG frames, const BYTE* const* srcBuffers, ULONG srcFrameOffset);
  // Changes whenever the ring's layout does (a plan made before is stale).
  ULONG LayoutEpoch() const { return layoutEpoch_; }
  // gainRows[i] is the matrix row of source channel i (rowCount of them);
  // ring channels are the matrix columns, exposed channels counted across
  // the groups (columnCount of them).
  LONG WriteWithGains(ULONG frames, const ChannelGroup* srcGroups, ULONG srcGroupCount, const BYTE* const* srcBuffers,
                      ULONG srcFrameOffset, ULONG channelCount, const ULONGLONG* const* gainRows, ULONG rowCount,
                      ULONG columnCount);
  ULONG Readable(ULONG* beforeWrap, ULONG* afterWrap, bool noGuard, bool toEnd) const;
  LONG ReadAddress(ULONG block, ULONG position, BYTE** address, ULONG* bytesToEnd, BYTE** start,
                   ULONG* bytesFromStart, bool fullSecondPiece = false) const;
  LONG AdvanceRead(ULONG frames, bool force);
  void FillSilence(ULONG position, ULONG frames);

  // Positions and layout.
  ULONG Capacity() const { return capacity_; }
  ULONG Guard() const { return guard_; }
  ULONG WriteIndex() const { return write_; }
  ULONG ReadIndex() const { return read_; }
  // Both indices back to 0.
  void ResetIndices() { write_ = read_ = 0; }
  // Places the write index (refused for a position at or beyond capacity).
  LONG SetWriteIndex(ULONG position);
  bool IsEmpty() const { return capacity_ == 0; }
  ULONG BlockCount() const { return blockCount_; }
  BYTE* BlockData(ULONG block) const { return block < blockCount_ ? data_[block] : nullptr; }
  ULONG FrameSize(ULONG block) const { return block < kMaxRingBlocks ? frameSize_[block] : 0; }
  ULONG GroupCount() const { return groupCount_; }
  const ChannelGroup* Groups() const { return groups_; }
  ULONG RunCount() const { return runCount_; }
  const ChannelRunEntry* Runs() const { return runs_; }
  ULONG AllocatedBytes(ULONG block) const { return block < kMaxRingBlocks ? allocated_[block] : 0; }

 private:
  void FreeBlocks();
  void FreeRuns();
  void MirrorGuard(ULONG position, ULONG frames);
  void SetSilence16();
  LONG CheckMapped(bool mix, ULONG firstRingChannel, const ChannelGroup* srcGroups, ULONG srcGroupCount,
                   ULONG channelCount, bool* plain) const;

  ULONG blockCount_ = 0;
  BYTE* data_[kMaxRingBlocks] = {};
  PVOID handle_[kMaxRingBlocks] = {};
  ULONG frameSize_[kMaxRingBlocks] = {};
  ULONG capacity_ = 0;
  ULONG allocated_[kMaxRingBlocks] = {};
  ULONG guard_ = 0;
  RingAllocator* allocator_ = nullptr;
  ULONG granularity_ = 1;
  ULONG write_ = 0;
  ULONG read_ = 0;
  BYTE pattern_[kMaxRingBlocks][kPatternBytes] = {};
  ULONG patternLength_ = 2;
  ChannelGroup groupStore_[kMaxRingBlocks] = {};
  ULONG groupCount_ = 0;
  ChannelGroup* groups_ = groupStore_;
  ChannelRunEntry* runs_ = nullptr;
  ULONG runCount_ = 0;
  ULONG layoutEpoch_ = 1;
};
