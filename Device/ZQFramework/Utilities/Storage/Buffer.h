// Resizable byte buffers.
//
// BufferT<G, S, A, P, Alloc> holds one block from the allocator Alloc() whose
// capacity grows in multiples of the granularity G (a power of two) and
// shrinks only when more than the slack S bytes would be spare (S = 0 stands
// for G - 1). P is the pointer type through which the bytes are seen; A is
// kept for the instances' signatures and changes nothing. LBufferT is the
// reference-counted form, held through RCPtr<LIBuffer>.
//
// Sizes are 32-bit. A size whose rounded capacity cannot be represented, or
// an allocator that returns null, raises ZQ::Exception<std::bad_alloc> and
// leaves the buffer as it was.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/ZQResult.h"
#include "Utilities/Storage/Allocator.h"

namespace ZQ {

class IBuffer {
 public:
  // Bytes in use.
  virtual uint32_t GetSize() const = 0;
  // Resizes to n bytes without keeping the contents; returns the new size.
  virtual uint32_t Allocate(uint32_t n) = 0;
  // Resizes to n bytes keeping the contents; returns n.
  virtual uint32_t SetSize(uint32_t n) = 0;
  // Sets length bytes from offset to value; a negative length fills to the
  // end. E_INVALIDARG for a range past the size.
  virtual ZQRESULT Fill(uint8_t value, uint32_t offset, int32_t length) = 0;
  // The same in 16-bit items from byte offset.
  virtual ZQRESULT Fill16(uint16_t value, uint32_t offset, int32_t count) = 0;
  // Bytes of the block held.
  virtual uint32_t GetCapacity() const = 0;
  // The first byte; null when no block is held.
  virtual void* GetData() const = 0;

 protected:
  ~IBuffer() = default;
};

template <uint32_t G, uint32_t S = 0, int A = 8, class P = char*, IAllocator* (*Alloc)() = &GetSystemAllocator>
class BufferT : public virtual IBuffer {
  static_assert(G > 0 && (G & (G - 1)) == 0, "the granularity is a power of two");
  static_assert(std::is_pointer_v<P>, "the data type is a pointer");

 public:
  static constexpr uint32_t Granularity = G;
  static constexpr uint32_t Slack = S == 0 ? G - 1 : S;

  explicit BufferT(uint32_t size = 0, uint32_t capacity = 0, bool zeroFill = false) {
    try {
      if (size < capacity) {
        void* block = Alloc()->Allocate(capacity);
        if (!block) ZQ_THROW(std::bad_alloc);
        allocation = block;
        data = static_cast<P>(block);
        this->capacity = capacity;
      }
      SetSize(size);
    } catch (...) {
      FreeBlock();
      throw;
    }
    if (size != 0 && zeroFill) std::memset(static_cast<void*>(data), 0, size);
  }
  BufferT(const BufferT&) = delete;
  BufferT& operator=(const BufferT&) = delete;
  virtual ~BufferT() { FreeBlock(); }

  uint32_t GetSize() const override { return size; }

  uint32_t Allocate(uint32_t n) override {
    if (n != 0) {
      const uint32_t m = RoundUp(n);
      if (m != capacity) {
        void* block = Alloc()->Allocate(m);
        if (!block) ZQ_THROW(std::bad_alloc);
        if (allocation) Alloc()->Free(allocation);
        allocation = block;
        data = static_cast<P>(block);
        capacity = m;
      }
      size = n;
      return n;
    }
    if (capacity != 0) FreeBlock();
    return size;
  }

  uint32_t SetSize(uint32_t n) override {
    if (capacity == 0) return Allocate(n);
    if (capacity < n || capacity - n > Slack) {
      const uint32_t m = RoundUp(n);
      if (m == 0) {
        FreeBlock();
      } else {
        void* block = Alloc()->Reallocate(allocation, m);
        if (!block) ZQ_THROW(std::bad_alloc);
        allocation = block;
        data = static_cast<P>(block);
        capacity = m;
      }
    }
    size = n;
    return n;
  }

  ZQRESULT Fill(uint8_t value, uint32_t offset, int32_t length) override {
    if (offset > size) return ZQ_E_INVALIDARG;
    const uint32_t room = size - offset;
    uint32_t bytes = room;
    if (length >= 0) {
      if (static_cast<uint32_t>(length) > room) return ZQ_E_INVALIDARG;
      bytes = static_cast<uint32_t>(length);
    }
    if (bytes != 0) std::memset(Bytes() + offset, value, bytes);
    return ZQ_S_OK;
  }

