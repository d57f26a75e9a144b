#include "ParamCache.h"

#include <algorithm>
#include <cstring>

namespace {

using ZQ::Variant;

// Blobs nested deeper than this compare by their raw bytes.
constexpr int kMaxCompareDepth = 8;

bool IsNumeric(int32_t type) { return type >= Variant::kBool && type <= Variant::kDouble; }

template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Shorter first, then byte by byte.
int CompareRaw(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  if (an != bn) return an < bn ? -1 : 1;
  if (an == 0) return 0;
  const int c = std::memcmp(a, b, an);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Byte by byte over the common length, then shorter first.
int CompareBytes(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  const uint32_t common = std::min(an, bn);
  if (common > 0) {
    const int c = std::memcmp(a, b, common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return Order(an, bn);
}

// The value's raw data: a number as 8 bytes, zero-extended.
const uint8_t* RawOf(const Variant& v, uint32_t* size, uint8_t (&number)[8]) {
  uint32_t n = 0;
  const void* p = v.GetData(&n);
  if (IsNumeric(v.GetType())) {
    std::memset(number, 0, sizeof number);
    if (p) std::memcpy(number, p, std::min<uint32_t>(n, 8));
    *size = 8;
    return number;
  }
  *size = p ? n : 0;
  return static_cast<const uint8_t*>(p);
}

int Compare(const Variant& a, const Variant& b, int depth) {
  const int32_t ta = a.GetType(), tb = b.GetType();
  if (ta == tb) {
    switch (ta) {
      case Variant::kEmpty:
        return 0;
      case Variant::kBool:
        return Order(a.ToBool(), b.ToBool());
      case Variant::kInt32:
        return Order(a.ToInt32(), b.ToInt32());
      case Variant::kInt64:
        return Order(a.ToInt64(), b.ToInt64());
      case Variant::kFloat:
        return Order(a.ToFloat(), b.ToFloat());
      case Variant::kDouble:
        return Order(a.ToDouble(), b.ToDouble());
      case Variant::kPacked:
        if (depth < kMaxCompareDepth) {
          const int32_t na = a.GetPackedItemCount(), nb = b.GetPackedItemCount();
          for (int32_t i = 0; i < std::min(na, nb); ++i) {
            Variant ra, rb;
            a.GetPackedItem(i, ra);
            b.GetPackedItem(i, rb);
            const int c = Compare(ra, rb, depth + 1);
            if (c != 0) return c;
          }
          return Order(na, nb);
        }
        [[fallthrough]];
      default: {
        uint32_t an = 0, bn = 0;
        const auto* pa = static_cast<const uint8_t*>(a.GetData(&an));
        const auto* pb = static_cast<const uint8_t*>(b.GetData(&bn));
        return CompareBytes(pa, pa ? an : 0, pb, pb ? bn : 0);
      }
    }
  }
  if (ta == Variant::kEmpty) return -1;
  if (tb == Variant::kEmpty) return 1;
  if (IsNumeric(ta) && IsNumeric(tb)) return Order(a.ToDouble(), b.ToDouble());
  uint8_t na[8], nb[8];
  uint32_t an = 0, bn = 0;
  const uint8_t* pa = RawOf(a, &an, na);
  const uint8_t* pb = RawOf(b, &bn, nb);
  return CompareRaw(pa, an, pb, bn);
}

// Descriptor order: by id, then by qualifier.
int CompareDescriptors(int32_t ida, const Variant& qa, int32_t idb, const Variant& qb) {
  if (ida != idb) return ida < idb ? -1 : 1;
  return Compare(qa, qb, 0);
}

// The entries of a qualified entry; an empty entry is an empty list. False
// for anything else that is not a readable list.
bool ReadList(const Variant& entry, std::vector<ZQ::ParamValue>& list) {
  list.clear();
  if (entry.IsEmpty()) return true;
  if (entry.GetType() != Variant::kPacked) return false;
  const ZQ::ParamValues values(entry);
  const int32_t n = values.GetCount();
  for (int32_t i = 0; i < n; ++i) {
    ZQ::ParamValue v;
    if (values.GetAt(i, v) != 0) return false;
    list.push_back(v);
  }
  return true;
}

}  // namespace

int CompareVariants(const ZQ::Variant& a, const ZQ::Variant& b) { return Compare(a, b, 0); }

LParamCache::LParamCache(int32_t count)
    : count(count < 0 ? 0 : count), entries(static_cast<size_t>(this->count)) {}

int32_t LParamCache::SetValue(const ZQ::ParamDescriptor& descriptor, const ZQ::Variant& value, bool report) {
  const int32_t index = descriptor.id;
  if (index < 0 || index >= count) return -1;
  Variant& entry = entries[static_cast<size_t>(index)];
  if (descriptor.qualifier.IsEmpty()) {
    if (entry == value) return 1;
    entry = value;
    if (report) OnValueChanged(index, entry);
    return 0;
  }
  std::vector<ZQ::ParamValue> list;
  if (!ReadList(entry, list)) return -1;
  bool placed = false;
  for (size_t i = 0; i < list.size() && !placed; ++i) {
    ZQ::ParamValue& e = list[i];
    if (e.id == descriptor.id && e.descriptor == descriptor.qualifier) {
      if (e.value == value) return 1;
      e.value = value;
      placed = true;
    } else if (CompareDescriptors(e.id, e.descriptor, descriptor.id, descriptor.qualifier) > 0) {
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), ZQ::ParamValue(descriptor, value));
      placed = true;
    }
  }
  if (!placed) list.emplace_back(descriptor, value);
  Variant packed;
  if (packed.PackParamValues(list.data(), static_cast<int32_t>(list.size())) < 0) return -1;
  entry = packed;
  if (report) OnValueChanged(index, entry);
  return 0;
}

int32_t LParamCache::GetValue(const ZQ::ParamDescriptor& descriptor, ZQ::Variant& out) {
  out.Clear();
  const int32_t index = descriptor.id;
  if (index < 0 || index >= count) return -1;
  const Variant& entry = entries[static_cast<size_t>(index)];
  if (descriptor.qualifier.IsEmpty()) {
    out = entry;
    return 0;
  }
  if (entry.IsEmpty()) return 1;
  if (entry.GetType() != Variant::kPacked) return -7;
  const ZQ::ParamValues values(entry);
  const int32_t n = values.GetCount();
  for (int32_t i = 0; i < n; ++i) {
    ZQ::ParamValue v;
    const int32_t r = values.GetAt(i, v);
    if (r != 0) return r;
    if (v.id == descriptor.id && v.descriptor == descriptor.qualifier) {
      out = v.value;
      return 0;
    }
  }
  return 1;
}

void LParamCache::DoNothing(bool) {}

ZQ::ZQRESULT LParamCache::OnValueChanged(int32_t, const ZQ::Variant&) { return ZQ::ZQ_E_NOTIMPL; }
