// Rings, their allocators and the gain matrix.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GainMatrix.h"
#include "MultiChannelRing.h"
#include "kr_kernel_sim.h"

namespace {

// Ring blocks are allocated under this tag, apart from the channel-run table, which goes under
// kTagGeneral. Block counts of the tag therefore measure the sample memory alone.
constexpr ULONG kTestTag = PoolTag("RgTs");

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KrKernel::ClearAllocationFailures();
    ring.Construct(&allocator, 1);
  }
  // The ring member is destroyed only after TearDown returns, so it has to be reset here before
  // the pool counts mean anything. The general tag is compared with its starting count, not with
  // zero, because other code may hold blocks under it.
  void TearDown() override {
    ring.Reset();
    KrKernel::ClearAllocationFailures();
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTestTag).blocks, 0u);
    EXPECT_EQ(KrKernel::PoolUsageOfTag(kTagGeneral).blocks, generalBefore);
  }
  // A mono 32-bit ring: frame n of the ring is one int32.
  void Mono(ULONG capacity, ULONG guard) {
    ChannelGroup g{kFormatInt32LE, 1, 0, 0};
    ASSERT_EQ(ring.SetLayout(capacity, 1, &g, guard), kStreamOk);
  }
  // Reads by raw offset and does not wrap: a frame from the capacity up to capacity + guard - 1
  // reads the guard copy, which the wrap tests rely on.
  int32_t At(ULONG frame, ULONG block = 0) {
    int32_t v;
    std::memcpy(&v, ring.BlockData(block) + size_t(frame) * ring.FrameSize(block), 4);
    return v;
  }
  // Writes at the given position, wherever the write index stood before. The position must lie
  // below the capacity, and the return value is that of the mapped write.
  LONG WriteValues(ULONG position, const std::vector<int32_t>& values, bool mix = false) {
    ChannelGroup src{kFormatInt32LE, 1, 0, 0};
    const BYTE* buffers[] = {reinterpret_cast<const BYTE*>(values.data())};
    ring.SetWriteIndex(position);
    return ring.WriteMapped(ULONG(values.size()), mix, 0, &src, 1, buffers, 0, 1);
  }

  // Declared ahead of the ring, so the count is taken before the ring exists.
  size_t generalBefore = KrKernel::PoolUsageOfTag(kTagGeneral).blocks;
  // The ring keeps using this allocator until its last block is freed. Members are destroyed in
  // reverse order, so the allocator has to stay declared before the ring.
  PoolAllocator allocator{NonPagedPool, kTestTag};
  MultiChannelRing ring;
};

TEST_F(RingTest, FreeSpaceArithmetic) {
  Mono(1024, 400);
  struct Case {
    ULONG read, write, position, free;
  } cases[] = {
      {0, 0, 0, 1023},        // empty ring: one frame always stays free
      {0, 0, 1023, 0},        // the frame just before the read index
      {100, 0, 50, 49},       // position behind the read index
      {100, 0, 100, 1023},
      {100, 0, 2000, 99},     // outside: capacity - 1 - (frames between read and write)
      {1000, 100, 5000, 899},
  };
  for (const Case& c : cases) {
    ring.ResetIndices();
    // The indices were just reset, so the advance lands exactly on c.read. It is forced because
    // nothing has been written that could be read.
    ASSERT_GE(ring.AdvanceRead(c.read, true), 0);
    ASSERT_EQ(ring.SetWriteIndex(c.write), kStreamOk);
    // Inside the ring the answer is (read - position - 1) modulo the capacity: read 100, position
    // 50 gives 49. For position 2000 the write index counts instead: from 100 round to 0 lie 924
    // frames, and 1023 - 924 = 99.
    EXPECT_EQ(ring.FreeSpace(c.position), c.free) << c.read << " " << c.write << " " << c.position;
  }
}

