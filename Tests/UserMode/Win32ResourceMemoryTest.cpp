// Embedded module resources, global memory blocks, the stream over a block,
// and the long (canonical) form of paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kr_win32.h"
#include "objbase.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened comes back as an empty vector and not as an error, so a caller that
// needs real bytes has to check for that itself.
std::vector<unsigned char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The build embeds Tests/Resources/logo.png and mask.png into this program as
// "GDIPLUS" resources, and an empty file as "EMPTY" of type "RAW".
TEST(Win32Resources, AnEmbeddedFileIsFoundByTypeAndNameWithoutCase) {
  const std::vector<unsigned char> logo = FileBytes(KR_TEST_RESOURCES "/logo.png");
  ASSERT_FALSE(logo.empty());
  // A null module and the program's own handle name the same module. Two modules by two spellings
  // give four rounds, and each one must reach the same bytes.
  for (HMODULE module : {static_cast<HMODULE>(nullptr), GetModuleHandleW(nullptr)}) {
    for (auto [name, type] : {std::pair{u"LOGO_PNG", u"GDIPLUS"}, std::pair{u"logo_png", u"gdiplus"}}) {
      HRSRC found = FindResourceW(module, reinterpret_cast<LPCWSTR>(name), reinterpret_cast<LPCWSTR>(type));
      ASSERT_NE(found, nullptr);
      // This must stop the test on a mismatch: the comparison below reads logo.size() bytes from
      // the locked pointer, which would run past a shorter resource.
      ASSERT_EQ(SizeofResource(module, found), logo.size());
      HGLOBAL loaded = LoadResource(module, found);
      ASSERT_NE(loaded, nullptr);
      const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + logo.size()), logo);
      // FreeResource is a leftover call in Win32 whose success value is zero, so false is the good
      // result here.
      EXPECT_FALSE(FreeResource(loaded));
    }
  }
  HRSRC mask = FindResourceA(nullptr, "MASK_PNG", "GDIPLUS");
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, mask), FileBytes(KR_TEST_RESOURCES "/mask.png").size());
  HRSRC empty = FindResourceA(nullptr, "EMPTY", "RAW");
  ASSERT_NE(empty, nullptr);
  // SizeofResource also gives 0 for a handle it refuses, so the size alone proves nothing. The
  // non-null handle above is what tells an empty resource from an absent one.
  EXPECT_EQ(SizeofResource(nullptr, empty), 0u);
}

TEST(Win32Resources, WhatIsNotThereIsNotFound) {
  struct Case {
    LPCWSTR name;
    LPCWSTR type;
    DWORD error;
  };
  // The error tells which half of the key failed. A known type without the name gives the name
  // error, while an unknown type gives the type error even though LOGO_PNG exists under another
  // type. MAKEINTRESOURCEW packs a number into the pointer, so those rows must be told from
  // strings before anything is read through them.
  const Case cases[] = {
      {reinterpret_cast<LPCWSTR>(u"GONE_PNG"), reinterpret_cast<LPCWSTR>(u"GDIPLUS"),
       ERROR_RESOURCE_NAME_NOT_FOUND},
      {reinterpret_cast<LPCWSTR>(u"LOGO_PNG"), reinterpret_cast<LPCWSTR>(u"ZQXML"),
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {reinterpret_cast<LPCWSTR>(u"LOGO.PNG"), reinterpret_cast<LPCWSTR>(u"GDIPLUS"),
       ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(u"GDIPLUS"), ERROR_RESOURCE_NAME_NOT_FOUND},
      {reinterpret_cast<LPCWSTR>(u"LOGO_PNG"), MAKEINTRESOURCEW(10), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {nullptr, reinterpret_cast<LPCWSTR>(u"GDIPLUS"), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Several rows expect the same error, so the last error is cleared first; otherwise a value
    // left by the row before could satisfy the check.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(nullptr, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Another module holds none of this program's resources.
  HMODULE other = LoadLibraryA("KrTestModule.dll");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(
      FindResourceW(other, reinterpret_cast<LPCWSTR>(u"LOGO_PNG"), reinterpret_cast<LPCWSTR>(u"GDIPLUS")),
      nullptr);
  FreeLibrary(other);
  // A handle that names no resource is refused, not followed.
  int notAResource = 0;
  // The address of a local is neither null nor unreadable, so neither a null check nor a fault can
  // explain the refusal: the handle has to be recognised as unknown.
  HRSRC bogus = reinterpret_cast<HRSRC>(&notAResource);
  EXPECT_EQ(SizeofResource(nullptr, bogus), 0u);
  EXPECT_EQ(LoadResource(nullptr, bogus), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
}

TEST(Win32Resources, AModulesResourcesAreItsOwnAndEndWithIt) {
  const auto name = reinterpret_cast<LPCWSTR>(u"ONLY_IN_MODULE");
  const auto type = reinterpret_cast<LPCWSTR>(u"GDIPLUS");
  EXPECT_EQ(FindResourceW(nullptr, name, type), nullptr);  // not the program's
  HMODULE module = LoadLibraryA("KrTestResourceModule.dll");
  ASSERT_NE(module, nullptr);
  // The name was looked up in the program before the module was loaded and was not there, so a hit
  // now can only come from the module.
  HRSRC found = FindResourceW(module, name, type);
  ASSERT_NE(found, nullptr);
  const std::vector<unsigned char> logo = FileBytes(KR_TEST_RESOURCES "/logo.png");
  ASSERT_EQ(SizeofResource(module, found), logo.size());
  const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module, found)));
  // The bytes are compared while the module is still loaded, because the resource's data goes away
  // with it.
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + logo.size()), logo);
  EXPECT_EQ(FindResourceW(module, reinterpret_cast<LPCWSTR>(u"LOGO_PNG"), type), nullptr);  // the program's
  EXPECT_TRUE(FreeLibrary(module));
  // Unloaded: its resource handle names nothing any more.
  EXPECT_EQ(SizeofResource(nullptr, found), 0u);
  // The module handle has ended as well, so null is passed and the refusal rests on the resource
  // handle alone.
  EXPECT_EQ(LoadResource(nullptr, found), nullptr);
}

