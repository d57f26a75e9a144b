// Parameter packets on ZQ::Variant.
//
//  ParamDescriptor   {parameter id, qualifier variant}; one blob item of two
//                    records {id as int32, qualifier}
//  ParamValue        {parameter id, value, qualifier}
//  ParamValues       a blob of items, each a blob of exactly three records
//                    {value, id as int32, qualifier}
//  ParamDescriptors  a blob of ParamDescriptor items
//  ParamRanges       a blob of items, each a blob of two int32 records
//                    {first id, count}
//
// Packets come from the device-control library: reading one never trusts a
// length, and malformed input gives a negative result with the outputs
// empty. Nothing here throws.
#pragma once

#include <cstdint>

#include "ObjectBase/Variant.h"

namespace ZQ {

struct ParamDescriptor {
  int32_t id = 0;
  Variant qualifier;

  ParamDescriptor() = default;
  explicit ParamDescriptor(int32_t paramId) : id(paramId) {}
  ParamDescriptor(int32_t paramId, const Variant& q) : id(paramId), qualifier(q) {}

  bool operator==(const ParamDescriptor& other) const { return id == other.id && qualifier == other.qualifier; }
  bool operator!=(const ParamDescriptor& other) const { return !(*this == other); }

  // item becomes the blob {id, qualifier}.
  ZQRESULT PackInto(Variant& item) const;
  // Reads an item made by PackInto: -7 unless it is a blob of exactly two
  // records (this is then {0, empty}).
  ZQRESULT UnpackFrom(const Variant& item);
};

struct ParamValue {
  int32_t id = 0;
  Variant value;
  Variant descriptor;  // the qualifier of the parameter

  ParamValue() = default;
  ParamValue(int32_t paramId, const Variant& v, const Variant& d = Variant()) : id(paramId), value(v), descriptor(d) {}
  ParamValue(const ParamDescriptor& d, const Variant& v) : id(d.id), value(v), descriptor(d.qualifier) {}

  bool operator==(const ParamValue& other) const {
    return id == other.id && value == other.value && descriptor == other.descriptor;
  }

  // item becomes the blob {value, id, descriptor}.
  ZQRESULT PackInto(Variant& item) const;
};

class ParamValues : public Variant {
 public:
  ParamValues() = default;
  // A packet as received: a deep copy of the variant.
  explicit ParamValues(const Variant& packet) : Variant(packet) {}

  int32_t GetCount() const { return GetPackedItemCount(); }
  // Entry index: 0 with value, id and descriptor filled in; -4 when this is
  // no blob of more than 4 bytes or index is not below the count; -7 when
  // the entry is not a blob of three records. id is -1 and value and
  // descriptor are empty unless the result is 0.
  int32_t GetAt(int32_t index, Variant& value, int32_t& id, Variant& descriptor) const;
  int32_t GetAt(int32_t index, ParamValue& out) const;
};

class ParamDescriptors : public Variant {
 public:
  ParamDescriptors() = default;
  explicit ParamDescriptors(const Variant& packet) : Variant(packet) {}

  int32_t GetCount() const { return GetPackedItemCount(); }
  // -4 as ParamValues::GetAt, -7 when the entry is not two records.
  int32_t GetAt(int32_t index, ParamDescriptor& out) const;
  // This becomes a blob of one item per descriptor (count 0: empty blob).
  ZQRESULT Pack(const ParamDescriptor* descriptors, int32_t count);
  // This becomes the descriptors of every id of every range, with empty
  // qualifiers, in order; a range with a negative count adds nothing. An
  // entry that does not parse gives -7, a packet too large to build
  // E_OUTOFMEMORY; this is unchanged then.
  ZQRESULT FromRanges(const class ParamRanges& ranges);

  using Variant::Pack;
};

class ParamRanges : public Variant {
 public:
  ParamRanges() = default;
  explicit ParamRanges(const Variant& packet) : Variant(packet) {}

  int32_t GetCount() const { return GetPackedItemCount(); }
  // -4 as ParamValues::GetAt, -7 when the entry is not two records.
  int32_t GetAt(int32_t index, int32_t& firstId, int32_t& count) const;
  // This becomes a blob of one range {firstId, count}.
  ZQRESULT PackRange(int32_t firstId, int32_t count);
};

// The packets are variants with the variant's layout.
static_assert(sizeof(ParamValues) == sizeof(Variant) && sizeof(ParamDescriptors) == sizeof(Variant) &&
                  sizeof(ParamRanges) == sizeof(Variant),
              "parameter packet layout");

}  // namespace ZQ
