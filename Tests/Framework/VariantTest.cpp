// ZQ::Variant and the parameter packets: conversions, packing and parsing
// of record blobs, and the answers to malformed blobs as they can arrive
// from the device-control library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ObjectBase/ParamValues.h"
#include "ObjectBase/Variant.h"

using ZQ::ParamDescriptor;
using ZQ::ParamDescriptors;
using ZQ::ParamRanges;
using ZQ::ParamValue;
using ZQ::ParamValues;
using ZQ::Variant;

namespace {

// Little-endian blob builder.
class Blob {
 public:
  // Copies the machine's own byte order, so the blob is little-endian because the host is.
  // Returning the blob itself lets the cases below chain their words.
  Blob& I32(int32_t v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    bytes.insert(bytes.end(), p, p + 4);
    return *this;
  }
  Blob& Raw(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  // The length word counts the 12 header bytes as well as the payload, so four payload bytes give
  // 16. The word after it is the reserved one, zero in a well-formed record. Cases that need a
  // false length or reserved word write the words through I32 instead.
  Blob& Record(int32_t type, std::initializer_list<uint8_t> payload) {
    I32(static_cast<int32_t>(12 + payload.size())).I32(0).I32(type);
    return Raw(payload);
  }
  // The blob as a type-10 variant holding an exact-size copy.
  Variant ToVariant() const {
    Variant v;
    // The size passed is exactly the number of bytes built, so a parser that trusts a false length
    // reads beyond the variant's data and not into spare room.
    v.Set(Variant::kPacked, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return v;
  }
  std::vector<uint8_t> bytes;
};

// A variant without data and one with zero bytes both give an empty vector, so a test that must
// tell them apart has to check the type too.
std::vector<uint8_t> BytesOf(const Variant& v) {
  uint32_t n = 0;
  const auto* p = static_cast<const uint8_t*>(v.GetData(&n));
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

}  // namespace

TEST(Variant, PackThenParseEveryType) {
  uint8_t external[3] = {7, 8, 9};
  Variant nested;
  const Variant inner[2] = {Variant(int32_t(1)), Variant("x")};
  ASSERT_EQ(nested.Pack(inner, 2), 0);
  Variant bytes;
  bytes.SetBytes("\x01\x02\x03\x04\x05", 5);
  Variant reference, pointer;
  reference.SetReference(external, 3);
  pointer.SetPointer(external, 2);

  // The order matters: the nested blob sits at index 10, and the end of the test fetches it by
  // that number.
  const Variant values[] = {Variant(),         Variant(true),        Variant(int32_t(-5)),
                            Variant(int64_t(1) << 40), Variant(1.25f), Variant(-2.5),
                            reference,         pointer,              bytes,
                            Variant("hello"),  nested,               Variant(false)};
  const int32_t count = static_cast<int32_t>(std::size(values));
  Variant blob;
  ASSERT_EQ(blob.Pack(values, count), 0);
  ASSERT_EQ(blob.GetType(), Variant::kPacked);
  ASSERT_EQ(blob.GetPackedItemCount(), count);

  for (int32_t i = 0; i < count; ++i) {
    // Starts with a value so that entry 0, which is empty, passes only if the call really replaces
    // what out held.
    Variant out(int32_t(99));
    ASSERT_EQ(blob.GetPackedItem(i, out), 0) << i;
    if (values[i].GetType() == Variant::kReference || values[i].GetType() == Variant::kPointer) {
      // Memory held elsewhere travels as an owned copy of its bytes.
      EXPECT_EQ(out.GetType(), Variant::kBytes) << i;
      EXPECT_EQ(BytesOf(out), BytesOf(values[i])) << i;
    } else {
      EXPECT_TRUE(out == values[i]) << i;
    }
  }
  Variant past;
  // Valid indexes run from 0 to count - 1; the first one past the end and a negative one get the
  // same answer.
  EXPECT_EQ(blob.GetPackedItem(count, past), -1);
  EXPECT_EQ(blob.GetPackedItem(-1, past), -1);

  // The nested blob walks again.
  Variant again, x;
  ASSERT_EQ(blob.GetPackedItem(10, again), 0);
  ASSERT_EQ(again.GetPackedItem(1, x), 0);
  EXPECT_STREQ(x.GetString(), "x");
}

TEST(Variant, RecordLayout) {
  // A string variant of abc packs as {16, 0, 9, a b c 0}.
  const Variant abc("abc");
  Variant blob;
  ASSERT_EQ(blob.Pack(&abc, 1), 0);
  // The length is 12 + 4 = 16 because the terminator is packed with the text, while the conversion
  // to a number below counts only the three characters.
  EXPECT_EQ(BytesOf(blob), Blob().Record(9, {'a', 'b', 'c', 0}).bytes);
  EXPECT_EQ(abc.ToInt32(), 3);
  // Count 0 gives an empty blob.
  Variant none(int32_t(4));
  // A null list is accepted only because the count is 0; the same null with a count of 2 is
  // refused further down.
  ASSERT_EQ(none.Pack(nullptr, 0), 0);
  EXPECT_EQ(none.GetType(), Variant::kPacked);
  EXPECT_EQ(none.GetSize(), 0u);
  EXPECT_EQ(none.GetPackedItemCount(), 0);
  EXPECT_EQ(none.Pack(nullptr, 2), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(none.Pack(&abc, -1), ZQ::ZQ_E_INVALIDARG);
}

TEST(Variant, EntriesWithoutDataPackAsEmptyRecords) {
  // A reference with no memory behind it must not leave 12 unwritten bytes
  // in the blob: it becomes a well-formed empty record.
  Variant noData;
  // The stated size of 24 has no memory behind it, so packing has to decide by the pointer. Going
  // by the size would reserve or read 24 bytes that do not exist.
  noData.SetReference(nullptr, 24);
  Variant noPointer;
  noPointer.SetPointer(nullptr, 0);
  const Variant list[3] = {noData, Variant(int32_t(5)), noPointer};
  Variant blob;
  ASSERT_EQ(blob.Pack(list, 3), 0);
  // The three records take 12 + 16 + 12 = 40 bytes. The entries without data still hold their
  // places, so the integer stays at index 1.
  EXPECT_EQ(BytesOf(blob), Blob().Record(0, {}).Record(2, {5, 0, 0, 0}).Record(0, {}).bytes);
  Variant out;
  ASSERT_EQ(blob.GetPackedItem(0, out), 0);
  EXPECT_TRUE(out.IsEmpty());
  ASSERT_EQ(blob.GetPackedItem(1, out), 0);
  EXPECT_EQ(out.ToInt32(), 5);

  // Only memory held elsewhere becomes type 0: a byte variant with no bytes
  // keeps its own type in its 12-byte record.
  Variant noBytes;
  noBytes.SetBytes(nullptr, 0);
  ASSERT_EQ(noBytes.GetType(), Variant::kBytes);
  ASSERT_EQ(blob.Pack(&noBytes, 1), 0);
  EXPECT_EQ(BytesOf(blob), Blob().Record(Variant::kBytes, {}).bytes);

  // A null entry in the pointer list is packed as an empty record, not skipped, so later entries
  // keep their indexes.
  const Variant* pointers[3] = {&list[1], nullptr, &list[1]};
  ASSERT_EQ(blob.PackPointers(pointers, 3), 0);
  EXPECT_EQ(blob.GetPackedItemCount(), 3);
  // out still holds the 5 read earlier, so finding it empty shows that the empty record overwrote
  // it.
  ASSERT_EQ(blob.GetPackedItem(1, out), 0);
  EXPECT_TRUE(out.IsEmpty());
}

TEST(Variant, PackingMayIncludeItself) {
  Variant v("self");
  // Source and destination are the same object: the old text must be copied into the new blob
  // before the variant lets go of it.
  ASSERT_EQ(v.Pack(&v, 1), 0);
  Variant out;
  ASSERT_EQ(v.GetPackedItem(0, out), 0);
  EXPECT_STREQ(out.GetString(), "self");
  // The reverse overlap: the item's bytes lie inside the blob that is about to be replaced, so
  // they have to be copied out first.
  ASSERT_EQ(v.GetPackedItem(0, v), 0);  // taking an item into the blob itself
  EXPECT_STREQ(v.GetString(), "self");
}

namespace {

// Count and result are kept apart because they can disagree: a blob of eight bytes counts one
// record, yet asking for it gives -1. A result of 0 with item type 0 covers both a genuine empty
// record and one whose header was readable but whose contents were refused.
struct MalformedCase {
  const char* name;
  Blob blob;
  int32_t count;      // GetPackedItemCount
  int32_t index;      // item asked for
  int32_t result;     // GetPackedItem's answer
  int32_t itemType;   // type of the item taken out
};

}  // namespace

TEST(Variant, MalformedBlobs) {
  // The rows pin two thresholds. A record is counted once more than 4 bytes remain, but it can be
  // taken out only if its whole 12-byte header is there. A length below 12 or past the end stops
  // the walk after that record, so the blob with length 0 counts 1 and its index 1 gives -1.
  const MalformedCase cases[] = {
      {"no bytes", Blob(), 0, 0, -1, 0},
      {"four bytes", Blob().I32(16), 0, 0, -1, 0},
      {"eight bytes", Blob().I32(12).I32(0), 1, 0, -1, 0},
      {"length 0", Blob().I32(0).I32(0).I32(2).I32(5), 1, 0, 0, 0},
      {"length 0 never advances", Blob().I32(0).I32(0).I32(2).I32(5), 1, 1, -1, 0},
      {"negative length", Blob().I32(-12).I32(0).I32(2).I32(5), 1, 0, 0, 0},
      {"length 11", Blob().I32(11).I32(0).I32(0).I32(0), 1, 0, 0, 0},
      {"length past the end", Blob().I32(100).I32(0).I32(2).I32(5), 1, 0, 0, 0},
      {"good then length 0", Blob().Record(2, {5, 0, 0, 0}).I32(0).I32(0).I32(0), 2, 1, 0, 0},
      {"good then cut short", Blob().Record(2, {5, 0, 0, 0}).I32(16).I32(0).I32(2), 2, 1, 0, 0},
      {"good then 4 bytes", Blob().Record(2, {5, 0, 0, 0}).I32(12), 1, 1, -1, 0},
      {"good then 8 bytes", Blob().Record(2, {5, 0, 0, 0}).I32(12).I32(0), 2, 1, -1, 0},
      {"reserved word set", Blob().I32(16).I32(1).I32(2).I32(5), 1, 0, 0, 0},
      {"type 11", Blob().Record(11, {1, 2, 3, 4}), 1, 0, 0, 0},
      {"negative type", Blob().Record(-3, {1, 2, 3, 4}), 1, 0, 0, 0},
      {"empty record", Blob().Record(0, {}), 1, 0, 0, Variant::kEmpty},
      {"empty blob record", Blob().Record(10, {}), 1, 0, 0, Variant::kPacked},
      {"int32 without payload", Blob().Record(2, {}), 1, 0, 0, 0},
      {"type 0 with payload", Blob().Record(0, {1}), 1, 0, 0, 0},
      {"int32 with 8 bytes", Blob().Record(2, {1, 2, 3, 4, 5, 6, 7, 8}), 1, 0, 0, 0},
      {"bool", Blob().Record(1, {1}), 1, 0, 0, Variant::kBool},
      {"reference arrives as bytes", Blob().Record(6, {1, 2}), 1, 0, 0, Variant::kBytes},
  };
  for (const MalformedCase& c : cases) {
    const Variant v = c.blob.ToVariant();
    EXPECT_EQ(v.GetPackedItemCount(), c.count) << c.name;
    // The starting value is an integer, a type no row expects, so every row also proves that out
    // is overwritten, even when the answer is -1.
    Variant out(int32_t(42));
    EXPECT_EQ(v.GetPackedItem(c.index, out), c.result) << c.name;
    EXPECT_EQ(out.GetType(), c.itemType) << c.name;
  }
}

TEST(Variant, StringRecordIsCutToItsRecord) {
  // The text has no terminator inside its record; the next record's bytes
  // must not become part of it.
  const Variant v = Blob().Record(9, {'a', 'b', 'c'}).Record(2, {'d', 'e', 0, 0}).ToVariant();
  // Records follow each other without padding: the first is 12 + 3 = 15 bytes long, so the second
  // starts at the odd offset 15. A text read without a limit would run into that record's length
  // byte, 16.
  ASSERT_EQ(v.GetPackedItemCount(), 2);
  Variant out;
  ASSERT_EQ(v.GetPackedItem(0, out), 0);
  ASSERT_EQ(out.GetType(), Variant::kString);
  EXPECT_STREQ(out.GetString(), "abc");
  // Three characters from the record plus a terminator added to the copy.
  EXPECT_EQ(out.GetSize(), 4u);
  // A terminator inside the record ends the text there.
  const Variant w = Blob().Record(9, {'x', 0, 'y', 0}).ToVariant();
  ASSERT_EQ(w.GetPackedItem(0, out), 0);
  EXPECT_STREQ(out.GetString(), "x");
  EXPECT_EQ(out.GetSize(), 2u);
  // As the only record, at the very end of the blob.
  const Variant z = Blob().Record(9, {'q'}).ToVariant();
  // The blob is 13 bytes long and ends with the character, so looking for a terminator in place
  // would read past the block.
  ASSERT_EQ(z.GetPackedItem(0, out), 0);
  EXPECT_STREQ(out.GetString(), "q");
}

TEST(Variant, RandomMalformedBlobsStayInBounds) {
  // Blobs of random records with damaged lengths, types and reserved words,
  // held in exact-size blocks: every walk ends, nothing is read outside.
  std::mt19937 rng(0x5EED);
  // The generator has a fixed seed and a standardised sequence, so a failing round fails again on
  // the next run.
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    Blob b;
    const int records = static_cast<int>(rng() % 5);
    for (int r = 0; r < records; ++r) {
      const uint32_t payload = rng() % 10;
      int32_t length = static_cast<int32_t>(12 + payload);
      // Half of the draws keep the true length. The others give 0 to 15, which is mostly shorter
      // than a header, 0 down to -63, or the true length plus up to 39, which can reach into later
      // records or past the end.
      switch (rng() % 6) {
        case 0: length = static_cast<int32_t>(rng() % 16); break;
        case 1: length = -static_cast<int32_t>(rng() % 64); break;
        case 2: length += static_cast<int32_t>(rng() % 40); break;
        default: break;
      }
      // Types run from -1 to 11, one step outside the valid 0 to 10 at each end. One record in
      // eight, on average, has its reserved word set.
      b.I32(length).I32(rng() % 8 == 0 ? 1 : 0).I32(static_cast<int32_t>(rng() % 13) - 1);
      for (uint32_t k = 0; k < payload; ++k) b.Raw({static_cast<uint8_t>(rng())});
    }
    const uint32_t tail = rng() % 4 == 0 ? rng() % 7 : 0;
    for (uint32_t k = 0; k < tail; ++k) b.Raw({static_cast<uint8_t>(rng())});
    // The emptiness test comes first because a remainder by zero is undefined. The new size is
    // always smaller than the old one, so a cut removes at least one byte and may remove all of
    // them.
    if (!b.bytes.empty() && rng() % 3 == 0) b.bytes.resize(rng() % b.bytes.size());

    const Variant v = b.ToVariant();
    const int32_t count = v.GetPackedItemCount();
    // A record followed by another spans at least 12 bytes, so this is a loose ceiling that a walk
    // failing to advance would break. The cast turns a negative count into a huge number, which
    // fails as well.
    ASSERT_LE(static_cast<uint32_t>(count), v.GetSize() / 4 + 1);
    // Runs one index too far on purpose. Only that last answer is fixed; a counted record may also
    // give -1 when its header is cut short.
    for (int32_t i = 0; i <= count; ++i) {
      Variant item;
      const int32_t r = v.GetPackedItem(i, item);
      if (i == count) {
        ASSERT_EQ(r, -1);
      }
      Variant nested;
      // A random item can itself be of type 10, which sends its random payload through the same
      // parser. The answers are ignored, as only the memory accesses matter here.
      for (int32_t k = 0; k < item.GetPackedItemCount(); ++k) item.GetPackedItem(k, nested);
      (void)item.ToInt64();
      (void)item.ToBool();
    }
    Variant value, descriptor;
    int32_t id;
    ParamValue entry;
    ParamDescriptor d;
    int32_t first, n;
    // The same bytes go to all three packet readers, although they were built for none of them.
    const ParamValues values(v);
    const ParamDescriptors descriptors(v);
    const ParamRanges ranges(v);
    for (int32_t i = 0; i <= count; ++i) {
      // -4 exactly for the entries that are not there.
      ASSERT_EQ(values.GetAt(i, value, id, descriptor) == -4, i == count);
      descriptors.GetAt(i, d);
      ranges.GetAt(i, first, n);
    }
  }
}

TEST(Variant, SetChecksSizes) {
  const int64_t eight = 0x0102030405060708;
  Variant v;
  // Eight bytes do not fit an int32, and the result is an empty variant, not a shortened number.
  // Set returns the type it ended up storing.
  EXPECT_EQ(v.Set(Variant::kInt32, &eight, 8), Variant::kEmpty);
  EXPECT_EQ(v.Set(Variant::kInt64, &eight, 8), Variant::kInt64);
  EXPECT_EQ(v.ToInt64(), eight);
  // Set copies the bytes it is given, so a reference type turns into owned bytes; the tests use
  // SetReference to keep a pointer.
  EXPECT_EQ(v.Set(Variant::kReference, &eight, 3), Variant::kBytes);
  EXPECT_EQ(BytesOf(v), (std::vector<uint8_t>{8, 7, 6}));
  EXPECT_EQ(v.Set(11, &eight, 8), Variant::kEmpty);
  EXPECT_EQ(v.Set(Variant::kBytes, nullptr, 4), Variant::kEmpty);
  EXPECT_EQ(v.Set(Variant::kString, "abc", 4), Variant::kString);
  EXPECT_STREQ(v.GetString(), "abc");
  // The variant still holds abc here, so a null text has to clear it.
  v.SetString(nullptr);
  EXPECT_TRUE(v.IsEmpty());
}

TEST(Variant, ConversionsTable) {
  const uint8_t two[2] = {0x34, 0x12};
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  Variant shortBytes, fiveBytes, shortRef, nullRef;
  shortBytes.SetBytes(two, 2);
  fiveBytes.SetBytes(five, 5);
  // The size is 1 although two bytes are there, so 0x12 must not appear in the result.
  shortRef.SetReference(two, 1);
  nullRef.SetReference(nullptr, 8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Doubles round half away from zero (2.5 gives 3, -2.5 gives -3) and are clamped when out of
  // range, with NaN giving 0. An int64 read as int32 is cut instead: 0x100000005 gives 5. ToBool
  // looks at the unrounded value, so 0.49 is true although it converts to 0.
  struct Case {
    const char* name;
    Variant v;
    bool b;
    int32_t i32;
    int64_t i64;
  } const cases[] = {
      {"empty", Variant(), false, 0, 0},
      {"true", Variant(true), true, 1, 1},
      {"int32", Variant(int32_t(-7)), true, -7, -7},
      {"int64 low word", Variant(int64_t(0x100000005)), true, 5, 0x100000005},
      {"2.5", Variant(2.5), true, 3, 3},
      {"-2.5", Variant(-2.5), true, -3, -3},
      {"0.49f", Variant(0.49f), true, 0, 0},
      {"NaN", Variant(nan), true, 0, 0},
      {"huge", Variant(1e300), true, std::numeric_limits<int32_t>::max(), std::numeric_limits<int64_t>::max()},
      {"-huge", Variant(-1e300), true, std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min()},
      // Short data is read as far as it goes, zero-extended.
      {"two bytes", shortBytes, true, 0x1234, 0x1234},
      {"five bytes", fiveBytes, true, 0x04030201, 0x0504030201},
      {"one referenced byte", shortRef, true, 0x34, 0x34},
      {"reference without memory", nullRef, false, 0, 0},
      {"string", Variant("abcd"), true, 4, 4},
      {"empty string", Variant(""), false, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.ToBool(), c.b) << c.name;
    EXPECT_EQ(c.v.ToInt32(), c.i32) << c.name;
    EXPECT_EQ(c.v.ToInt64(), c.i64) << c.name;
  }
  EXPECT_DOUBLE_EQ(Variant(int32_t(3)).ToDouble(), 3.0);
  EXPECT_FLOAT_EQ(Variant(2.5).ToFloat(), 2.5f);
  EXPECT_DOUBLE_EQ(Variant("abc").ToDouble(), 3.0);
  EXPECT_EQ(Variant(int64_t(0xFFFFFFFF)).ToUInt32(), 0xFFFFFFFFu);
}

TEST(Variant, DataAndBytesViews) {
  uint32_t n = 99;
  const Variant d(1.5);
  EXPECT_NE(d.GetData(&n), nullptr);
  EXPECT_EQ(n, 8u);
  EXPECT_NE(d.GetBytes(&n), nullptr);
  EXPECT_EQ(n, 1u);  // in-place values give one byte
  const Variant s("hi");
  // Compares addresses, not characters: both calls must return the same storage.
  EXPECT_EQ(s.GetBytes(&n), s.GetString());
  EXPECT_EQ(n, 3u);
  const Variant e;
  EXPECT_EQ(e.GetData(&n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Variant(int32_t(1)).GetString(), nullptr);
}

TEST(Variant, EqualityAndCopies) {
  uint8_t mem[4] = {1, 2, 3, 4};
  Variant r1, r2, r3;
  r1.SetReference(mem, 4);
  r2.SetReference(mem, 4);
  r3.SetReference(mem, 3);
  EXPECT_TRUE(r1 == r2);
  // The same address with a different size is a different reference.
  EXPECT_FALSE(r1 == r3);
  EXPECT_TRUE(Variant() == Variant());
  EXPECT_FALSE(Variant(int32_t(1)) == Variant(int64_t(1)));
  EXPECT_TRUE(Variant(int64_t(-1)) == Variant(int64_t(-1)));
  // Floating-point values compare as numbers and not as bytes: NaN differs from itself, and 0.0
  // equals -0.0 although their bits differ.
  EXPECT_FALSE(Variant(std::nan("")) == Variant(std::nan("")));
  EXPECT_TRUE(Variant(0.0f) == Variant(-0.0f));

  Variant a("text");
  Variant b(a);
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.GetString(), b.GetString());  // owned data is copied
  // Self-assignment must not release the text before copying it.
  b = b;
  EXPECT_STREQ(b.GetString(), "text");
  Variant c;
  c = r1;
  EXPECT_EQ(c.GetData(nullptr), mem);  // a reference copy points at the same memory
}

namespace {

// A variant whose allocations all fail.
class StarvedVariant : public Variant {
 public:
  // Once the base destructor runs, virtual calls no longer reach this class. Clearing here happens
  // while its overrides still apply.
  ~StarvedVariant() override { Clear(); }

 protected:
  void* Allocate(uint32_t) override { return nullptr; }
};

}  // namespace

TEST(Variant, FailedAllocationLeavesItEmpty) {
  StarvedVariant v;
  v.SetInt32(3);
  // Assign gives up the old value even though the new one cannot be stored, whereas the failed
  // Pack below keeps it. The integer itself needs no allocation, which is why it can be set in
  // this class.
  v.Assign(Variant("abc"));
  EXPECT_TRUE(v.IsEmpty());
  const Variant list[1] = {Variant(int32_t(1))};
  v.SetInt32(3);
  EXPECT_EQ(v.Pack(list, 1), ZQ::ZQ_E_OUTOFMEMORY);
  EXPECT_EQ(v.ToInt32(), 3);  // unchanged
}

TEST(ParamPackets, ValuesRoundTrip) {
  const ParamValue entries[3] = {
      ParamValue(100, Variant(int32_t(48000))),
      ParamValue(101, Variant("Internal"), Variant(int32_t(2))),
      ParamValue(-244, Variant(1.5)),
  };
  ParamValues packet;
  ASSERT_EQ(packet.PackParamValues(entries, 3), 0);
  ASSERT_EQ(packet.GetCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    ParamValue out;
    ASSERT_EQ(packet.GetAt(i, out), 0);
    EXPECT_TRUE(out == entries[i]) << i;
  }
  Variant value, descriptor;
  int32_t id = 7;
  // Index 3 is one past the last entry. The id is reset to -1, so the 7 it started with does not
  // survive as a plausible answer.
  EXPECT_EQ(packet.GetAt(3, value, id, descriptor), -4);
  EXPECT_EQ(id, -1);
  // Unlike Variant::Pack, which turns a count of 0 into an empty blob, the packet refuses it.
  EXPECT_EQ(packet.PackParamValues(entries, 0), -4);
  EXPECT_EQ(packet.PackParamValues(nullptr, 2), -4);

  ParamValues one;
  ASSERT_EQ(one.PackParamValue(ParamDescriptor(-2), Variant(true)), 0);
  ASSERT_EQ(one.GetAt(0, value, id, descriptor), 0);
  EXPECT_EQ(id, -2);
  EXPECT_TRUE(value.ToBool());
  EXPECT_TRUE(descriptor.IsEmpty());
}

TEST(ParamPackets, MalformedEntries) {
  // The outputs start with values so that the checks for empty ones below prove they were cleared
  // on failure.
  Variant value(int32_t(1)), descriptor(int32_t(1));
  int32_t id = 0;
  // Not a blob, or a blob of 4 bytes or less: -4.
  EXPECT_EQ(ParamValues(Variant(int32_t(5))).GetAt(0, value, id, descriptor), -4);
  EXPECT_EQ(ParamValues(Blob().I32(12).ToVariant()).GetAt(0, value, id, descriptor), -4);
  // An entry of two records: -7, outputs empty.
  Variant two;
  const Variant records[2] = {Variant(int32_t(1)), Variant(int32_t(2))};
  two.Pack(records, 2);
  Variant packet;
  packet.Pack(&two, 1);
  // The two codes differ in meaning: -4 says there is no such entry, -7 that the entry exists but
  // does not have the expected records.
  EXPECT_EQ(ParamValues(packet).GetAt(0, value, id, descriptor), -7);
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_TRUE(descriptor.IsEmpty());
  // An entry that is no blob at all: -7.
  const Variant plain(int32_t(9));
  packet.Pack(&plain, 1);
  EXPECT_EQ(ParamValues(packet).GetAt(0, value, id, descriptor), -7);
  // Ranges need two records, descriptors too.
  int32_t first, count;
  // The packet still holds the single plain integer from above, so its entry 0 exists but is not a
  // blob for these readers either.
  EXPECT_EQ(ParamRanges(packet).GetAt(0, first, count), -7);
  ParamDescriptor d;
  EXPECT_EQ(ParamDescriptors(packet).GetAt(0, d), -7);
}

TEST(ParamPackets, DescriptorsAndRanges) {
  const ParamDescriptor list[2] = {ParamDescriptor(-8), ParamDescriptor(5, Variant("q"))};
  ParamDescriptors descriptors;
  ASSERT_EQ(descriptors.Pack(list, 2), 0);
  ASSERT_EQ(descriptors.GetCount(), 2);
  ParamDescriptor out;
  ASSERT_EQ(descriptors.GetAt(1, out), 0);
  EXPECT_TRUE(out == list[1]);

  // A range {first, 11} expands into 11 descriptors with empty qualifiers.
  ParamRanges ranges;
  ASSERT_EQ(ranges.PackRange(1000, 11), 0);
  int32_t first = 0, count = 0;
  ASSERT_EQ(ranges.GetAt(0, first, count), 0);
  EXPECT_EQ(first, 1000);
  EXPECT_EQ(count, 11);
  // The expansion replaces the two descriptors packed earlier, so the count becomes 11 and not 13.
  // Their ids run from 1000 to 1010.
  ASSERT_EQ(descriptors.FromRanges(ranges), 0);
  ASSERT_EQ(descriptors.GetCount(), 11);
  for (int32_t i = 0; i < 11; ++i) {
    ASSERT_EQ(descriptors.GetAt(i, out), 0);
    EXPECT_EQ(out.id, 1000 + i);
    EXPECT_TRUE(out.qualifier.IsEmpty());
  }
  // A range too large to expand is refused, the packet kept.
  ASSERT_EQ(ranges.PackRange(0, std::numeric_limits<int32_t>::max()), 0);
  EXPECT_EQ(descriptors.FromRanges(ranges), ZQ::ZQ_E_OUTOFMEMORY);
  // Still the 11 descriptors of the previous expansion: the refusal comes without the old contents
  // being given up.
  EXPECT_EQ(descriptors.GetCount(), 11);
}