TEST(Win32GlobalMemory, BlocksAreLockedCountedAndFreedOnce) {
  struct Case {
    UINT flags;
    SIZE_T size;
    bool zeroed;
  };
  // GHND and GPTR are the movable and fixed kinds with zero-filling added. Rows with zeroed false
  // make no claim about the first contents, which are simply not checked.
  for (const Case& c : {Case{GMEM_MOVEABLE, 16, false}, Case{GHND, 16, true}, Case{GMEM_FIXED, 8, false},
                        Case{GPTR, 8, true}}) {
    HGLOBAL block = GlobalAlloc(c.flags, c.size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), c.size);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(bytes, nullptr);
    if (c.zeroed) {
      for (SIZE_T i = 0; i < c.size; ++i) EXPECT_EQ(bytes[i], 0) << i;
    }
    bytes[c.size - 1] = 0x5A;  // the whole size is writable
    // GMEM_FIXED has the value 0 and cannot be tested as a bit, so the kind is told by the
    // presence of GMEM_MOVEABLE.
    const bool movable = (c.flags & GMEM_MOVEABLE) != 0;
    if (movable) {
      EXPECT_NE(static_cast<void*>(bytes), block);
      // The lock count goes 1, 2 here and then 1, 0 through the two unlocks. Only the unlock that
      // leaves the block locked returns true; the one that reaches 0 returns false although it
      // succeeded.
      EXPECT_EQ(GlobalLock(block), bytes);  // a second lock, the same address
      EXPECT_TRUE(GlobalUnlock(block));     // still locked once
      // False from GlobalUnlock means either "now unlocked" or "was not locked", and only the last
      // error separates them. The planted 1234 shows that the call itself writes NO_ERROR.
      SetLastError(1234);
      EXPECT_FALSE(GlobalUnlock(block));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
      EXPECT_FALSE(GlobalUnlock(block));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
    } else {
      EXPECT_EQ(static_cast<void*>(bytes), block);  // a fixed block's handle is its address
    }
    // GlobalFree returns null on success and the handle itself on failure, which is how the second
    // call shows that the block was already gone.
    EXPECT_EQ(GlobalFree(block), nullptr);
    // Freed: the handle names nothing any more.
    EXPECT_EQ(GlobalFree(block), block);
    EXPECT_EQ(GlobalLock(block), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalSize(block), 0u);
  }
  EXPECT_EQ(GlobalAlloc(0x8000, 4), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A movable block of size 0 has a valid handle but no memory, so locking it gives null. The
  // handle still has to be freed.
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GlobalLock(empty), nullptr);
  EXPECT_EQ(GlobalFree(empty), nullptr);
}

// A stream over a block holding 0, 1, ..., 99.
HGLOBAL Numbers() {
  // Each byte equals its own offset, so the first byte of a read tells where the stream stood. The
  // caller gets the block unlocked and owns it: it either frees it or hands it to a stream made
  // with TRUE.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 100);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>(i);
  GlobalUnlock(block);
  return block;
}

// Seek takes its distance as a LARGE_INTEGER by value. Setting QuadPart fills both halves, so a
// negative distance keeps its sign.
LARGE_INTEGER Move(LONGLONG n) {
  LARGE_INTEGER m;
  m.QuadPart = n;
  return m;
}