TEST_F(RingTest, FullRingRefusesTheLastFrame) {
  Mono(1024, 400);
  ring.ResetIndices();
  // Committing all 1024 frames would bring the write index back onto the read index, and a full
  // ring would look like an empty one.
  EXPECT_EQ(ring.CommitWrite(0, 1024), kStreamBadArgument);
  EXPECT_EQ(ring.WriteIndex(), 0u);
  EXPECT_EQ(ring.CommitWrite(0, 1023), 1023);
  // Past the write index without force is refused; with force it wraps.
  EXPECT_EQ(ring.AdvanceRead(1024, false), kStreamBadArgument);
  EXPECT_EQ(ring.AdvanceRead(1023, false), 1023);
  // The answer is the new read index: 1023 + 2 = 1025, which wraps to 1.
  EXPECT_EQ(ring.AdvanceRead(2, true), 1);
  // A plain copy larger than the free space is refused.
  std::vector<int32_t> big(1024);
  const BYTE* b[] = {reinterpret_cast<const BYTE*>(big.data())};
  ring.ResetIndices();
  EXPECT_EQ(ring.CopyPlain(b, 0, 1024), kStreamBadArgument);
}

TEST_F(RingTest, WriteAcrossTheWrapMirrorsIntoTheGuard) {
  Mono(1024, 400);
  // The guard is one frame less than asked for: a read of 400 frames that starts on the last ring
  // frame needs 399 more behind it.
  EXPECT_EQ(ring.Guard(), 399u);
  ring.AdvanceRead(1000, true);
  std::vector<int32_t> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Four values fit in frames 1020 to 1023; the other six go to frames 0 to 5 and again to guard
  // frames 1024 to 1029.
  ASSERT_EQ(WriteValues(1020, v), kStreamOk);
  EXPECT_EQ(ring.WriteIndex(), 6u);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(At(1020 + i), v[i]);
  for (ULONG i = 0; i < 6; ++i) {
    EXPECT_EQ(At(i), v[4 + i]);
    EXPECT_EQ(At(1024 + i), v[4 + i]) << "guard frame " << i;
  }
  // Readable frames from the read index: split at the end, or continued
  // through the guard.
  ULONG before, after;
  // The return value is the read index, 1000. The 30 readable frames come back through the
  // pointers, 24 up to the end and 6 from the start.
  EXPECT_EQ(ring.Readable(&before, &after, true, false), 1000u);
  EXPECT_EQ(before, 24u);
  EXPECT_EQ(after, 6u);
  ring.Readable(&before, &after, false, false);
  EXPECT_EQ(before, 30u);
  EXPECT_EQ(after, 0u);
  // A read of up to guard + 1 frames from the end is contiguous.
  BYTE* address;
  ULONG toEnd, fromStart;
  BYTE* start;
  ASSERT_EQ(ring.ReadAddress(0, 1020, &address, &toEnd, &start, &fromStart), kStreamOk);
  EXPECT_EQ(toEnd, 4u * 4);
  EXPECT_EQ(fromStart, 399u * 4);  // the second piece shortened to the guard
  int32_t contiguous[10];
  // Copies ten frames in one piece from frame 1020, running past the ring's end into the guard. It
  // matches only if the guard mirrors frames 0 to 5.
  std::memcpy(contiguous, address, sizeof contiguous);
  EXPECT_EQ(std::vector<int32_t>(contiguous, contiguous + 10), v);
  // Positions outside the ring are refused.
  EXPECT_EQ(ring.BlockAddress(0, 1024, &address, &toEnd, &start, &fromStart), kStreamRefused);
  EXPECT_EQ(ring.BlockAddress(1, 0, &address, &toEnd, &start, &fromStart), kStreamRefused);
  EXPECT_EQ(ring.SetWriteIndex(1024), kStreamBadArgument);
}

TEST_F(RingTest, SilenceCoversTheGuardCopy) {
  Mono(1024, 400);
  std::vector<int32_t> v(20, 77);
  ring.AdvanceRead(1000, true);
  ASSERT_EQ(WriteValues(1014, v), kStreamOk);  // 10 at the end, 10 at the start
  // Eight frames from 1018 are six up to the end plus frames 0 and 1, whose guard copies 1024 and
  // 1025 must be silenced too, or a contiguous read would still play the old samples.
  ring.FillSilence(1018, 8);
  for (ULONG f = 1014; f < 1018; ++f) EXPECT_EQ(At(f), 77);
  for (ULONG f = 1018; f < 1024; ++f) EXPECT_EQ(At(f), 0);
  for (ULONG f = 0; f < 2; ++f) {
    EXPECT_EQ(At(f), 0);
    EXPECT_EQ(At(1024 + f), 0);
  }
  for (ULONG f = 2; f < 10; ++f) {
    EXPECT_EQ(At(f), 77);
    EXPECT_EQ(At(1024 + f), 77);
  }
}

