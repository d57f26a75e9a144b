/*
 * Keeps 8-bit pixels in one shared byte buffer, whose size is checked to fit 32 bits before
 * storage is requested. A failed construction leaves the buffer null, which later calls test for.
 */
#include "Utilities/Graphics/PixelBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ZQ {

namespace {

using ByteBuffer = LBufferT<16>;

// height x stride as a 32-bit size, or false when it does not fit.
bool BufferSize(int32_t stride, int32_t height, uint32_t* size) {
  // Both factors must be non-negative; callers clamp them first. The 64-bit product cannot wrap.
  const uint64_t n = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  if (n > std::numeric_limits<uint32_t>::max() - 16) return false;
  *size = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

LPixelBuffer<unsigned char>::LPixelBuffer(int32_t w, int32_t h, int32_t s, const unsigned char* pixels)
    : width(std::max(w, 0)), height(std::max(h, 0)), stride(std::max(s, 0)) {
  // A width of 20 gives (20 + 15) with the low four bits cleared, so 32.
  if (!pixels && stride == 0) stride = static_cast<int32_t>((static_cast<int64_t>(width) + 15) & ~int64_t{15});
  uint32_t size = 0;
  if (!BufferSize(stride, height, &size)) return;
  try {
    buffer = ByteBuffer::Create(size, 0, true);
  } catch (const std::bad_alloc&) {
    buffer = nullptr;
    return;
  }
  if (pixels && size != 0) std::memcpy(buffer->GetData(), pixels, size);
}

unsigned char* LPixelBuffer<unsigned char>::GetPixelAddress(int32_t x, int32_t y) {
  if (!buffer) return nullptr;
  // Only the whole buffer is bounded, not the row: with stride 32, x 40 in row 0 is the byte at x
  // 8 in row 1.
  const int64_t offset = static_cast<int64_t>(x) + static_cast<int64_t>(y) * stride;
  if (offset < 0 || offset >= static_cast<int64_t>(buffer->GetSize())) return nullptr;
  return static_cast<unsigned char*>(buffer->GetData()) + offset;
}

ZQRESULT LPixelBuffer<unsigned char>::SetHeight(int32_t n) {
  n = std::max(n, 0);
  uint32_t size = 0;
  if (!BufferSize(stride, n, &size)) return n == 0 ? ZQ_S_OK : ZQ_E_FAIL;
  try {
    if (!buffer) buffer = ByteBuffer::Create(0, 0, true);
    const uint32_t old = buffer->GetSize();
    buffer->SetSize(size);
    // Only bytes past the old size are cleared, so existing rows survive.
    if (size > old) buffer->Fill(0, old, static_cast<int32_t>(size - old));
  } catch (const std::bad_alloc&) {
    return n == 0 ? ZQ_S_OK : ZQ_E_FAIL;
  }
  height = n;
  return n != 0 && !buffer->GetData() ? ZQ_E_FAIL : ZQ_S_OK;
}

}  // namespace ZQ
