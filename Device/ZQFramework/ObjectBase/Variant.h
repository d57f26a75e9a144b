// ZQ::Variant, the framework's one tagged value, and the record blob (type
// 10) in which lists of variants travel:
//
//   record = int32 total length (the 12-byte header included), int32 0,
//            int32 type of the payload, payload (GetData's bytes)
//
// records follow one another without padding. Blobs come from outside the
// program (the device-control library), so every walk over one checks each
// record's length against the bytes left.
//
// A variant owns its data exactly when its type is above 7 and frees it
// through its own Free (slot 10), which matches Allocate (slot 9). None of
// the operations here throws: failures are result codes and leave the
// output empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ObjectBase/ZQResult.h"

namespace ZQ {

struct ParamDescriptor;
struct ParamValue;

class Variant {
 public:
  enum Type : int32_t {
    kEmpty = 0,
    kBool = 1,
    kInt32 = 2,
    kInt64 = 3,
    kFloat = 4,
    kDouble = 5,
    kReference = 6,  // bytes held elsewhere
    kPointer = 7,    // a pointer to something held elsewhere
    kBytes = 8,      // owned bytes
    kString = 9,     // owned 8-bit text with its terminating zero
    kPacked = 10,    // owned record blob
  };
  static constexpr uint32_t kRecordHeaderSize = 12;

  Variant() noexcept = default;
  explicit Variant(bool value) noexcept { SetBool(value); }
  explicit Variant(int32_t value) noexcept { SetInt32(value); }
  explicit Variant(int64_t value) noexcept { SetInt64(value); }
  explicit Variant(float value) noexcept { SetFloat(value); }
  explicit Variant(double value) noexcept { SetDouble(value); }
  explicit Variant(const char* text) { SetString(text); }
  Variant(const Variant& other) { Assign(other); }
  Variant& operator=(const Variant& other) {
    Assign(other);
    return *this;
  }

  // Virtual slots, in order.
  virtual ~Variant();                                   // 0
  virtual bool ToBool() const;                          // 1
  virtual int32_t ToInt32() const;                      // 2
  virtual int64_t ToInt64() const;                      // 3
  virtual float ToFloat() const;                        // 4
  virtual double ToDouble() const;                      // 5
  virtual const void* GetData(uint32_t* size) const;    // 6
  virtual const void* GetBytes(uint32_t* size) const;   // 7
  virtual const char* GetString() const;                // 8

 protected:
  virtual void* Allocate(uint32_t n);                   // 9 (null when it fails)
  virtual void Free(void* block);                       // 10

 public:
  int32_t GetType() const noexcept { return type; }
  uint32_t GetSize() const noexcept { return size; }
  bool IsEmpty() const noexcept { return type == kEmpty; }
  uint32_t ToUInt32() const { return static_cast<uint32_t>(ToInt64()); }

  // The other's size and type; data of types up to 7 as the 8 data bytes
  // (a type 6 or 7 copy points at the same memory), above 7 an owned copy.
  // When the copy cannot be allocated the variant is left empty.
  void Assign(const Variant& other);
  // Clears, then takes a value of the given type: 1 needs size 1, 2 and 4
  // size 4, 3 and 5 size 8 (another size leaves the variant empty); 6, 7 and
  // 8 give an owned copy of type 8, 9 the text (at most size bytes, then
  // terminated), 10 an owned blob. Returns the resulting type.
  int32_t Set(int32_t type, const void* data, uint32_t size);
  // An owned copy of the text with its zero (type 9); null leaves it empty.
  void SetString(const char* text);
  // An owned copy of the bytes (type 8).
  void SetBytes(const void* data, uint32_t size);
  void SetBool(bool value) noexcept;
  void SetInt32(int32_t value) noexcept;
  void SetInt64(int64_t value) noexcept;
  void SetFloat(float value) noexcept;
  void SetDouble(double value) noexcept;
  // Types 6 and 7: the variant points at memory it does not own.
  void SetReference(const void* data, uint32_t size) noexcept;
  void SetPointer(void* pointer, uint32_t size) noexcept;
  // Frees owned data; the variant is empty afterwards.
  void Clear() noexcept;

  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }

  // This variant becomes a blob of count records, one per variant in order.
  // A variant with no data behind it (type 6 or 7 without memory, or an
  // empty byte copy) is written as an empty record {12, 0, 0}. Count 0 gives
  // an empty blob. E_INVALIDARG for a negative count or a missing list,
  // E_OUTOFMEMORY when the blob cannot be made; the variant is unchanged then.
  ZQRESULT Pack(const Variant* variants, int32_t count);
  // The same over pointers; a null pointer is written as an empty record.
  ZQRESULT PackPointers(const Variant* const* pointers, int32_t count);

  // Records of a blob: 0 unless type 10 with more than 4 bytes.
  int32_t GetPackedItemCount() const;
  // Clears out, then parses record index into it: -1 when this is no blob
  // of more than 4 bytes, index is not below the count, or fewer than 12
  // bytes remain at the record; otherwise 0, also when the record itself
  // does not parse (out stays empty then).
  int32_t GetPackedItem(int32_t index, Variant& out) const;

  // Parameter packets (defined with them in ParamValues.cpp): this becomes a
  // ParamValues of one item {value, id, qualifier}, or of one item per
  // parameter value (-4 when there are none).
  ZQRESULT PackParamValue(const ParamDescriptor& descriptor, const Variant& value);
  ZQRESULT PackParamValues(const ParamValue* values, int32_t count);

  // Parses one record from the rest of a blob (remaining bytes): E_FAIL, out
  // unchanged, when it is shorter than 12 bytes, longer than remaining, has a
  // reserved word other than 0 or a type outside 0..10, or is a 12-byte
  // record of a type other than 0 and 10, or a longer one of type 0.
  static ZQRESULT ParseRecord(const uint8_t* record, uint32_t remaining, Variant& out);

 protected:
  // Replaces the data by an owned copy of the given bytes (type above 7);
  // the old data is freed after the copy, so the source may be this
  // variant's own data. False, variant empty, when allocation fails.
  bool TakeCopy(int32_t newType, const void* bytes, uint32_t count);
  // Offset of record index of this blob, -1 when there is no such record.
  int64_t RecordOffset(int32_t index) const;
  // The entry of a parameter packet: -4 when this is no blob of more than 4
  // bytes or has no record index; else 0 with the record parsed into item.
  int32_t TakePacketItem(int32_t index, Variant& item) const;
  // Builds a blob from count entries given by an accessor.
  template <typename Get>
  ZQRESULT PackWith(int32_t count, Get get);

  union Data {
    bool b;
    int32_t i32;
    int64_t i64;
    float f;
    double d;
    void* p;
    uint64_t raw;
  };

  Data data{};
  uint32_t size = 0;
  int32_t type = kEmpty;
};

// The table of virtual operations, 8 data bytes, the size and the type.
static_assert(sizeof(Variant) == sizeof(void*) + 8 + 4 + 4, "Variant layout");

}  // namespace ZQ
