// ZQ::PurgableObjectCache<T, Key, ID, GetID, Bits, Hash>: the renderers'
// caches of expensive objects made from caller-side ones. A fixed number of
// slots, an index from key to slot over a HashedList of 2^Bits buckets,
// least-recently-used replacement when every slot is taken, and a purge that
// empties the slots not used since a mark.
//
// GetID(source) gives a source's key (an ID); Hash(id) its bucket. A slot
// keeps its key once given one: purges and resets only drop the object, so a
// later lookup of the same source finds its old slot with a null object for
// the caller to rebuild. Slots are keyed in array order; once all are keyed a
// key is only ever replaced, so the index holds one pair per keyed slot.
//
// Stamps: every lookup moves the use counter on by one and stamps the slot
// with the new value. Ages and the purge test are taken modulo 2^32, so the
// cache keeps working when the counter wraps.
//
// UI thread only; no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Storage/HashedList.h"

namespace ZQ {

// Final: the victim scan calls IsFree on every slot, and no slot type
// overrides it.
template <class T, class ID>
class PurgableCacheEntry final {
 public:
  PurgableCacheEntry() = default;
  PurgableCacheEntry(const PurgableCacheEntry&) = default;
  PurgableCacheEntry& operator=(const PurgableCacheEntry&) = default;
  virtual ~PurgableCacheEntry() = default;

  // True while the slot holds no object.
  virtual bool IsFree() const { return object.IsNull(); }

  // Object released, last use 0, hits 0; the key stays.
  void Reset() {
    object = nullptr;
    lastUse = 0;
    hits = 0;
  }

  ID key{};
  RCPtr<T> object;
  uint32_t lastUse = 0;
  uint32_t hits = 0;  // saturates at 4294967295
};

template <class T, class Key, class ID, auto GetID, int Bits, auto Hash,
          auto KeyToString = &HashedListPairText<ID>>
class PurgableObjectCache {
 public:
  using Entry = PurgableCacheEntry<T, ID>;

  // A capacity below 1 is taken as 1: a lookup always has a slot to answer.
  explicit PurgableObjectCache(int capacity)
      : capacity(capacity < 1 ? 1 : capacity), slots(new Entry[static_cast<size_t>(this->capacity)]) {}
  PurgableObjectCache(const PurgableObjectCache&) = delete;
  PurgableObjectCache& operator=(const PurgableObjectCache&) = delete;
  virtual ~PurgableObjectCache() = default;

  // The slot's object for source; the caller creates the object there when
  // the reference is null. With reset true a present slot is emptied first,
  // so that the caller rebuilds its object.
  RCPtr<T>& GetEntry(const Key& source, bool reset) {
    const ID id = GetID(source);
    Entry** found = index.Find(id, nullptr);
    Entry* slot = found ? *found : nullptr;
    if (slot) {
      if (reset) slot->Reset();
    } else if (index.GetCount() < capacity) {
      slot = &slots[index.GetCount()];
      Claim(*slot, id, false);
    } else {
      Claim(*Victim(), id, true);
      slot = *index.Find(id, nullptr);
    }
    if (slot->hits != UINT32_MAX) ++slot->hits;
    slot->lastUse = ++useCounter;
    return slot->object;
  }

  // 1 when source has no slot; else its slot is reset (the key stays) and 0.
  ZQRESULT ResetEntry(const Key& source) {
    Entry** found = index.Find(GetID(source), nullptr);
    if (!found) return 1;
    (*found)->Reset();
    return 0;
  }

  // Empties every slot last used before mark (last use - mark negative as a
  // signed 32-bit number): object released, hits and last use 0. The keys
  // stay. Answers the number of slots emptied.
  int Purge(int mark) {
    int emptied = 0;
    for (int i = 0; i < capacity; ++i) {
      Entry& slot = slots[i];
      if (static_cast<int32_t>(slot.lastUse - static_cast<uint32_t>(mark)) < 0) {
        slot.Reset();
        ++emptied;
      }
    }
    return emptied;
  }

  int GetCapacity() const { return capacity; }
  uint32_t GetUseCounter() const { return useCounter; }
  int GetPurgeMark() const { return purgeMark; }
  void SetPurgeMark(int mark) { purgeMark = mark; }

  // The number of slots that have a key.
  int GetKeyedCount() const { return index.GetCount(); }
  // Slot i, for diagnostics and tests (no range check beyond the capacity).
  const Entry* GetSlot(int i) const { return i >= 0 && i < capacity ? &slots[i] : nullptr; }

 protected:
  static ID GetEntryID(Entry* const& slot) { return slot->key; }

  // Gives slot the key id (dropping its old key from the index when it had
  // one) and indexes it.
  void Claim(Entry& slot, const ID& id, bool keyed) {
    if (keyed) index.Remove(slot.key);
    slot.Reset();
    slot.key = id;
    index.Add(&slot);
  }

  // The slot to reuse when every slot is keyed: the first free one, else the
  // oldest (largest age), among equal ages the one with fewer hits, among
  // those the lowest index. One pass; a free slot ends it. Age and hits are
  // ranked together as one number, age above the complement of hits, and
  // only a strictly larger rank replaces the victim, so the lower index
  // stays among equals.
  Entry* Victim() {
    auto rank = [this](const Entry& slot) {
      return uint64_t{useCounter - slot.lastUse} << 32 | uint32_t{~slot.hits};
    };
    if (slots[0].IsFree()) return &slots[0];
    int victim = 0;
    uint64_t best = rank(slots[0]);
    for (int i = 1; i < capacity; ++i) {
      const Entry& slot = slots[i];
      if (slot.IsFree()) return &slots[i];
      const uint64_t r = rank(slot);
      victim = r > best ? i : victim;
      best = r > best ? r : best;
    }
    return &slots[victim];
  }

  int capacity;
  uint32_t useCounter = 0;
  int purgeMark = 0;
  std::unique_ptr<Entry[]> slots;
  HashedList<Entry*, ID, &PurgableObjectCache::GetEntryID, Bits, Hash, KeyToString> index;
};

}  // namespace ZQ
