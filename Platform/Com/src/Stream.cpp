// The stream over a global memory block (CreateStreamOnHGlobal).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "objidl.h"

namespace {

// Bytewise comparison works because a GUID is 16 bytes with no padding.
bool SameGuid(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Read and Seek share one position over the block, and the block is asked for its size on each use
// instead of the size being cached. The private destructor keeps callers from deleting the object
// or putting it on the stack, so its life ends through Release.
class HGlobalStream final : public IStream {
 public:
  HGlobalStream(HGLOBAL block, bool deleteOnRelease) : block_(block), deleteOnRelease_(deleteOnRelease) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (!SameGuid(riid, IID_IUnknown) && !SameGuid(riid, IID_ISequentialStream) &&
        !SameGuid(riid, IID_IStream))
      return E_NOINTERFACE;
    *ppvObject = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is kept in a local because the object may be gone by the return; the atomic
    // decrement lets just one caller see zero.
    const ULONG left = --refs_;
    if (left == 0) {
      // Without the flag the block outlives the stream, and freeing it stays with whoever holds
      // the handle.
      if (deleteOnRelease_) GlobalFree(block_);
      delete this;
    }
    return left;
  }

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // GlobalSize returns 0 for an empty block as well as for a bad handle, so a stale error left
    // here could make an empty stream fail.
    SetLastError(ERROR_SUCCESS);
    const SIZE_T size = GlobalSize(block_);
    if (!size && GetLastError() == ERROR_INVALID_HANDLE) return E_HANDLE;
    // The position is tested first because the unsigned subtraction would wrap past the end. With
    // 10 bytes, position 8 and cb 5, n is 2; the next read gets 0 bytes and still S_OK.
    const ULONG n = position_ >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(cb, size - position_));
    // A zero-size movable block has no memory to lock, so an empty read must not reach GlobalLock.
    if (n) {
      const void* bytes = GlobalLock(block_);
      if (!bytes) return E_HANDLE;
      std::memcpy(pv, static_cast<const unsigned char*>(bytes) + position_, n);
      GlobalUnlock(block_);
    }
    position_ += n;
    if (pcbRead) *pcbRead = n;
    return S_OK;
  }
  STDMETHODIMP Write(const void*, ULONG, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    return E_NOTIMPL;
  }

  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    LONGLONG base = 0;
    switch (dwOrigin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(position_);
        break;
      case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(GlobalSize(block_));
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    const LONGLONG move = dlibMove.QuadPart;
    // Both checks run before the position changes, so a refused seek leaves it alone: from 4, a
    // move of -5 gives -1 and fails. The second is written as a subtraction to avoid signed
    // overflow.
    if ((move < 0 && base + move < 0) || (move > 0 && base > INT64_MAX - move)) return STG_E_INVALIDFUNCTION;
    // Positions beyond the end are accepted; Read then yields nothing.
    position_ = static_cast<ULONGLONG>(base + move);
    if (plibNewPosition) plibNewPosition->QuadPart = position_;
    return S_OK;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (!pstatstg) return STG_E_INVALIDPOINTER;
    if (grfStatFlag & ~static_cast<DWORD>(STATFLAG_NONAME | STATFLAG_NOOPEN)) return STG_E_INVALIDFUNCTION;
    *pstatstg = STATSTG{};
    pstatstg->type = STGTY_STREAM;  // a memory stream has no name
    pstatstg->cbSize.QuadPart = GlobalSize(block_);
    return S_OK;
  }
  STDMETHODIMP Clone(IStream** ppstm) override {
    if (ppstm) *ppstm = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~HGlobalStream() = default;

  // Starts at 1 for the creator's reference, so CreateStreamOnHGlobal does not call AddRef.
  std::atomic<ULONG> refs_{1};
  HGLOBAL block_;
  bool deleteOnRelease_;
  ULONGLONG position_ = 0;
};

}  // namespace

HRESULT WINAPI CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm) {
  if (!ppstm) return E_INVALIDARG;
  *ppstm = nullptr;
  if (!hGlobal) {
    hGlobal = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!hGlobal) return E_OUTOFMEMORY;
  } else {
    SetLastError(ERROR_SUCCESS);
    if (!GlobalSize(hGlobal) && GetLastError() == ERROR_INVALID_HANDLE) return E_INVALIDARG;
  }
  *ppstm = new HGlobalStream(hGlobal, fDeleteOnRelease != FALSE);
  return S_OK;
}