TEST_F(RingTest, MixAddsAndWraps) {
  Mono(64, 8);
  ASSERT_EQ(WriteValues(0, {0x7FFFFFFF, 5}), kStreamOk);
  ring.ResetIndices();
  // Mixing adds to what the first write left at the same position: 5 + -7 = -2, while 0x7FFFFFFF +
  // 1 wraps round to INT32_MIN.
  ASSERT_EQ(WriteValues(0, {1, -7}, true), kStreamOk);
  EXPECT_EQ(At(0), INT32_MIN);  // no saturation
  EXPECT_EQ(At(1), -2);
}

TEST_F(RingTest, SizingRules) {
  // Bytes per frame of each block, so block 0 takes 8 x (100 + 9) = 872 bytes.
  ULONG sizes[] = {8, 4};
  EXPECT_EQ(ring.AllocateBlocks(100, 33, sizes, 10), kStreamRefused);
  EXPECT_EQ(ring.AllocateBlocks(100, 2, nullptr, 10), kStreamRefused);
  ASSERT_EQ(ring.AllocateBlocks(100, 2, sizes, 10), kStreamOk);
  EXPECT_EQ(ring.Capacity(), 100u);
  EXPECT_EQ(ring.Guard(), 9u);
  EXPECT_EQ(ring.AllocatedBytes(0), 8u * 109);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTestTag).blocks, 2u);
  // Shrinking keeps the blocks; a block count of 0 counts as 1.
  ASSERT_EQ(ring.AllocateBlocks(50, 0, sizes, 0), kStreamOk);
  EXPECT_EQ(ring.BlockCount(), 1u);
  // A requested guard of 0 stays 0; the usual subtraction of one must not wrap below zero.
  EXPECT_EQ(ring.Guard(), 0u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTestTag).blocks, 1u);
  // Capacity below 2 frees everything and leaves an empty ring.
  ASSERT_EQ(ring.AllocateBlocks(1, 2, sizes, 10), kStreamOk);
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(ring.BlockCount(), 0u);
  // Without any block the frame size is answered as 1, not 0.
  EXPECT_EQ(ring.FrameSize(0), 1u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTestTag).blocks, 0u);
  // The guard never exceeds the capacity.
  ASSERT_EQ(ring.AllocateBlocks(4, 1, sizes, 400), kStreamOk);
  // The request for 400 is first cut to the capacity of 4, then reduced by one.
  EXPECT_EQ(ring.Guard(), 3u);
  // An empty ring answers nothing and accepts nothing.
  ring.Reset();
  EXPECT_EQ(ring.FreeSpace(0), 0u);
  EXPECT_EQ(ring.CommitWrite(0, 1), kStreamBadArgument);
  EXPECT_EQ(ring.AdvanceRead(1, true), kStreamBadArgument);
}

TEST_F(RingTest, ContiguousBlocksRoundUpToPages) {
  ContiguousAllocator contiguous;
  KrKernel::PoolUsage before = KrKernel::ContiguousUsage();
  {
    MultiChannelRing paged;
    // The second argument is the unit that block sizes are rounded up to. The fixture passes 1, so
    // its blocks have their exact size.
    paged.Construct(&contiguous, 4096);
    ULONG size = 16;
    ASSERT_EQ(paged.AllocateBlocks(1668, 1, &size, 400), kStreamOk);
    EXPECT_EQ(paged.AllocatedBytes(0), 36864u);  // 16 x (1668 + 399) = 33072, rounded up to 9 pages
    EXPECT_EQ(KrKernel::ContiguousUsage().blocks, before.blocks + 1);
  }
  // The inner scope has destroyed the ring by now, so this also checks that its destructor returns
  // the contiguous memory.
  EXPECT_EQ(KrKernel::ContiguousUsage(), before);
}

TEST_F(RingTest, AllocationFailureLeavesAnEmptyRing) {
  ChannelGroup groups[] = {{kFormatInt16LE, 2, 0, 0}, {kFormatInt24BE, 3, 0, 0}};
  // The second block fails.
  KrKernel::FailNthAllocation(2, kTestTag);
  // The first block was already allocated when the second failed, so the ring has to give it back
  // for the count below to be zero.
  EXPECT_EQ(ring.SetLayout(256, 2, groups, 16), kStreamNoMemory);
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(ring.BlockCount(), 0u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTestTag).blocks, 0u);
  // The channel-run table fails.
  KrKernel::FailNthAllocation(1, kTagGeneral);
  EXPECT_EQ(ring.SetLayout(256, 2, groups, 16), kStreamNoMemory);
  EXPECT_TRUE(ring.IsEmpty());
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kTestTag).blocks, 0u);
  // And then it works.
  ASSERT_EQ(ring.SetLayout(256, 2, groups, 16), kStreamOk);
  EXPECT_EQ(ring.FrameSize(0), 4u);
  EXPECT_EQ(ring.FrameSize(1), 9u);
}

