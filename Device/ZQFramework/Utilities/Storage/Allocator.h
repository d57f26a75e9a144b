// The allocator interface under every block the framework's value types own.
#pragma once

#include <cstddef>

namespace ZQ {

class IAllocator {
 public:
  virtual void* Allocate(size_t size) = 0;
  virtual void* AllocateZeroed(size_t count, size_t size) = 0;
  // The block resized to size bytes, contents kept up to the smaller size;
  // it may move. Null when the block cannot be resized (the old one stays).
  virtual void* Reallocate(void* block, size_t size) = 0;
  virtual void Free(void* block) = 0;

 protected:
  ~IAllocator() = default;
};

// The runtime library's heap.
class SystemAllocator : public IAllocator {
 public:
  void* Allocate(size_t size) override;
  void* AllocateZeroed(size_t count, size_t size) override;
  void* Reallocate(void* block, size_t size) override;
  void Free(void* block) override;
};

// The one process-wide system allocator.
IAllocator* GetSystemAllocator();

}  // namespace ZQ