TEST(Win32SystemText, AKnownErrorsTextIsAllocatedAndFreedWithLocalFree) {
  LPWSTR text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
  // that receives the text, hence the cast. The count returned leaves out the terminator.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                 ERROR_PROC_NOT_FOUND, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  const std::u16string expected = u"The specified procedure could not be found.\r\n";
  EXPECT_EQ(n, expected.size());
  EXPECT_EQ(std::u16string(text), expected);
  EXPECT_EQ(LocalFree(text), nullptr);
  // LocalFree answers null when it freed the block and returns the handle when it could not.
  EXPECT_EQ(LocalFree(text), text);  // freed once only

  // An unknown code, and flags other than the system's allocated text.
  text = nullptr;
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 999999, 0,
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_MR_MID_NOT_FOUND});
  // The failed call leaves the pointer null, so there is nothing to free on this path.
  EXPECT_EQ(text, nullptr);
  WCHAR buffer[64];
  // The code is a known one and its 45 characters would fit in 64, so the refusal comes from the
  // flags alone.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_PROC_NOT_FOUND, 0, buffer, 64, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

TEST(HGlobalStream, ReadsSeeksAndStatsTheBlock) {
  HGLOBAL block = Numbers();
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(block, FALSE, &stream), S_OK);
  ASSERT_NE(stream, nullptr);

  unsigned char buffer[64] = {};
  ULONG read = 0;
  // This leaves the position at 10, where the first row of the table below starts.
  EXPECT_EQ(stream->Read(buffer, 10, &read), S_OK);
  EXPECT_EQ(read, 10u);
  EXPECT_EQ(buffer[9], 9);

  struct Seek {
    LONGLONG move;
    DWORD origin;
    HRESULT result;
    ULONGLONG position;  // after the seek (unchanged on failure)
    ULONG readable;      // what a read of 64 then gives
    int first;           // its first byte, -1 for none
  };
  // The rows are a chain, each starting where the read of the row before stopped. From 10, a move
  // of 5 gives 15 and the read ends at 79; 10 before the end is 90 and the read ends at 100; 0
  // then reads up to 64. The refused move to -1 stays at 64 and reads the last 36 bytes.
  // Reordering rows changes the expected values.
  const Seek seeks[] = {
      {5, STREAM_SEEK_CUR, S_OK, 15, 64, 15},
      {-10, STREAM_SEEK_END, S_OK, 90, 10, 90},
      {0, STREAM_SEEK_SET, S_OK, 0, 64, 0},
      {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 64, 36, 64},
      {-200, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 100, 0, -1},
      {150, STREAM_SEEK_SET, S_OK, 150, 0, -1},  // past the end: reads give nothing
      {0, 7, STG_E_INVALIDFUNCTION, 150, 0, -1},
  };
  for (const Seek& s : seeks) {
    ULARGE_INTEGER position{};
    EXPECT_EQ(stream->Seek(Move(s.move), s.origin, &position), s.result) << s.move;
    // A failed seek is not asked for its position; the read below shows it instead, by its length
    // and first byte.
    if (s.result == S_OK) {
      EXPECT_EQ(position.QuadPart, s.position) << s.move;
    }
    // The block holds no value above 99, so 0xEE marks bytes that the read did not touch.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    // A short or empty read still returns S_OK, so only the count reveals the end of the block.
    EXPECT_EQ(stream->Read(buffer, 64, &read), S_OK);
    EXPECT_EQ(read, s.readable) << s.move;
    if (s.first >= 0) {
      EXPECT_EQ(buffer[0], s.first) << s.move;
    }
    // After a short read the byte just behind the data must still be the filler. After a full read
    // the last byte is checked instead, as index 64 would lie outside the buffer: starting at 15
    // it is 15 + 63 = 78.
    EXPECT_EQ(buffer[read < 64 ? read : 63], read < 64 ? 0xEE : (s.first + 63) & 0xFF)
        << "nothing past the block";
  }

  STATSTG stat;
  EXPECT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 100u);
  EXPECT_EQ(stat.pwcsName, nullptr);
  EXPECT_EQ(stream->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);

  void* again = nullptr;
  EXPECT_EQ(stream->QueryInterface(IID_IStream, &again), S_OK);
  EXPECT_EQ(again, stream);
  // QueryInterface added a reference to the same object, so this release goes from 2 to 1 and the
  // stream lives on.
  EXPECT_EQ(stream->Release(), 1u);
  EXPECT_EQ(stream->QueryInterface(IID_IClassFactory, &again), E_NOINTERFACE);
  EXPECT_EQ(stream->Write(buffer, 1, &read), E_NOTIMPL);

  EXPECT_EQ(stream->Release(), 0u);
  EXPECT_EQ(GlobalSize(block), 100u);  // not the stream's to free
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(HGlobalStream, DeleteOnReleaseFreesTheBlockAndAFreedBlockReadsAsAnError) {
  HGLOBAL block = Numbers();
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
  EXPECT_EQ(stream->Release(), 0u);
  EXPECT_EQ(GlobalFree(block), block);  // already freed by the stream

  block = Numbers();
  ASSERT_EQ(CreateStreamOnHGlobal(block, FALSE, &stream), S_OK);
  // The block is freed under a live stream, so the stream must notice on the read that its handle
  // no longer names a block.
  GlobalFree(block);
  unsigned char buffer[4];
  // The 7 makes sure that the failing read itself sets the count to 0.
  ULONG read = 7;
  EXPECT_EQ(stream->Read(buffer, 4, &read), E_HANDLE);
  EXPECT_EQ(read, 0u);
  stream->Release();

  int notABlock = 0;
  EXPECT_EQ(CreateStreamOnHGlobal(&notABlock, FALSE, &stream), E_INVALIDARG);
  // The variable still held the pointer released above, so null here shows that a failed create
  // clears its output.
  EXPECT_EQ(stream, nullptr);
  // A null block is acceptable, as the next call shows; the missing output pointer is what is
  // refused.
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);  // a new empty block
  EXPECT_EQ(stream->Read(buffer, 4, &read), S_OK);
  EXPECT_EQ(read, 0u);
  stream->Release();
}

