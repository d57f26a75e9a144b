// ZQ::RCPtrQueue<T, N>: a first-in first-out ring of references over the
// slots of an RCPtrArray<T, N, N>, with an optional lock, through which
// other threads hand objects to one consuming thread.
//
// tail names the next slot to write, head the oldest queued element; one
// slot is always left free, so a ring of k slots holds k - 1 elements. An
// Enqueue that finds the ring full inserts one null slot at head, which
// keeps the ring order, so the ring grows by one slot at a time and never
// shrinks. Dequeue leaves a null slot behind.
//
// GetCount answers the number of queued elements; the slot count is that of
// the array part (RCPtrArray<T, N, N>::GetCount).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/TypeName.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Threads/Sync.h"

namespace ZQ {

template <class T, uint32_t N = 256>
class RCPtrQueue : public RCPtrArray<T, N, N> {
  using Ring = RCPtrArray<T, N, N>;

 public:
  // capacity null slots; mutex, when not null, locks every operation.
  explicit RCPtrQueue(Mutex* mutex = nullptr, int capacity = static_cast<int>(N))
      : Ring(capacity, capacity), mutex(mutex) {}
  ~RCPtrQueue() override = default;

  // Queues p (a reference taken by the element rule); answers S_OK.
  ZQRESULT Enqueue(const RCPtr<T>& p) {
    MutexLock lock(mutex);
    if (this->SlotCount() < 2) {
      // A ring of one slot holds nothing and has no slot before head to
      // grow from: it starts over with two.
      Ring::SetCount(2);
      head = 0;
      tail = 0;
    }
    if (this->SlotCount() == Queued() + 1) {
      // Full: the free slot is the one before head. A null slot inserted at
      // head moves the oldest element and all after it up by one.
      const bool tailAfterHead = head < tail;
      Ring::Insert(head, nullptr);
      if (tailAfterHead) ++tail;
      head = (head + 1) % this->SlotCount();
    }
    this->StoreSlot(tail, p.Get());
    tail = (tail + 1) % this->SlotCount();
    return ZQ_S_OK;
  }

  // The number of queued elements.
  int GetCount() const override {
    MutexLock lock(mutex);
    return Queued();
  }

  // The oldest element; a runtime error when the queue is empty.
  RCPtr<T> Dequeue() {
    if (GetCount() == 0)
      ZQ_THROW_AS(std::runtime_error,
                  "ZQ::RCPtrQueue<" + GetClassTypeName(typeid(T)) + "," + std::to_string(N) + ">::Dequeue");
    MutexLock lock(mutex);
    RCPtr<T> oldest(this->data[head]);
    this->StoreSlot(head, nullptr);
    head = (head + 1) % this->SlotCount();
    return oldest;
  }

 private:
  int Queued() const {
    const int slots = this->SlotCount();
    if (slots == 0) return 0;
    const int n = tail - head;
    return n < 0 ? n + slots : n;
  }

  Mutex* mutex;
  int tail = 0;
  int head = 0;
};

}  // namespace ZQ
