// Byte buffers: capacity growth by granularity and slack, fills and their
// bounds, the reference-counted buffer's copies, and allocators that fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Utilities/Storage/Buffer.h"

namespace {

using namespace ZQ;

// An allocator that refuses blocks above a limit, or every call after a
// number of successful ones.
struct TestAllocator : IAllocator {
  size_t limit = std::numeric_limits<size_t>::max();
  int failAfter = -1;
  int calls = 0;

  bool Refuse(size_t size) {
    if (size > limit || (failAfter >= 0 && calls >= failAfter)) return true;
    ++calls;
    return false;
  }
  void* Allocate(size_t size) override { return Refuse(size) ? nullptr : std::malloc(size); }
  void* AllocateZeroed(size_t count, size_t size) override {
    return Refuse(count * size) ? nullptr : std::calloc(count, size);
  }
  void* Reallocate(void* block, size_t size) override { return Refuse(size) ? nullptr : std::realloc(block, size); }
  void Free(void* block) override { std::free(block); }
  void Reset() { *this = TestAllocator(); }
};

TestAllocator& Testing() {
  static TestAllocator allocator;
  return allocator;
}
IAllocator* GetTestAllocator() { return &Testing(); }

template <uint32_t G, uint32_t S>
std::vector<uint32_t> CapacitiesAfter(const std::vector<uint32_t>& sizes) {
  BufferT<G, S> buffer;
  std::vector<uint32_t> capacities;
  for (uint32_t n : sizes) {
    EXPECT_EQ(buffer.SetSize(n), n);
    EXPECT_EQ(buffer.GetSize(), n);
    EXPECT_GE(buffer.GetCapacity(), n);
    EXPECT_EQ(buffer.GetData() == nullptr, buffer.GetCapacity() == 0);
    capacities.push_back(buffer.GetCapacity());
  }
  return capacities;
}

TEST(BufferT, CapacityFollowsGranularityAndSlack) {
  const struct {
    const char* name;
    std::vector<uint32_t> (*run)(const std::vector<uint32_t>&);
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> capacities;
  } cases[] = {
      // More than 3 spare bytes reallocate; a shrink to 0 past the slack frees.
      {"4,0", CapacitiesAfter<4, 0>, {10, 9, 7, 8, 0}, {12, 12, 8, 8, 0}},
      {"1,0 exact", CapacitiesAfter<1, 0>, {5, 3, 3, 4, 0}, {5, 3, 3, 4, 0}},
      {"1,128", CapacitiesAfter<1, 128>, {100, 50, 300, 100, 0}, {100, 100, 300, 100, 100}},
      {"16,0", CapacitiesAfter<16, 0>, {1, 17, 16, 15}, {16, 32, 16, 16}},
      {"1024,1024", CapacitiesAfter<1024, 1024>, {1, 1025, 1024, 1023, 0}, {1024, 2048, 2048, 1024, 1024}},
      {"4,6400", CapacitiesAfter<4, 6400>, {10000, 3600, 3599, 0}, {10000, 10000, 3600, 3600}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.sizes), c.capacities) << c.name;
}

TEST(BufferT, SetSizeKeepsTheContents) {
  BufferT<4, 0> buffer;
  buffer.SetSize(6);
  std::memcpy(buffer.GetData(), "abcdef", 6);
  buffer.SetSize(1000);
  EXPECT_EQ(std::memcmp(buffer.GetData(), "abcdef", 6), 0);
  buffer.SetSize(3);
  EXPECT_EQ(buffer.GetCapacity(), 4u);
  EXPECT_EQ(std::memcmp(buffer.GetData(), "abc", 3), 0);
}

TEST(BufferT, AllocateHoldsOnToABlockOfTheSameCapacity) {
  BufferT<8, 0> buffer;
  EXPECT_EQ(buffer.Allocate(0), 0u);  // nothing held, nothing changes
  EXPECT_EQ(buffer.Allocate(5), 5u);
  void* block = buffer.GetData();
  EXPECT_EQ(buffer.GetCapacity(), 8u);
  EXPECT_EQ(buffer.Allocate(8), 8u);  // up(8) == 8: same block
  EXPECT_EQ(buffer.GetData(), block);
  EXPECT_EQ(buffer.Allocate(9), 9u);
  EXPECT_EQ(buffer.GetCapacity(), 16u);
  EXPECT_EQ(buffer.Allocate(0), 0u);
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_EQ(buffer.GetSize(), 0u);
}

TEST(BufferT, ConstructorReservesAndZeroes) {
  BufferT<1, 128> reserved(0, 100);
  EXPECT_EQ(reserved.GetCapacity(), 100u);  // within the slack: kept
  EXPECT_EQ(reserved.GetSize(), 0u);
  BufferT<4, 0> tooLarge(1, 100);
  EXPECT_EQ(tooLarge.GetCapacity(), 4u);  // beyond the slack: shrunk at once
  BufferT<4, 0> zeroed(10, 0, true);
  EXPECT_EQ(zeroed.GetCapacity(), 12u);
  const std::vector<char> zeros(10, 0);
  EXPECT_EQ(std::memcmp(zeroed.GetData(), zeros.data(), 10), 0);
  BufferT<4, 0> empty;
  EXPECT_EQ(empty.GetData(), nullptr);
}

std::string Bytes(const IBuffer& buffer) {
  return std::string(static_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

TEST(BufferT, FillStaysInsideTheSize) {
  const struct {
    uint32_t offset;
    int32_t length;
    ZQRESULT result;
    const char* after;
  } cases[] = {
      {10, 0, ZQ_S_OK, "----------"},
      {10, -1, ZQ_S_OK, "----------"},
      {11, -1, ZQ_E_INVALIDARG, "----------"},
      {2, -1, ZQ_S_OK, "--xxxxxxxx"},
      {0, 10, ZQ_S_OK, "xxxxxxxxxx"},
      {3, 2, ZQ_S_OK, "---xx-----"},
      {0, 11, ZQ_E_INVALIDARG, "----------"},
      {5, 6, ZQ_E_INVALIDARG, "----------"},
      // offset + length wraps to 1 in 32 bits
      {0xFFFFFFFFu, 2, ZQ_E_INVALIDARG, "----------"},
      {1, 0x7FFFFFFF, ZQ_E_INVALIDARG, "----------"},
  };
  for (const auto& c : cases) {
    BufferT<1, 0> buffer(10);
    buffer.Fill('-', 0, -1);
    EXPECT_EQ(buffer.Fill('x', c.offset, c.length), c.result) << c.offset << "," << c.length;
    EXPECT_EQ(Bytes(buffer), c.after) << c.offset << "," << c.length;
  }
  BufferT<1, 0> empty;
  EXPECT_EQ(empty.Fill('x', 0, -1), ZQ_S_OK);
  EXPECT_EQ(empty.Fill('x', 0, 1), ZQ_E_INVALIDARG);
}

TEST(BufferT, Fill16WritesWholeItemsInsideTheSize) {
  const struct {
    uint32_t offset;
    int32_t count;
    ZQRESULT result;
    const char* after;
  } cases[] = {
      {0, -1, ZQ_S_OK, "ababab-"},  // three items, the odd byte left
      {1, -1, ZQ_S_OK, "-ababab"},
      {1, 2, ZQ_S_OK, "-abab--"},
      {6, -1, ZQ_S_OK, "-------"},
      {7, 0, ZQ_S_OK, "-------"},
      {8, -1, ZQ_E_INVALIDARG, "-------"},
      {0, 4, ZQ_E_INVALIDARG, "-------"},
      {0xFFFFFFFEu, 1, ZQ_E_INVALIDARG, "-------"},
      {0, 0x7FFFFFFF, ZQ_E_INVALIDARG, "-------"},
  };
  const uint16_t item = static_cast<uint16_t>('a' | ('b' << 8));
  for (const auto& c : cases) {
    BufferT<1, 0> buffer(7);
    buffer.Fill('-', 0, -1);
    EXPECT_EQ(buffer.Fill16(item, c.offset, c.count), c.result) << c.offset << "," << c.count;
    EXPECT_EQ(Bytes(buffer), c.after) << c.offset << "," << c.count;
  }
}

using TestBuffer = BufferT<4, 0, 8, char*, &GetTestAllocator>;

TEST(BufferT, FailedAllocationThrowsAndLeavesTheBufferUnchanged) {
  Testing().Reset();
  TestBuffer buffer;
  Testing().failAfter = 0;
  EXPECT_THROW(buffer.SetSize(10), Exception<std::bad_alloc>);
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetSize(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 0u);

  Testing().Reset();
  buffer.SetSize(6);
  std::memcpy(buffer.GetData(), "abcdef", 6);
  void* block = buffer.GetData();
  Testing().failAfter = Testing().calls;
  EXPECT_THROW(buffer.SetSize(100), Exception<std::bad_alloc>);  // growth
  EXPECT_THROW(buffer.Allocate(100), Exception<std::bad_alloc>);  // a new block
  EXPECT_THROW(buffer.SetSize(1), Exception<std::bad_alloc>);  // a shrink past the slack
  EXPECT_EQ(buffer.GetData(), block);
  EXPECT_EQ(buffer.GetSize(), 6u);
  EXPECT_EQ(buffer.GetCapacity(), 8u);
  EXPECT_EQ(std::memcmp(buffer.GetData(), "abcdef", 6), 0);
  EXPECT_EQ(buffer.SetSize(0), 0u);  // freeing never needs the allocator
  EXPECT_EQ(buffer.GetCapacity(), 0u);

  // A constructor that fails gives back what it took (the leak checker
  // would report it otherwise).
  Testing().Reset();
  Testing().failAfter = 1;
  EXPECT_THROW(TestBuffer(1, 100), Exception<std::bad_alloc>);
  Testing().Reset();
  Testing().failAfter = 0;
  EXPECT_THROW((LBufferT<4, 0, 8, char*, &GetTestAllocator>::Create(10)), Exception<std::bad_alloc>);
  Testing().Reset();
}

TEST(BufferT, SizesNearTheTopOf32BitsDoNotWrap) {
  Testing().Reset();
  Testing().limit = 1u << 20;
  BufferT<1024, 1024, 8, char*, &GetTestAllocator> buffer;
  buffer.SetSize(10);
  // Rounding 0xFFFFFF01 up to 1024 would wrap to 0.
  EXPECT_THROW(buffer.SetSize(0xFFFFFF01u), Exception<std::bad_alloc>);
  EXPECT_THROW(buffer.Allocate(0xFFFFFFFFu), Exception<std::bad_alloc>);
  EXPECT_THROW(buffer.SetSize(0xFFFFFC00u), Exception<std::bad_alloc>);  // representable, refused
  EXPECT_EQ(buffer.GetSize(), 10u);
  EXPECT_EQ(buffer.GetCapacity(), 1024u);
  Testing().Reset();
}

RCPtr<LIBuffer> MakeAbcdef() {
  RCPtr<LIBuffer> buffer = LBufferT<1, 0>::Create(6);
  std::memcpy(buffer->GetData(), "abcdef", 6);
  return buffer;
}

TEST(LBufferT, CreateResizedCopyTakesBytesFromTheOffset) {
  const struct {
    uint32_t newSize;
    uint32_t offset;
    std::string bytes;
  } cases[] = {
      {4, 2, "cdef"},
      {10, 0, std::string("abcdef\0\0\0\0", 10)},
      {2, 1, "bc"},
      {3, 6, std::string("\0\0\0", 3)},
      {3, 9, std::string("\0\0\0", 3)},
      {0, 0, ""},
  };
  RCPtr<LIBuffer> source = MakeAbcdef();
  for (const auto& c : cases) {
    RCPtr<LIBuffer> copy = source->CreateResizedCopy(c.newSize, c.offset);
    EXPECT_EQ(copy->GetRefCount(), 1);
    EXPECT_EQ(copy->GetSize(), c.newSize);
    if (c.newSize) {
      EXPECT_EQ(Bytes(*copy), c.bytes) << c.newSize << "," << c.offset;
    }
  }
  EXPECT_EQ(Bytes(*source), "abcdef");
}

TEST(LBufferT, CreateZeroesAndStartsWithOneHolder) {
  RCPtr<LIBuffer> text = LBufferT<1, 128>::Create(4);
  EXPECT_EQ(text->GetRefCount(), 1);
  EXPECT_TRUE(text->IsShareable());
  EXPECT_EQ(Bytes(*text), std::string(4, '\0'));
  EXPECT_EQ((LBufferT<1, 128>::Create(0)->GetData()), nullptr);
}

TEST(LBufferT, CreateFromCopiesTheSourceOrClears) {
  const char source[] = "abcdefgh";
  using Bytes1 = LBufferT<1, 0, 8, char*>;
  EXPECT_EQ(Bytes(*Bytes1::CreateFrom(5, source, true)), "abcde");
  EXPECT_EQ(Bytes(*Bytes1::CreateFrom(3, source, false)), "abc");
  EXPECT_EQ(Bytes(*Bytes1::CreateFrom(4, nullptr, true)), std::string(4, '\0'));
  EXPECT_EQ(Bytes1::CreateFrom(0, source, true)->GetSize(), 0u);
}

TEST(LBufferT, UnshareableBufferIsCopiedForEveryNewHolder) {
  RCPtr<LIBuffer> writer = MakeAbcdef();
  writer->SetUnshareable(true);
  RCPtr<LIBuffer> reader(writer);
  ASSERT_NE(reader.Get(), writer.Get());
  EXPECT_EQ(Bytes(*reader), "abcdef");
  static_cast<char*>(writer->GetData())[0] = 'X';
  EXPECT_EQ(Bytes(*reader), "abcdef");
  EXPECT_EQ(writer->GetRefCount(), 1);
  writer->SetUnshareable(false);

  RCPtr<LRefCountedObject> copy = reader->CreateCopy();
  RCPtr<LIBuffer> typed(copy);
  ASSERT_FALSE(typed.IsNull());
  EXPECT_NE(typed.Get(), reader.Get());
  EXPECT_EQ(Bytes(*typed), "abcdef");
}

}  // namespace
