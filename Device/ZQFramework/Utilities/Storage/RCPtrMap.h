// ZQ::RCPtrMap<K, V, Bits>: a map from objects to objects keyed by object
// identity, over a HashedList of pair references. An entry is an
// LPair<ConstRCPtr<K>, RCPtr<V>>; its key is the address of the key
// object's LRefCountedObject part, at the full width of a pointer. Two key
// objects are the same key only when they are the same object.
//
// ToString<P> is the text form of a held pointer: the object's own text, or
// the empty text for a null pointer.
#pragma once

#include <concepts>
#include <cstdint>

#include "ObjectBase/Pair.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Utilities/Storage/HashedList.h"

namespace ZQ {

template <class P>
requires requires(const P& pointer) {
  { pointer.Get() } -> std::convertible_to<const LRefCountedObject*>;
}
WString ToString(const P& pointer) { return pointer ? pointer->ToString() : WString(); }

// The counted part of a held object, which is the object's identity.
template <class K>
const LRefCountedObject* GetFirstRCPtr(const ConstRCPtr<K>& object) {
  return object.Get();
}

class RCPtrHalfMapHelper {
 public:
  // The identity of the key object of a pair (0 for a null key or pair).
  template <class Pair>
  static uintptr_t GetKey(const RCPtr<Pair>& pair) {
    return pair ? Identity(pair->first) : 0;
  }
  template <class K>
  static uintptr_t Identity(const ConstRCPtr<K>& object) {
    return reinterpret_cast<uintptr_t>(GetFirstRCPtr(object));
  }
  // Bits 4 to 11 of the key: objects lie at least 16 bytes apart.
  static unsigned int GetHandleBits(const uintptr_t& key) { return GetBits<8, 4, uintptr_t>(key); }
};

template <class K, class V>
using RCPtrMapPair = LPair<ConstRCPtr<K>, RCPtr<V>, &ToString<ConstRCPtr<K>>>;

// The hashed list of pair references keyed by the identity of their first
// object.
template <class K, class V, int Bits = 8>
class RCPtrHalfMap
    : public HashedList<RCPtr<RCPtrMapPair<K, V>>, uintptr_t, &RCPtrHalfMapHelper::GetKey<RCPtrMapPair<K, V>>,
                        Bits, &RCPtrHalfMapHelper::GetHandleBits> {
  using List =
      HashedList<RCPtr<RCPtrMapPair<K, V>>, uintptr_t, &RCPtrHalfMapHelper::GetKey<RCPtrMapPair<K, V>>, Bits,
                 &RCPtrHalfMapHelper::GetHandleBits>;

 public:
  using Pair = RCPtrMapPair<K, V>;

  // The same pair again changes nothing, another pair for the same key
  // object replaces the stored one (both false); a null pair is not stored.
  bool Add(const RCPtr<Pair>& pair) override {
    if (!pair) return false;
    return List::Add(pair);
  }
};

template <class K, class V, int Bits = 8>
class RCPtrMap : public RCPtrHalfMap<K, V, Bits> {
  using Half = RCPtrHalfMap<K, V, Bits>;

 public:
  using Pair = typename Half::Pair;
  using Half::Remove;

  // 6: the stored pair of the key object, or a null reference.
  virtual RCPtr<Pair> FindPair(const ConstRCPtr<K>& key) {
    RCPtr<Pair>* found = this->Find(RCPtrHalfMapHelper::Identity(key), nullptr);
    return found ? *found : RCPtr<Pair>();
  }

  // 7: true when the key object's pair was removed.
  virtual bool RemoveKey(const ConstRCPtr<K>& key) { return Half::Remove(RCPtrHalfMapHelper::Identity(key)); }

  // 8: the value stored for the key object, or a null reference that
  // nobody can change.
  virtual const RCPtr<V>& Lookup(const ConstRCPtr<K>& key) {
    static const RCPtr<V> none;
    const uintptr_t identity = RCPtrHalfMapHelper::Identity(key);
    const ConstRCPtr<K> held(key);  // the key object stays alive during the search
    RCPtr<Pair>* found = this->Find(identity, nullptr);
    return found && *found ? (*found)->second : none;
  }

  // 9: a new pair of the two, added as by Add.
  virtual bool Set(const ConstRCPtr<K>& key, const RCPtr<V>& value) {
    return this->Add(RCPtr<Pair>(new Pair(key, value)));
  }
};

}  // namespace ZQ