  ZQRESULT Fill16(uint16_t value, uint32_t offset, int32_t count) override {
    if (offset > size) return ZQ_E_INVALIDARG;
    const uint32_t room = (size - offset) / 2;
    uint32_t items = room;
    if (count >= 0) {
      if (static_cast<uint32_t>(count) > room) return ZQ_E_INVALIDARG;
      items = static_cast<uint32_t>(count);
    }
    if (items == 0) return ZQ_S_OK;
    unsigned char* out = Bytes() + offset;
    const uint32_t pair = static_cast<uint32_t>(value) | (static_cast<uint32_t>(value) << 16);
    for (uint32_t i = 0; i + 1 < items; i += 2, out += 4) std::memcpy(out, &pair, 4);
    if (items & 1) std::memcpy(out, &value, 2);
    return ZQ_S_OK;
  }

  uint32_t GetCapacity() const override { return capacity; }
  void* GetData() const override { return static_cast<void*>(data); }

  // The contents through the buffer's own pointer type.
  P Data() const { return data; }

 protected:
  // n raised to the next multiple of G; a size that cannot be raised within
  // 32 bits cannot be allocated.
  static uint32_t RoundUp(uint32_t n) {
    if (n > std::numeric_limits<uint32_t>::max() - (G - 1)) ZQ_THROW(std::bad_alloc);
    return (n + (G - 1)) & ~(G - 1);
  }

  unsigned char* Bytes() const { return reinterpret_cast<unsigned char*>(static_cast<void*>(data)); }

  // Gives the block back; the buffer is empty afterwards.
  void FreeBlock() {
    if (allocation) Alloc()->Free(allocation);
    data = nullptr;
    size = 0;
    allocation = nullptr;
    capacity = 0;
  }

  P data = nullptr;
  uint32_t size = 0;
  void* allocation = nullptr;
  uint32_t capacity = 0;
};

// The reference-counted buffer interface.
class LIBuffer : public virtual IBuffer, public virtual LRefCountedObject {
 public:
  // A new zeroed buffer of newSize bytes holding this buffer's bytes from
  // offset on, as many as fit.
  virtual RCPtr<LIBuffer> CreateResizedCopy(uint32_t newSize, uint32_t offset) const = 0;
};

template <uint32_t G, uint32_t S = 0, int A = 8, class P = char*, IAllocator* (*Alloc)() = &GetSystemAllocator>
class LBufferT : public BufferT<G, S, A, P, Alloc>, public LIBuffer {
  using Storage = BufferT<G, S, A, P, Alloc>;

 public:
  explicit LBufferT(uint32_t size = 0, uint32_t capacity = 0, bool zeroFill = false)
      : Storage(size, capacity, zeroFill) {}
  ~LBufferT() override = default;

  static RCPtr<LIBuffer> Create(uint32_t size, uint32_t capacity = 0, bool zeroFill = true) {
    return RCPtr<LIBuffer>(new LBufferT(size, capacity, zeroFill));
  }
  // A new buffer of size bytes: a copy of source's first size bytes, else
  // zeroed when clear is set (the Create of the other parts of the system:
  // size, source or null, clear flag).
  static RCPtr<LIBuffer> CreateFrom(uint32_t size, const void* source, bool clear) {
    RCPtr<LIBuffer> buffer = Create(size, 0, clear && !source);
    if (source && size != 0) std::memcpy(buffer->GetData(), source, size);
    return buffer;
  }

  RCPtr<LIBuffer> CreateResizedCopy(uint32_t newSize, uint32_t offset) const override {
    RCPtr<LIBuffer> result = Create(newSize, 0, true);
    if (offset < this->size) {
      uint32_t count = this->size - offset;
      if (result->GetSize() < count) count = result->GetSize();
      if (count != 0) std::memcpy(result->GetData(), this->Bytes() + offset, count);
    }
    return result;
  }

  RCPtr<LRefCountedObject> CreateCopy() const override {
    RCPtr<LIBuffer> copy = Create(this->size, 0, true);
    if (this->size != 0) std::memcpy(copy->GetData(), this->Bytes(), this->size);
    return RCPtr<LRefCountedObject>(copy);
  }
};

}  // namespace ZQ