TEST_F(RingTest, LayoutBuildsTheChannelRunTable) {
  // Mask bits 2 and 3 disable two channels in the middle of the first group, which splits it into
  // runs 0-1 and 4-5. The second group adds the third run.
  ChannelGroup groups[] = {{kFormatInt16LE, 6, 0, 0b001100}, {kFormatTagged24BEFrame, 2, 0, 0}};
  ASSERT_EQ(ring.SetLayout(128, 2, groups, 4), kStreamOk);
  ASSERT_EQ(ring.RunCount(), 3u);
  const ChannelRunEntry* r = ring.Runs();
  EXPECT_EQ(r[0].firstChannel, 0u);
  EXPECT_EQ(r[0].runLength, 2u);
  EXPECT_EQ(r[1].firstChannel, 4u);
  EXPECT_EQ(r[1].runLength, 2u);
  EXPECT_EQ(r[2].groupIndex, 1u);
  EXPECT_EQ(r[2].format, kFormatTagged24BEFrame);
  EXPECT_EQ(ring.FrameSize(1), 8u);
  // Invalid layouts are refused.
  ChannelGroup bad{0x80000007, 2, 0, 0};
  EXPECT_EQ(ring.SetLayout(128, 1, &bad, 4), kStreamBadArgument);
  // The array holds just two groups, so the count must be refused before the entries are read.
  EXPECT_EQ(ring.SetLayout(128, 33, groups, 4), kStreamRefused);
}

// A mapped write into a two-group ring: the source channels land on the ring
// channels counted across groups, disabled ring channels are skipped.
TEST_F(RingTest, MappedWriteAcrossGroups) {
  // Disabled channels are not counted: ring channels 0 and 1 are the 16-bit pair, 2 and 3 are the
  // first and third channel of the other group. Starting at ring channel 1, the three source
  // channels land on 1, 2 and 3.
  ChannelGroup groups[] = {{kFormatInt16LE, 2, 0, 0}, {kFormatInt32LE, 3, 0, 0b010}};
  ASSERT_EQ(ring.SetLayout(64, 2, groups, 8), kStreamOk);
  ChannelGroup src{kFormatInt32LE, 3, 0, 0};
  int32_t frames[2][3] = {{0x10000, 0x20000, 0x30000}, {0x40000, 0x50000, 0x60000}};
  const BYTE* b[] = {reinterpret_cast<const BYTE*>(frames)};
  // With the read index at 10, position 62 has 11 free frames; with it at 0 there would be one,
  // too few for the two written.
  ring.AdvanceRead(10, true);
  ring.SetWriteIndex(62);
  ASSERT_EQ(ring.WriteMapped(2, false, 1, &src, 1, b, 0, 3), kStreamOk);
  auto s16 = [&](ULONG frame, ULONG ch) {
    int16_t v;
    std::memcpy(&v, ring.BlockData(0) + frame * 4 + ch * 2, 2);
    return v;
  };
  auto s32 = [&](ULONG frame, ULONG ch) {
    int32_t v;
    std::memcpy(&v, ring.BlockData(1) + frame * 12 + ch * 4, 4);
    return v;
  };
  EXPECT_EQ(s16(62, 0), 0);
  // The 16-bit sample is the top half of the 32-bit one, so 0x10000 arrives as 1.
  EXPECT_EQ(s16(62, 1), 1);
  EXPECT_EQ(s32(62, 0), 0x20000);
  EXPECT_EQ(s32(62, 1), 0);  // disabled
  EXPECT_EQ(s32(62, 2), 0x30000);
  EXPECT_EQ(s16(63, 1), 4);
  EXPECT_EQ(s32(63, 2), 0x60000);
  EXPECT_EQ(ring.WriteIndex(), 0u);
  // A first channel or count beyond the layouts is refused.
  EXPECT_EQ(ring.WriteMapped(1, false, 5, &src, 1, b, 0, 1), kStreamBadArgument);
  EXPECT_EQ(ring.WriteMapped(1, false, 0, &src, 1, b, 0, 4), kStreamBadArgument);
}

