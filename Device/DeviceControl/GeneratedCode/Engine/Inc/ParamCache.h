// LParamCache: the last known value of every device parameter, indexed by
// the parameter's offset from the root module's first id (0 to count - 1).
// An entry holds a plain value, or, for a parameter with qualifiers, a sorted
// ZQ::ParamValues list of (descriptor, value), one per qualifier.
//
// The cache has no lock: every access happens under the root module's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "ObjectBase/ParamValues.h"
#include "ObjectBase/RefCountedObject.h"

// The order of qualifiers: negative when a sorts before b, 0 when equal.
// Same types compare by value (numbers numerically, bytes and text byte by
// byte then shorter first, blobs record by record then fewer first);
// different types put the empty value first, compare two numbers as
// doubles, and otherwise the raw data (8 bytes for a number), shorter first.
int CompareVariants(const ZQ::Variant& a, const ZQ::Variant& b);

class LParamCache : public virtual ZQ::LRefCountedObject {
 public:
  explicit LParamCache(int32_t count);

  // descriptor.id is the entry's index. 0 stored, 1 unchanged, -1 refused
  // (index out of range, or a qualified entry that is no list).
  virtual int32_t SetValue(const ZQ::ParamDescriptor& descriptor, const ZQ::Variant& value,
                           bool report);  // 0
  // 0 found, 1 a qualifier never stored, -1 refused, or the negative result
  // of reading the list; out is empty unless 0.
  virtual int32_t GetValue(const ZQ::ParamDescriptor& descriptor, ZQ::Variant& out);  // 1
  virtual void DoNothing(bool);                                                       // 2
  // The change hook (report set): nothing is done here, E_NOTIMPL.
  virtual ZQ::ZQRESULT OnValueChanged(int32_t index, const ZQ::Variant& entry);  // 3

  int32_t GetCount() const { return count; }

 private:
  int32_t count;
  std::vector<ZQ::Variant> entries;
};
