// ZQ::ReuseAllocator<T, N>: a pool that keeps the memory of freed objects of
// class T for the next object of T. Blocks are made on demand, handed out
// most recently freed first, and go back to the heap only when the pool is
// destroyed. A request of another size (a derived class) is served by the
// heap and never touches the pool.
//
// A block is a 32-bit header, holding the block's index and a free bit,
// followed by room for one T (aligned as operator new aligns). Free knows
// the pool's own blocks by a search of their addresses, never by reading
// memory in front of a pointer it did not hand out, so memory from the heap goes back
// to the heap; freeing a block that is already free is a logic error (the
// block is not handed out twice).
//
// A pooled class sends its allocations to a pool of its own with
// ZQ_POOLED_ALLOCATION inside the class and ZQ_DEFINE_POOLED_ALLOCATION in
// one source file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/Array.h"
#include "Threads/Sync.h"

namespace ZQ {

template <class T, uint32_t N>
class ReuseAllocator {
  static constexpr size_t RoomAlignment = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__
                                              ? alignof(T)
                                              : __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static constexpr uint32_t FreeBit = 0x80000000u;

  struct Buf {
    uint32_t header;  // the block's index; FreeBit while the block waits in the free list
    alignas(RoomAlignment) unsigned char room[sizeof(T)];
  };

 public:
  // locked: every operation holds the pool's own mutex.
  explicit ReuseAllocator(bool locked = false) {
    blocks.SetCount(1);
    blocks.SetCount(0);
    freeList.SetCount(1);
    freeList.SetCount(0);
    byAddress.SetCount(1);
    byAddress.SetCount(0);
    if (locked) mutex = new Mutex();
  }
  ReuseAllocator(const ReuseAllocator&) = delete;
  ReuseAllocator& operator=(const ReuseAllocator&) = delete;

  // Every block goes back to the heap, the highest index first.
  virtual ~ReuseAllocator() {
    for (int i = blocks.GetCount() - 1; i >= 0; --i) delete blocks.GetData()[i];
    blocks.SetCount(0);
    freeList.SetCount(0);
    byAddress.SetCount(0);
    delete mutex;
  }

  // Memory for one T, or for an object of another size from the heap.
  void* Allocate(size_t size) {
    if (size != sizeof(T)) {
      void* memory = std::malloc(size == 0 ? 1 : size);
      if (!memory) throw std::bad_alloc();
      return memory;
    }
    MutexLock lock(mutex);
    const int waiting = freeList.GetCount();
    if (waiting > 0) {
      const unsigned int index = freeList.GetData()[waiting - 1];
      freeList.SetCount(waiting - 1);
      Buf* block = blocks.GetData()[index];
      block->header = index;
      return block->room;
    }
    return NewBlock();
  }

  // Takes back memory that Allocate gave.
  void Free(void* pointer) {
    if (!pointer) return;
    MutexLock lock(mutex);
    Buf* block = OwnBlock(pointer);
    if (!block) {
      std::free(pointer);
      return;
    }
    const unsigned int index = block->header & ~FreeBit;
    if (block->header & FreeBit) ZQ_THROW(std::logic_error, "block freed twice");
    freeList.Add(index);
    block->header = index | FreeBit;
  }

  // Blocks made so far, and those of them waiting to be reused.
  int GetBlockCount() const {
    MutexLock lock(mutex);
    return blocks.GetCount();
  }
  int GetFreeCount() const {
    MutexLock lock(mutex);
    return freeList.GetCount();
  }

 private:
  // A new block at index = the block count.
  void* NewBlock() {
    const int index = blocks.GetCount();
    if (static_cast<uint32_t>(index) >= FreeBit) throw std::bad_alloc();
    Buf* block = new Buf;
    block->header = static_cast<uint32_t>(index);
    const int at =
        static_cast<int>(LowerBound(reinterpret_cast<uintptr_t>(block)) - byAddress.GetConstData());
    try {
      byAddress.Insert(at, block);
      try {
        blocks.Add(block);
      } catch (...) {
        byAddress.Remove(at, 1);
        throw;
      }
    } catch (...) {
      delete block;
      throw;
    }
    return block->room;
  }

  // The first block in address order whose address is not below address.
  Buf* const* LowerBound(uintptr_t address) const {
    Buf* const* sorted = byAddress.GetConstData();
    return std::lower_bound(sorted, sorted + byAddress.GetCount(), address,
                            [](const Buf* b, uintptr_t a) { return reinterpret_cast<uintptr_t>(b) < a; });
  }

  // The block whose room pointer is, or null when it is none of the pool's.
  Buf* OwnBlock(const void* pointer) const {
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer) - offsetof(Buf, room);
    Buf* const* found = LowerBound(address);
    const bool own = found != byAddress.GetConstData() + byAddress.GetCount() &&
                     reinterpret_cast<uintptr_t>(*found) == address;
    return own ? *found : nullptr;
  }

  ArrayBuffer<Buf*, N, 1600> blocks;
  ArrayBuffer<unsigned int, N, 1600> freeList;
  Mutex* mutex = nullptr;
  // Every block again, in address order: the pool's own blocks are found by
  // address alone, without reading memory the pool may not own.
  ArrayBuffer<Buf*, N, 1600> byAddress;
};

}  // namespace ZQ

// Inside a class: its objects' memory comes from its pool.
#define ZQ_POOLED_ALLOCATION(Class, Step)                                              \
 public:                                                                               \
  static void* operator new(std::size_t size) { return Class::Pool().Allocate(size); } \
  static void operator delete(void* pointer) { Class::Pool().Free(pointer); }          \
  static ::ZQ::ReuseAllocator<Class, Step>& Pool()

// In one source file: the pool of the class, made when the first object of
// the class is and destroyed at exit after every static made later; locked
// when objects come and go on several threads.
#define ZQ_DEFINE_POOLED_ALLOCATION(Class, Step, Locked)   \
  ::ZQ::ReuseAllocator<Class, Step>& Class::Pool() {       \
    static ::ZQ::ReuseAllocator<Class, Step> pool(Locked); \
    return pool;                                           \
  }
