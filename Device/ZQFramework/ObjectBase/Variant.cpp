#include "ObjectBase/Variant.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ZQ {

namespace {

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void WriteInt32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// Rounded half away from zero and held within the integer's range; NaN is 0.
template <typename Int>
Int RoundToInteger(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

// Up to sizeof(Int) bytes of a block, zero-extended (little-endian).
template <typename Int>
Int ReadLeading(const void* p, uint32_t size) {
  using U = std::make_unsigned_t<Int>;
  U v = 0;
  if (p != nullptr) std::memcpy(&v, p, size < sizeof(U) ? size : sizeof(U));
  return static_cast<Int>(v);
}

// Length of the record walk step at offset, or 0 when the walk must end
// there: a length below 12 never advances (or goes backwards), and one past
// the bytes left leaves the blob.
uint32_t StepAt(const uint8_t* blob, uint32_t size, uint32_t offset) {
  const int32_t length = ReadInt32(blob + offset);
  if (length < static_cast<int32_t>(Variant::kRecordHeaderSize)) return 0;
  if (static_cast<uint32_t>(length) > size - offset) return 0;
  return static_cast<uint32_t>(length);
}

}  // namespace

Variant::~Variant() { Clear(); }

void* Variant::Allocate(uint32_t n) { return n == 0 ? nullptr : std::malloc(n); }

void Variant::Free(void* block) { std::free(block); }

void Variant::Clear() noexcept {
  if (type > kPointer && data.p != nullptr) Free(data.p);
  data.raw = 0;
  size = 0;
  type = kEmpty;
}

bool Variant::TakeCopy(int32_t newType, const void* bytes, uint32_t count) {
  void* block = nullptr;
  if (count != 0) {
    block = Allocate(count);
    if (block == nullptr) {
      Clear();
      return false;
    }
    std::memcpy(block, bytes, count);
  }
  Clear();
  data.p = block;
  size = count;
  type = newType;
  return true;
}

void Variant::Assign(const Variant& other) {
  if (&other == this) return;
  if (other.type > kPointer) {
    if (other.size != 0 && other.data.p == nullptr) {
      Clear();
      return;
    }
    TakeCopy(other.type, other.data.p, other.size);
    return;
  }
  Clear();
  data.raw = other.data.raw;
  size = other.size;
  type = other.type;
}

int32_t Variant::Set(int32_t newType, const void* bytes, uint32_t count) {
  if (bytes == nullptr && count != 0) {
    Clear();
    return type;
  }
  switch (newType) {
    case kBool:
    case kInt32:
    case kFloat:
    case kInt64:
    case kDouble: {
      const uint32_t want = newType == kBool ? 1 : (newType == kInt64 || newType == kDouble) ? 8 : 4;
      Clear();
      if (count != want) return type;
      if (newType == kBool) {
        // Any non-zero byte from outside is true; a bool holds only 0 or 1.
        data.b = *static_cast<const uint8_t*>(bytes) != 0;
      } else {
        std::memcpy(&data, bytes, want);
      }
      size = want;
      type = newType;
      return type;
    }
    case kString: {
      // The text ends at its terminator, but never beyond the bytes given.
      const char* text = static_cast<const char*>(bytes);
      const void* end = count == 0 ? static_cast<const void*>(text) : std::memchr(text, 0, count);
      const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : count;
      if (length >= std::numeric_limits<uint32_t>::max()) {
        Clear();
        return type;
      }
      void* block = Allocate(static_cast<uint32_t>(length) + 1);
      if (block == nullptr) {
        Clear();
        return type;
      }
      if (length != 0) std::memcpy(block, text, length);
      static_cast<char*>(block)[length] = 0;
      Clear();
      data.p = block;
      size = static_cast<uint32_t>(length) + 1;
      type = kString;
      return type;
    }
    case kReference:
    case kPointer:
    case kBytes:
      TakeCopy(kBytes, bytes, count);
      return type;
    case kPacked:
      TakeCopy(kPacked, bytes, count);
      return type;
    default:
      Clear();
      return type;
  }
}

void Variant::SetString(const char* text) {
  if (text == nullptr) {
    Clear();
    return;
  }
  const size_t length = std::strlen(text);
  if (length >= std::numeric_limits<uint32_t>::max()) {
    Clear();
    return;
  }
  TakeCopy(kString, text, static_cast<uint32_t>(length) + 1);
}

void Variant::SetBytes(const void* bytes, uint32_t count) {
  if (bytes == nullptr && count != 0) {
    Clear();
    return;
  }
  TakeCopy(kBytes, bytes, count);
}

void Variant::SetBool(bool value) noexcept {
  Clear();
  data.b = value;
  size = 1;
  type = kBool;
}
void Variant::SetInt32(int32_t value) noexcept {
  Clear();
  data.i32 = value;
  size = 4;
  type = kInt32;
}
void Variant::SetInt64(int64_t value) noexcept {
  Clear();
  data.i64 = value;
  size = 8;
  type = kInt64;
}
void Variant::SetFloat(float value) noexcept {
  Clear();
  data.f = value;
  size = 4;
  type = kFloat;
}
void Variant::SetDouble(double value) noexcept {
  Clear();
  data.d = value;
  size = 8;
  type = kDouble;
}
void Variant::SetReference(const void* bytes, uint32_t count) noexcept {
  Clear();
  data.p = const_cast<void*>(bytes);
  size = count;
  type = kReference;
}
void Variant::SetPointer(void* pointer, uint32_t count) noexcept {
  Clear();
  data.p = pointer;
  size = count;
  type = kPointer;
}

bool Variant::operator==(const Variant& other) const {
  if (type != other.type) return false;
  switch (type) {
    case kEmpty: return true;
    case kBool: return data.b == other.data.b;
    case kInt32: return data.i32 == other.data.i32;
    case kInt64: return data.i64 == other.data.i64;
    case kFloat: return data.f == other.data.f;
    case kDouble: return data.d == other.data.d;
    case kReference:
    case kPointer: return data.p == other.data.p && size == other.size;
    default:
      if (size != other.size) return false;
      if (size == 0 || data.p == other.data.p) return true;
      if (data.p == nullptr || other.data.p == nullptr) return false;
      return std::memcmp(data.p, other.data.p, size) == 0;
  }
}

bool Variant::ToBool() const {
  switch (type) {
    case kBool: return data.b;
    case kInt32: return data.i32 != 0;
    case kInt64: return data.i64 != 0;
    case kFloat: return data.f != 0.0f;  // NaN counts as true
    case kDouble: return data.d != 0.0;
    case kReference:
    case kPointer: return data.p != nullptr;
    case kBytes:
    case kPacked: return size != 0;
    case kString: return size > 1;
    default: return false;
  }
}

int32_t Variant::ToInt32() const {
  switch (type) {
    case kBool: return data.b ? 1 : 0;
    case kInt32: return data.i32;
    case kInt64: return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(data.i64)));
    case kFloat: return RoundToInteger<int32_t>(data.f);
    case kDouble: return RoundToInteger<int32_t>(data.d);
    case kReference:
    case kPointer:
    case kBytes: return ReadLeading<int32_t>(data.p, size);
    case kString: return size == 0 ? 0 : static_cast<int32_t>(size - 1);
    default: return 0;
  }
}