// Drive C: is played by the folder C below a temporary root. The machine root is a setting of the
// whole process, so it is saved and put back around each test.
class Win32LongPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kr_longpath_" + std::to_string(::getpid()));
    // The folder name carries the process id, which keeps runs at the same time apart; leftovers
    // of an earlier process with the same id are cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_ / "C" / "Skins" / "Images");
    std::ofstream(root_ / "C" / "Skins" / "Images" / "Logo.png") << "x";
    saved_ = KrWin32::MachineRoot();
    KrWin32::SetMachineRoot(root_.string());
  }
  void TearDown() override {
    // The old root is restored before the folder is deleted, so the setting does not point at a
    // folder that is gone.
    KrWin32::SetMachineRoot(saved_);
    fs::remove_all(root_);
  }
  fs::path root_;
  std::string saved_;
};

TEST_F(Win32LongPath, AnExistingPathComesBackInItsCanonicalForm) {
  struct Case {
    const char16_t* path;
    const char16_t* expected;  // null: the call fails
  };
  // Dots are resolved in the text first and only the result has to exist. That is why a missing
  // folder followed by ".." is harmless, while the last row becomes C:\Skins\Images\Gone.png and
  // fails. A trailing separator is dropped, except for the one that belongs to the root.
  const Case cases[] = {
      {u"C:\\Skins\\Images\\Logo.png", u"C:\\Skins\\Images\\Logo.png"},
      {u"C:/Skins/Images/Logo.png", u"C:\\Skins\\Images\\Logo.png"},
      {u"C:\\Skins\\.\\Images\\\\Logo.png", u"C:\\Skins\\Images\\Logo.png"},
      {u"C:\\Skins\\Images\\..\\Images\\Logo.png", u"C:\\Skins\\Images\\Logo.png"},
      {u"C:\\Gone\\..\\Skins\\Images\\Logo.png", u"C:\\Skins\\Images\\Logo.png"},  // resolved by name
      {u"C:\\..\\Skins\\Images\\Logo.png", u"C:\\Skins\\Images\\Logo.png"},        // nothing above the root
      {u"C:\\Skins\\Images\\", u"C:\\Skins\\Images"},
      {u"C:\\", u"C:\\"},
      {u"C:\\Skins\\Images\\Gone.png", nullptr},
      {u"C:\\Skins\\Images\\Logo.png\\..\\Gone.png", nullptr},
  };
  for (const Case& c : cases) {
    WCHAR out[MAX_PATH];
    const DWORD n = GetLongPathNameW(reinterpret_cast<LPCWSTR>(c.path), out, MAX_PATH);
    if (!c.expected) {
      EXPECT_EQ(n, 0u) << fs::path(std::u16string(c.path)).string();
      continue;
    }
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), c.expected)
        << fs::path(std::u16string(c.path)).string();
    // Success counts the characters without the terminator, and a short buffer gets the size with
    // it. For C:\Skins\Images\Logo.png that is 24, and a buffer of 24 is answered with 25.
    EXPECT_EQ(n, std::u16string(c.expected).size());
    // A buffer one short of the canonical form gets its size with the terminator.
    EXPECT_EQ(GetLongPathNameW(reinterpret_cast<LPCWSTR>(c.path), out, n), n + 1);
  }
  char narrow[MAX_PATH];
  EXPECT_EQ(GetLongPathNameA("C:/Skins/./Images/Logo.png", narrow, MAX_PATH), 24u);
  EXPECT_STREQ(narrow, "C:\\Skins\\Images\\Logo.png");
}

}  // namespace
