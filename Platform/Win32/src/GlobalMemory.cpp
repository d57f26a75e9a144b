// Global memory blocks: GlobalAlloc, GlobalLock, GlobalUnlock, GlobalSize,
// GlobalFree. Every block is recorded, so a stale or foreign handle is
// refused instead of being followed. Virtual memory: VirtualAlloc and
// VirtualFree, shared with the machine service when the process uses one.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "Win32Internal.h"
#include "kr_machine_link.h"
#include "kr_machine_protocol.h"
#include "windows.h"

#ifndef ERROR_INVALID_ADDRESS
#define ERROR_INVALID_ADDRESS 487L
#endif

namespace KrWin32 {

namespace {

struct Block {
  std::unique_ptr<unsigned char[]> bytes;
  SIZE_T size = 0;
  bool movable = false;
  unsigned locks = 0;
};

struct Blocks {
  std::mutex mutex;
  // By handle: a fixed block's address, or a movable block's record address.
  std::unordered_map<HGLOBAL, std::unique_ptr<Block>> byHandle;
};

Blocks& GetBlocks() {
  static Blocks* blocks = new Blocks();
  return *blocks;
}

// The block of a handle, or null; the caller holds the mutex.
Block* Lookup(Blocks& b, HGLOBAL handle) {
  auto it = b.byHandle.find(handle);
  return it == b.byHandle.end() ? nullptr : it->second.get();
}

}  // namespace

}  // namespace KrWin32

using namespace KrWin32;

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  if (uFlags & ~static_cast<UINT>(GMEM_MOVEABLE | GMEM_ZEROINIT))
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HGLOBAL>(nullptr));
  auto block = std::make_unique<Block>();
  block->movable = (uFlags & GMEM_MOVEABLE) != 0;
  block->size = dwBytes;
  // A fixed block needs an address to be its handle, even at 0 bytes.
  const SIZE_T storage = dwBytes ? dwBytes : (block->movable ? 0 : 1);
  if (storage) {
    block->bytes.reset(new (std::nothrow) unsigned char[storage]);
    if (!block->bytes) return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HGLOBAL>(nullptr));
    if (uFlags & GMEM_ZEROINIT) std::memset(block->bytes.get(), 0, storage);
  }
  HGLOBAL handle =
      block->movable ? static_cast<HGLOBAL>(block.get()) : static_cast<HGLOBAL>(block->bytes.get());
  Blocks& b = GetBlocks();
  std::lock_guard lock(b.mutex);
  b.byHandle.emplace(handle, std::move(block));
  return handle;
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
  Blocks& b = GetBlocks();
  std::lock_guard lock(b.mutex);
  Block* block = Lookup(b, hMem);
  if (!block) return Fail(ERROR_INVALID_HANDLE, static_cast<LPVOID>(nullptr));
  if (!block->size && block->movable) return nullptr;
  if (block->movable) ++block->locks;
  return block->bytes.get();
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
  Blocks& b = GetBlocks();
  std::lock_guard lock(b.mutex);
  Block* block = Lookup(b, hMem);
  if (!block) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!block->movable || block->locks == 0) return Fail(ERROR_NOT_LOCKED, FALSE);
  if (--block->locks) return TRUE;
  return Fail(NO_ERROR, FALSE);
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
  Blocks& b = GetBlocks();
  std::lock_guard lock(b.mutex);
  Block* block = Lookup(b, hMem);
  if (!block) return Fail(ERROR_INVALID_HANDLE, SIZE_T{0});
  return block->size;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
  Blocks& b = GetBlocks();
  std::unique_ptr<Block> freed;  // released outside the lock
  std::lock_guard lock(b.mutex);
  auto it = b.byHandle.find(hMem);
  if (it == b.byHandle.end()) return Fail(ERROR_INVALID_HANDLE, hMem);
  freed = std::move(it->second);
  b.byHandle.erase(it);
  return nullptr;
}

// ---- system error texts