TEST_F(RingTest, GainWriteUsesTheMatrixCells) {
  ChannelGroup group{kFormatInt32LE, 2, 0, 0};
  ASSERT_EQ(ring.SetLayout(16, 1, &group, 4), kStreamOk);
  ChannelGroup src{kFormatInt16LE, 2, 0, 0};
  int16_t frames[1][2] = {{0x100, 0x200}};
  const BYTE* b[] = {reinterpret_cast<const BYTE*>(frames)};
  // Rows are source channels and columns are ring channels. 0x80000000 is half gain and
  // 0x200000000 double, so output 1 gets 0x800000 + 0x4000000 = 0x4800000.
  ULONGLONG row0[2] = {kGainUnity, 0x80000000ull};
  ULONGLONG row1[2] = {0, 0x200000000ull};
  const ULONGLONG* rows[] = {row0, row1};
  ASSERT_EQ(ring.WriteWithGains(1, &src, 1, b, 0, 2, rows, 2, 2), kStreamOk);
  int32_t out[2];
  std::memcpy(out, ring.BlockData(0), 8);
  EXPECT_EQ(out[0], 0x100 << 16);
  EXPECT_EQ(out[1], (0x100 << 16) / 2 + 2 * (0x200 << 16));
}

TEST(GainMatrix, PatternsMasksAndRanges) {
  GainMatrix m;
  ASSERT_TRUE(m.Allocate(3, 2));
  // A new matrix starts with a unity diagonal. Row 2 has no column of its own among the two, so it
  // starts silent.
  EXPECT_EQ(m.IdentityRowMask(), 0b011u);
  EXPECT_EQ(m.SilentRowMask(), 0b100u);
  ASSERT_TRUE(m.Fill(0, 2, 0, 2, 2, kGainUnity));
  EXPECT_EQ(m.Get(0, 0), kGainUnity);
  EXPECT_EQ(m.Get(1, 1), kGainUnity);
  EXPECT_EQ(m.Get(0, 1), 0u);
  // Pattern 3 is the inverse of the diagonal: cells off it get the value, cells on it become zero.
  // Rows 0 and 1 are then neither identity nor silent.
  ASSERT_TRUE(m.Fill(0, 2, 0, 2, 3, 7));
  EXPECT_EQ(m.Get(0, 1), 7u);
  EXPECT_EQ(m.Get(1, 0), 7u);
  EXPECT_EQ(m.Get(0, 0), 0u);
  EXPECT_EQ(m.IdentityRowMask(), 0u);
  EXPECT_EQ(m.SilentRowMask(), 0b100u);
  EXPECT_EQ(m.ColumnPointers()[0][1], 7u);  // the transposed copy follows
  ULONGLONG row[2] = {0, 0};
  EXPECT_EQ(m.SetRow(0, row, 0, 2), kStreamOk);
  EXPECT_EQ(m.SilentRowMask(), 0b101u);
  EXPECT_EQ(m.SetRow(3, row, 0, 1), kStreamRefused);
  // Starting at column 1, two cells would reach past the second and last column.
  EXPECT_EQ(m.SetRow(0, row, 1, 2), kStreamRefused);
  EXPECT_FALSE(m.Fill(2, 2, 0, 2, 0, 1));
  EXPECT_FALSE(m.Fill(0, 1, 0, 2, 4, 1));
  EXPECT_TRUE(m.Allocate(0, 4));
  EXPECT_EQ(m.Rows(), 0u);
  EXPECT_FALSE(m.Allocate(33, 4));
}

TEST(U32Array, ResizeZeroesAndFailureGivesZeroCount) {
  U32Array a;
  a.Resize(8);
  ASSERT_EQ(a.Count(), 8u);
  for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(a.Data()[i], 0u);
  KrKernel::FailNthAllocation(1, kTagGeneral);
  a.Resize(4);
  // A failed resize does not keep the old eight elements; the count drops to zero, which is how a
  // caller learns of the failure.
  EXPECT_EQ(a.Count(), 0u);
  // No fixture clears the failure settings here, so the test does it itself to keep them out of
  // later tests.
  KrKernel::ClearAllocationFailures();
}

}  // namespace
