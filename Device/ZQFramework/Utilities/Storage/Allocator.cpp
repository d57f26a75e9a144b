/*
 * Forwards each allocator operation to the C heap, so a block from any of the allocating calls is
 * released through Free.
 */
#include "Utilities/Storage/Allocator.h"

#include <cstdlib>

namespace ZQ {

void* SystemAllocator::Allocate(size_t size) { return std::malloc(size); }

void* SystemAllocator::AllocateZeroed(size_t count, size_t size) { return std::calloc(count, size); }

void* SystemAllocator::Reallocate(void* block, size_t size) { return std::realloc(block, size); }

void SystemAllocator::Free(void* block) { std::free(block); }

IAllocator* GetSystemAllocator() {
  // Built on the first call, so other static initialisers can use it.
  static SystemAllocator allocator;
  return &allocator;
}

}  // namespace ZQ