int64_t Variant::ToInt64() const {
  switch (type) {
    case kBool: return data.b ? 1 : 0;
    case kInt32: return data.i32;
    case kInt64: return data.i64;
    case kFloat: return RoundToInteger<int64_t>(data.f);
    case kDouble: return RoundToInteger<int64_t>(data.d);
    case kReference:
    case kPointer:
    case kBytes: return ReadLeading<int64_t>(data.p, size);
    case kString: return size == 0 ? 0 : static_cast<int64_t>(size - 1);
    default: return 0;
  }
}

float Variant::ToFloat() const {
  switch (type) {
    case kBool: return data.b ? 1.0f : 0.0f;
    case kInt32: return static_cast<float>(data.i32);
    case kInt64: return static_cast<float>(data.i64);
    case kFloat: return data.f;
    case kDouble: return static_cast<float>(data.d);
    case kReference:
    case kPointer:
    case kBytes:
    case kString: return static_cast<float>(ToInt32());
    default: return 0.0f;
  }
}

double Variant::ToDouble() const {
  switch (type) {
    case kBool: return data.b ? 1.0 : 0.0;
    case kInt32: return data.i32;
    case kInt64: return static_cast<double>(data.i64);
    case kFloat: return data.f;
    case kDouble: return data.d;
    case kReference:
    case kPointer:
    case kBytes:
    case kString: return static_cast<double>(ToInt64());
    default: return 0.0;
  }
}

const void* Variant::GetData(uint32_t* outSize) const {
  const void* p = nullptr;
  uint32_t n = 0;
  switch (type) {
    case kBool: p = &data; n = 1; break;
    case kInt32:
    case kFloat: p = &data; n = 4; break;
    case kInt64:
    case kDouble: p = &data; n = 8; break;
    case kEmpty: break;
    default: p = data.p; n = size; break;
  }
  if (outSize != nullptr) *outSize = n;
  return p;
}

const void* Variant::GetBytes(uint32_t* outSize) const {
  const void* p = nullptr;
  uint32_t n = 0;
  switch (type) {
    case kBool:
    case kInt32:
    case kInt64:
    case kFloat:
    case kDouble: p = &data; n = 1; break;
    case kReference:
    case kBytes:
    case kString: p = data.p; n = size; break;
    default: break;
  }
  if (outSize != nullptr) *outSize = n;
  return p;
}

const char* Variant::GetString() const {
  return type == kString ? static_cast<const char*>(data.p) : nullptr;
}

