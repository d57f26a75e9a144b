// ZQ::HashedList<V, K, GetKey, Bits, HashBits, KeyToString>: the framework's
// hash table,
// a fixed set of 2^Bits buckets (256 for the 8 bits every list uses), each
// a pointer array of key/value pairs. GetKey(value) gives a value's key;
// HashBits(key) gives its bucket. A key is stored once; the pairs of a
// bucket are in the order they were added, and searches scan a bucket from
// the last pair to the first, so recent entries are found first. Lists do
// not rehash.
//
// GetBits<B, Shift, K> is the usual bucket function: B bits of the key from
// bit Shift up. KeyToString gives the text form of a bucket pair (its key);
// by default pairs have none.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ObjectBase/Pair.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Storage/RCPtrArray.h"

namespace ZQ {

template <class V, class K>
class IHashedList {
 public:
  // 0: the number of entries.
  virtual int GetCount() const = 0;
  // 1: empties every bucket.
  virtual void RemoveAll() = 0;
  // 2: true when a new entry was made, false when the value of the entry
  // with the same key was replaced.
  virtual bool Add(const V& value) = 0;
  // 3: the address of the value stored for key, or defaultValue.
  virtual V* Find(const K& key, V* defaultValue) = 0;
  // 4: true when the entry of key was removed.
  virtual bool Remove(const K& key) = 0;
  // 5
  virtual ~IHashedList() = default;
};

template <int B, int Shift, class K>
unsigned int GetBits(const K& key) {
  static_assert(B > 0 && B < 32 && Shift >= 0 && Shift + B <= 64);
  return static_cast<unsigned int>((static_cast<uint64_t>(key) >> Shift) & ((uint64_t{1} << B) - 1));
}

// The text of a bucket pair, for diagnostics: an integral key (the caches
// key on object identities) as the address it names, "0x" and upper-case
// hex digits; other keys give none.
template <class K>
WString HashedListPairText(const K& key) {
  if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    uint64_t value = static_cast<uint64_t>(static_cast<std::make_unsigned_t<K>>(key));
    char16_t text[2 + 16 + 1];
    char16_t* end = text + sizeof text / sizeof text[0] - 1;
    char16_t* p = end;
    *p = 0;
    do {
      *--p = kDigits[value & 0xF];
      value >>= 4;
    } while (value);
    *--p = u'x';
    *--p = u'0';
    return WString(p);
  } else {
    (void)key;
    return WString();
  }
}

template <class V, class K, auto GetKey, int Bits, auto HashBits, auto KeyToString = &HashedListPairText<K>>
class HashedList : public IHashedList<V, K> {
 public:
  static constexpr int BucketCount = 1 << Bits;
  using Entry = LPair<K, V, KeyToString>;

  HashedList() = default;
  HashedList(const HashedList&) = delete;
  HashedList& operator=(const HashedList&) = delete;
  ~HashedList() override = default;

  int GetCount() const override { return count; }

  void RemoveAll() override {
    for (Bucket& bucket : buckets) bucket.SetCount(0);
    count = 0;
  }

  bool Add(const V& value) override {
    const K key = GetKey(value);
    Bucket& bucket = BucketOf(key);
    const int at = Search(bucket, key);
    if (at >= 0) {
      bucket.GetData()[at]->second = value;
      return false;
    }
    bucket.Add(RCPtr<Entry>(new Entry(key, value)));
    ++count;
    return true;
  }

  V* Find(const K& key, V* defaultValue) override {
    Bucket& bucket = BucketOf(key);
    const int at = Search(bucket, key);
    return at >= 0 ? &bucket.GetData()[at]->second : defaultValue;
  }

  bool Remove(const K& key) override {
    Bucket& bucket = BucketOf(key);
    const int at = Search(bucket, key);
    if (at < 0) return false;
    RCPtr<Entry> removed;
    bucket.RemoveItem(at, removed);
    --count;
    return true;
  }

 protected:
  using Bucket = RCPtrArray<Entry, 1, 0>;

  // The bucket of key; the bucket function's result is kept to its bits.
  Bucket& BucketOf(const K& key) {
    return buckets[static_cast<unsigned int>(HashBits(key)) & (BucketCount - 1)];
  }

  // The index of the pair holding key in bucket, or -1.
  static int Search(Bucket& bucket, const K& key) {
    RCPtr<Entry>* pairs = bucket.GetData();
    for (int i = bucket.GetCount() - 1; i >= 0; --i) {
      if (pairs[i] && pairs[i]->first == key) return i;
    }
    return -1;
  }

 private:
  int count = 0;
  Bucket buckets[BucketCount];
};

}  // namespace ZQ