namespace {

// The texts of the errors the stand-ins set where a program shows them.
const char* SystemText(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case 170L: return "The requested resource is in use.";  // ERROR_BUSY
    case ERROR_INVALID_WINDOW_HANDLE: return "Invalid window handle.";
    case 2000L: return "The pixel format is invalid.";  // ERROR_INVALID_PIXEL_FORMAT
    default: return nullptr;
  }
}

// ---- virtual memory ---------------------------------------------------------------

std::mutex& VirtualMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<uintptr_t, size_t>& VirtualBlocks() {  // base -> length
  static std::map<uintptr_t, size_t>* blocks = new std::map<uintptr_t, size_t>;
  return *blocks;
}

size_t PageRounded(size_t size) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  return size > SIZE_MAX - page ? 0 : (size + page - 1) / page * page;
}

// Pages shared with the machine service: a memory file mapped here and
// handed to the service. Null when it cannot be made.
void* SharedPages(size_t length) {
  void* base = nullptr;
  int fd = KrMachine::SharedMemoryFile("kr4400-shared", length, &base);
  if (fd < 0) return nullptr;
  KrMachine::Writer w;
  w.U64(uint64_t(reinterpret_cast<uintptr_t>(base))).U64(length);
  std::vector<uint8_t> reply;
  const bool shared = KrMachine::Call(KrMachine::kShare, w.Data(), &reply, fd) && reply.size() == 4 &&
                      reply[0] == 0 && reply[1] == 0 && reply[2] == 0 && reply[3] == 0;
  ::close(fd);
  if (!shared) ::munmap(base, length);
  return shared ? base : nullptr;
}

}  // namespace

DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD, va_list*) {
  const DWORD known = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  if ((dwFlags & ~known) != 0 || !(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      !(dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || !lpBuffer)
    return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  const char* text = SystemText(dwMessageId);
  if (!text) return Fail(ERROR_MR_MID_NOT_FOUND, DWORD{0});
  const std::u16string wide = Widen(std::string(text) + "\r\n");
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, (wide.size() + 1) * sizeof(WCHAR));
  if (!block) return 0;
  std::memcpy(block, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  // With ALLOCATE_BUFFER the argument is the address of the pointer.
  *reinterpret_cast<LPWSTR*>(lpBuffer) = static_cast<LPWSTR>(block);
  return static_cast<DWORD>(wide.size());
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) { return hMem ? GlobalFree(hMem) : nullptr; }

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (lpAddress || !dwSize || !(flAllocationType & (MEM_COMMIT | MEM_RESERVE)) ||
      (flAllocationType & ~DWORD(MEM_COMMIT | MEM_RESERVE)) || flProtect != PAGE_READWRITE)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<LPVOID>(nullptr));
  const size_t length = PageRounded(dwSize);
  if (!length) return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
  void* base = nullptr;
  if (KrMachine::Remote()) {
    base = SharedPages(length);
  } else {
    base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) base = nullptr;
  }
  if (!base) return Fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPVOID>(nullptr));
  std::lock_guard lock(VirtualMutex());
  VirtualBlocks()[reinterpret_cast<uintptr_t>(base)] = length;
  return base;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  if (dwSize != 0 || dwFreeType != MEM_RELEASE) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  size_t length = 0;
  {
    std::lock_guard lock(VirtualMutex());
    auto it = VirtualBlocks().find(reinterpret_cast<uintptr_t>(lpAddress));
    if (it == VirtualBlocks().end()) return Fail(ERROR_INVALID_ADDRESS, FALSE);
    length = it->second;
    VirtualBlocks().erase(it);
  }
  if (KrMachine::Remote()) {
    std::vector<uint8_t> reply;
    KrMachine::Call(KrMachine::kUnshare, KrMachine::Writer().U64(uint64_t(reinterpret_cast<uintptr_t>(lpAddress))).Data(),
                    &reply);
  }
  ::munmap(lpAddress, length);
  return TRUE;
}