template <typename Get>
ZQRESULT Variant::PackWith(int32_t count, Get get) {
  if (count < 0) return ZQ_E_INVALIDARG;
  // The payload each entry contributes. Every record carries its variant's
  // own type, except memory held elsewhere (a reference or a pointer) with
  // nothing behind it, which is written as an empty record.
  auto payloadOf = [](const Variant* v, const void** bytes) -> uint32_t {
    *bytes = nullptr;
    if (v == nullptr) return 0;
    uint32_t n = 0;
    const void* p = v->GetData(&n);
    if (p == nullptr || n == 0) return 0;
    *bytes = p;
    return n;
  };
  uint64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const void* bytes;
    total += static_cast<uint64_t>(payloadOf(get(i), &bytes)) + kRecordHeaderSize;
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return ZQ_E_OUTOFMEMORY;
  }
  uint8_t* blob = nullptr;
  if (total != 0) {
    blob = static_cast<uint8_t*>(Allocate(static_cast<uint32_t>(total)));
    if (blob == nullptr) return ZQ_E_OUTOFMEMORY;
  }
  uint32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    const Variant* v = get(i);
    const void* bytes;
    const uint32_t n = payloadOf(v, &bytes);
    int32_t recordType = v == nullptr ? kEmpty : v->type;
    if (bytes == nullptr && (recordType == kReference || recordType == kPointer)) recordType = kEmpty;
    WriteInt32(blob + offset, static_cast<int32_t>(n + kRecordHeaderSize));
    WriteInt32(blob + offset + 4, 0);
    WriteInt32(blob + offset + 8, recordType);
    if (n != 0) std::memcpy(blob + offset + kRecordHeaderSize, bytes, n);
    offset += n + kRecordHeaderSize;
  }
  // The entries may include this variant: its old data goes only now.
  Clear();
  data.p = blob;
  size = static_cast<uint32_t>(total);
  type = kPacked;
  return ZQ_S_OK;
}

ZQRESULT Variant::Pack(const Variant* variants, int32_t count) {
  if (variants == nullptr && count > 0) return ZQ_E_INVALIDARG;
  return PackWith(count, [variants](int32_t i) { return variants + i; });
}

ZQRESULT Variant::PackPointers(const Variant* const* pointers, int32_t count) {
  if (pointers == nullptr && count > 0) return ZQ_E_INVALIDARG;
  return PackWith(count, [pointers](int32_t i) { return pointers[i]; });
}

int32_t Variant::GetPackedItemCount() const {
  if (type != kPacked || size <= 4 || data.p == nullptr) return 0;
  const uint8_t* blob = static_cast<const uint8_t*>(data.p);
  int32_t count = 0;
  uint32_t offset = 0;
  while (size - offset > 4) {
    ++count;
    const uint32_t step = StepAt(blob, size, offset);
    // A record that cannot be stepped over is the last one counted; taking
    // it out fails its own length check.
    if (step == 0) break;
    offset += step;
  }
  return count;
}

int64_t Variant::RecordOffset(int32_t index) const {
  if (type != kPacked || size <= 4 || data.p == nullptr || index < 0) return -1;
  const uint8_t* blob = static_cast<const uint8_t*>(data.p);
  uint32_t offset = 0;
  // The same walk as the count: record k exists when the walk reaches it
  // with more than 4 bytes left.
  for (int32_t k = 0; k < index; ++k) {
    const uint32_t step = StepAt(blob, size, offset);
    if (step == 0) return -1;
    offset += step;
    if (size - offset <= 4) return -1;
  }
  return offset;
}

int32_t Variant::GetPackedItem(int32_t index, Variant& out) const {
  if (&out == this) {
    // Taking an item into the blob itself: walk a copy.
    const Variant blob(*this);
    return blob.GetPackedItem(index, out);
  }
  out.Clear();
  const int64_t offset = RecordOffset(index);
  if (offset < 0) return -1;
  const uint32_t remaining = size - static_cast<uint32_t>(offset);
  if (remaining < kRecordHeaderSize) return -1;
  ParseRecord(static_cast<const uint8_t*>(data.p) + offset, remaining, out);
  return 0;
}

int32_t Variant::TakePacketItem(int32_t index, Variant& item) const {
  item.Clear();
  if (RecordOffset(index) < 0) return -4;
  GetPackedItem(index, item);
  return 0;
}

ZQRESULT Variant::ParseRecord(const uint8_t* record, uint32_t remaining, Variant& out) {
  if (record == nullptr || remaining < kRecordHeaderSize) return ZQ_E_FAIL;
  const int32_t length = ReadInt32(record);
  const int32_t reserved = ReadInt32(record + 4);
  const int32_t recordType = ReadInt32(record + 8);
  if (length < static_cast<int32_t>(kRecordHeaderSize) || static_cast<uint32_t>(length) > remaining)
    return ZQ_E_FAIL;
  if (reserved != 0 || recordType < kEmpty || recordType > kPacked) return ZQ_E_FAIL;
  if (static_cast<uint32_t>(length) == kRecordHeaderSize) {
    if (recordType == kEmpty) {
      out.Clear();
      return ZQ_S_OK;
    }
    if (recordType == kPacked) {
      out.TakeCopy(kPacked, nullptr, 0);
      return ZQ_S_OK;
    }
    return ZQ_E_FAIL;
  }
  if (recordType == kEmpty) return ZQ_E_FAIL;
  out.Set(recordType, record + kRecordHeaderSize, static_cast<uint32_t>(length) - kRecordHeaderSize);
  return ZQ_S_OK;
}

}  // namespace ZQ
