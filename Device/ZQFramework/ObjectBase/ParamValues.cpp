#include "ObjectBase/ParamValues.h"

#include <limits>
#include <memory>
#include <new>

namespace ZQ {

namespace {

// Packs count entries, each first made into an item by make(index, item).
template <typename Make>
ZQRESULT PackItems(Variant& target, int32_t count, Make make) {
  if (count < 0) return ZQ_E_INVALIDARG;
  std::unique_ptr<Variant[]> items(new (std::nothrow) Variant[count == 0 ? 1 : count]);
  if (!items) return ZQ_E_OUTOFMEMORY;
  for (int32_t i = 0; i < count; ++i) {
    const ZQRESULT r = make(i, items[i]);
    if (ZQ_FAILED(r)) return r;
  }
  return target.Pack(items.get(), count);
}

}  // namespace

ZQRESULT ParamDescriptor::PackInto(Variant& item) const {
  const Variant records[2] = {Variant(id), qualifier};
  return item.Pack(records, 2);
}

ZQRESULT ParamDescriptor::UnpackFrom(const Variant& item) {
  id = 0;
  qualifier.Clear();
  if (item.GetType() != Variant::kPacked || item.GetPackedItemCount() != 2) return -7;
  Variant first;
  item.GetPackedItem(0, first);
  item.GetPackedItem(1, qualifier);
  id = first.ToInt32();
  return 0;
}

ZQRESULT ParamValue::PackInto(Variant& item) const {
  const Variant records[3] = {value, Variant(id), descriptor};
  return item.Pack(records, 3);
}

ZQRESULT Variant::PackParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  const ParamValue entry(descriptor, value);
  return PackParamValues(&entry, 1);
}

ZQRESULT Variant::PackParamValues(const ParamValue* values, int32_t count) {
  if (values == nullptr || count <= 0) return -4;
  return PackItems(*this, count, [values](int32_t i, Variant& item) { return values[i].PackInto(item); });
}

int32_t ParamValues::GetAt(int32_t index, Variant& value, int32_t& id, Variant& descriptor) const {
  id = -1;
  value.Clear();
  descriptor.Clear();
  Variant item;
  const int32_t r = TakePacketItem(index, item);
  if (r != 0) return r;
  if (item.GetType() != kPacked || item.GetPackedItemCount() != 3) return -7;
  Variant idRecord;
  item.GetPackedItem(0, value);
  item.GetPackedItem(1, idRecord);
  item.GetPackedItem(2, descriptor);
  id = idRecord.ToInt32();
  return 0;
}

int32_t ParamValues::GetAt(int32_t index, ParamValue& out) const {
  return GetAt(index, out.value, out.id, out.descriptor);
}

int32_t ParamDescriptors::GetAt(int32_t index, ParamDescriptor& out) const {
  out.id = 0;
  out.qualifier.Clear();
  Variant item;
  const int32_t r = TakePacketItem(index, item);
  if (r != 0) return r;
  return out.UnpackFrom(item);
}

ZQRESULT ParamDescriptors::Pack(const ParamDescriptor* descriptors, int32_t count) {
  if (descriptors == nullptr && count > 0) return ZQ_E_INVALIDARG;
  return PackItems(*this, count,
                   [descriptors](int32_t i, Variant& item) { return descriptors[i].PackInto(item); });
}

ZQRESULT ParamDescriptors::FromRanges(const ParamRanges& ranges) {
  const int32_t rangeCount = ranges.GetCount();
  // Every id becomes one item {12+4, 12+0} inside a 12-byte record: the
  // total is known before anything is built.
  constexpr int64_t kItemBytes = 3 * kRecordHeaderSize + 4;
  int64_t ids = 0;
  for (int32_t i = 0; i < rangeCount; ++i) {
    int32_t first = 0, count = 0;
    if (ranges.GetAt(i, first, count) != 0) return -7;
    if (count > 0) ids += count;
    if (ids * kItemBytes > std::numeric_limits<int32_t>::max()) return ZQ_E_OUTOFMEMORY;
  }
  std::unique_ptr<ParamDescriptor[]> list(new (std::nothrow) ParamDescriptor[ids == 0 ? 1 : ids]);
  if (!list) return ZQ_E_OUTOFMEMORY;
  int64_t n = 0;
  for (int32_t i = 0; i < rangeCount; ++i) {
    int32_t first = 0, count = 0;
    ranges.GetAt(i, first, count);
    for (int32_t k = 0; k < count; ++k) {
      list[n++].id = static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(k));
    }
  }
  return Pack(list.get(), static_cast<int32_t>(n));
}

int32_t ParamRanges::GetAt(int32_t index, int32_t& firstId, int32_t& count) const {
  firstId = 0;
  count = 0;
  Variant item;
  const int32_t r = TakePacketItem(index, item);
  if (r != 0) return r;
  if (item.GetType() != kPacked || item.GetPackedItemCount() != 2) return -7;
  Variant a, b;
  item.GetPackedItem(0, a);
  item.GetPackedItem(1, b);
  firstId = a.ToInt32();
  count = b.ToInt32();
  return 0;
}

ZQRESULT ParamRanges::PackRange(int32_t firstId, int32_t count) {
  const Variant records[2] = {Variant(firstId), Variant(count)};
  Variant item;
  const ZQRESULT r = item.Pack(records, 2);
  if (ZQ_FAILED(r)) return r;
  return Variant::Pack(&item, 1);
}

}  // namespace ZQ
