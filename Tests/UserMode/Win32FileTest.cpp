// CreateFile with share modes, device paths routed to their handlers,
// DeviceIoControl, host files and path mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "kr_win32.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

// Runs the Win32 file calls against a temporary folder that stands for the machine's drives and
// against a fake device registered under a device path. The fixture sets up both before a test
// body and takes them down after it, so tests see their effects in two places: host files under
// root_, and the counters of device_. Opens claim a path according to their access and share
// modes, requests on a device handle go to the fake's handlers, and closing gives the claim back.
// Failure checks usually pair the result with GetLastError.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;

const char* kDevice = "\\\\?\\usb#vid_1234&pid_4400#kr01#{f4032bc1-5036-4556-a305-7022ad85a20f}\\Control";

// A device whose handlers count what they are asked.
struct FakeDevice {
  std::atomic<int> opens{0}, closes{0}, ioctls{0};
  // Any other value makes open fail with it, before a count, a recorded argument or a context is
  // set.
  DWORD openError = ERROR_SUCCESS;
  std::string lastPath;
  DWORD lastAccess = 0, lastShare = 0;
  // Optional hook inside the ioctl handler.
  std::function<void()> inIoctl;

  // The handlers capture this, so the FakeDevice must outlive the registration; the fixture
  // unregisters the path in TearDown, before its device_ member is destroyed. Handlers from
  // repeated calls share the same counters.
  KrWin32::DeviceHandlers Handlers() {
    KrWin32::DeviceHandlers h;
    // The running open count, starting at 1, serves as the context, so a request can be matched to
    // the open it came from.
    h.open = [this](const std::string& path, DWORD access, DWORD share, void** context) {
      if (openError != ERROR_SUCCESS) return openError;
      lastPath = path;
      lastAccess = access;
      lastShare = share;
      *context = reinterpret_cast<void*>(static_cast<uintptr_t>(++opens));
      return static_cast<DWORD>(ERROR_SUCCESS);
    };
    h.close = [this](void*) { ++closes; };
    h.ioctl = [this](void* context, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned) -> DWORD {
      ++ioctls;
      if (inIoctl) inIoctl();
      if (code == 0x1000) return ERROR_DEVICE_NOT_CONNECTED;
      // Echoes the context and the first input word, and claims 8 bytes more
      // than there is room for.
      if (outSize >= 8) {
        uint32_t words[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)),
                             inSize >= 4 ? *static_cast<const uint32_t*>(in) : 0};
        std::memcpy(out, words, 8);
      }
      *returned = outSize + 8;
      return static_cast<DWORD>(ERROR_SUCCESS);
    };
    return h;
  }
};

class Win32File : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders;
    // the next line clears what an earlier process with the same id may have left.
    root_ = fs::path(::testing::TempDir()) / ("kr_machine_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "C");  // the machine's system drive
    KrWin32::SetMachineRoot(root_.string());
    ASSERT_TRUE(KrWin32::RegisterDevicePath(kDevice, device_.Handlers()));
  }
  void TearDown() override {
    KrWin32::UnregisterDevicePath(kDevice);
    fs::remove_all(root_);
  }
  fs::path root_;
  FakeDevice device_;
};

// An open succeeds when its access is within what the first handle shares and the first handle's
// access is within what the new one shares. For example, a writer sharing reads followed by a
// reader sharing writes passes both ways, while GENERIC_ALL sharing everything, then a reader
// sharing read and write, fails because the first also holds delete access.
TEST_F(Win32File, ShareModesTable) {
  struct Case {
    DWORD access1, share1, access2, share2;
    bool second;
  } cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},          // the first does not share writing
      {RW, 0, R, SR | SW | SD, false},     // an exclusive open (the control filter's)
      {RW, 0, 0, 0, true},                 // an open for no data access is not checked
      {R, SR | SW, RW, SR | SW, true},
      {W, SR, R, SW, true},
      {R, SR, R, 0, false},                // the second shares less than the first uses
      {DELETE, 0, R, SR | SW | SD, false},
      {GENERIC_ALL, SR | SW | SD, R, SR | SW, false},
      {0, 0, RW, 0, true},
  };
  std::string file = (root_ / "shared.bin").string();
  // The same table runs on the device and on a file, which must follow the same share rules. The
  // file is named by its host path, without a drive letter.
  for (const std::string& path : {std::string(kDevice), file}) {
    for (const Case& c : cases) {
      HANDLE a = CreateFileA(path.c_str(), c.access1, c.share1, nullptr, OPEN_ALWAYS, 0, nullptr);
      ASSERT_NE(a, INVALID_HANDLE_VALUE) << path;
      HANDLE b = CreateFileA(path.c_str(), c.access2, c.share2, nullptr, OPEN_ALWAYS, 0, nullptr);
      EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second)
          << path << " " << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
      if (b == INVALID_HANDLE_VALUE) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
      } else {
        CloseHandle(b);
      }
      CloseHandle(a);
    }
  }
  // Refused second opens count as neither an open nor a close, so the two match once all handles
  // are closed.
  EXPECT_EQ(device_.opens.load(), device_.closes.load());
}

TEST_F(Win32File, ExclusiveControlFilterOpensOnceAtATime) {
  HANDLE first = CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(device_.lastPath, kDevice);
  EXPECT_EQ(device_.lastAccess, RW);
  EXPECT_EQ(device_.lastShare, 0u);
  // Device paths compare without case; the wide form names the same device.
  std::u16string wide;
  for (const char* p = kDevice; *p; ++p) wide.push_back(static_cast<char16_t>(toupper(*p)));
  EXPECT_EQ(CreateFileW(wide.c_str(), RW, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(device_.opens.load(), 1);  // a refused open never reaches the device
  CloseHandle(first);
  EXPECT_EQ(device_.closes.load(), 1);
  HANDLE again = CreateFileW(wide.c_str(), RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(Win32File, DeviceOpenFailuresAndUnknownPaths) {
  device_.openError = ERROR_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  device_.openError = ERROR_SUCCESS;
  HANDLE h = CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);  // the failed open holds nothing
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // One close for one successful open: the refused open got no context and must not be closed.
  EXPECT_EQ(device_.closes.load(), 1);

  EXPECT_EQ(CreateFileA("\\\\?\\usb#nothing", RW, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileA(kDevice, RW, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(KrWin32::RegisterDevicePath(kDevice, {}));  // taken

  // A handle open when its path is unregistered keeps working.
  h = CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_TRUE(KrWin32::UnregisterDevicePath(kDevice));
  EXPECT_EQ(CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  uint32_t out[2] = {};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, 0x2f0003, nullptr, 0, out, sizeof out, &returned, nullptr));
  CloseHandle(h);
  EXPECT_EQ(device_.closes.load(), 2);
  // Puts the path back so TearDown has a registration to remove.
  ASSERT_TRUE(KrWin32::RegisterDevicePath(kDevice, device_.Handlers()));
}

TEST_F(Win32File, DeviceIoControlChecksAndRoutes) {
  HANDLE h = CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const DWORD kAny = 0x2f0003;  // FILE_DEVICE_KS, function 0, METHOD_NEITHER, any access
  uint32_t in = 0x55aa;
  uint32_t out[2] = {};
  DWORD returned = 99;
  ASSERT_TRUE(DeviceIoControl(h, kAny, &in, sizeof in, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(out[0], 1u);  // the context the open gave
  EXPECT_EQ(out[1], in);
  // The handler reports 8 + 8 = 16 for the 8-byte buffer, and the caller sees 8.
  EXPECT_EQ(returned, sizeof out);  // what the handler claimed beyond the buffer is cut off

  OVERLAPPED ov{};
  struct Case {
    const char* what;
    HANDLE handle;
    DWORD code;
    void* in;
    DWORD inSize;
    void* out;
    DWORD outSize;
    DWORD* returned;
    OVERLAPPED* overlapped;
    DWORD error;
  } cases[] = {
      {"bad handle", reinterpret_cast<HANDLE>(0x7777), kAny, &in, 4, out, 8, &returned, nullptr, ERROR_INVALID_HANDLE},
      {"input size without buffer", h, kAny, nullptr, 4, out, 8, &returned, nullptr, ERROR_INVALID_PARAMETER},
      {"output size without buffer", h, kAny, &in, 4, nullptr, 8, &returned, nullptr, ERROR_INVALID_PARAMETER},
      {"no returned-bytes pointer", h, kAny, &in, 4, out, 8, nullptr, nullptr, ERROR_INVALID_PARAMETER},
      {"overlapped", h, kAny, &in, 4, out, 8, &returned, &ov, ERROR_NOT_SUPPORTED},
      {"handler failure", h, 0x1000, &in, 4, out, 8, &returned, nullptr, ERROR_DEVICE_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    int before = device_.ioctls;
    // Clears the last error so a code left by the previous case cannot pass for this one.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(c.handle, c.code, c.in, c.inSize, c.out, c.outSize, c.returned, c.overlapped))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    // The handler failure is the one case that gets as far as the device; the others are refused
    // before the handler runs, so the count must not move.
    EXPECT_EQ(device_.ioctls - before, c.error == ERROR_DEVICE_NOT_CONNECTED ? 1 : 0) << c.what;
  }
  // Has to come before the next open, since h shares nothing and would make it fail with a sharing
  // violation.
  CloseHandle(h);

  // A code that demands read access needs a handle opened for reading.
  const DWORD kNeedsRead = 0x2f0003 | (1u << 14);
  HANDLE writeOnly = CreateFileA(kDevice, W, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // The required access sits in bits 14 and 15 of a control code. kNeedsRead is 0x2f4003, with bit
  // 14 set for reading; kAny has both bits clear, so the same handle may send it below.
  EXPECT_FALSE(DeviceIoControl(writeOnly, kNeedsRead, &in, 4, out, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeviceIoControl(writeOnly, kAny, &in, 4, out, 8, &returned, nullptr));
  EXPECT_FALSE(ReadFile(writeOnly, out, 4, &returned, nullptr));  // no data path on a device
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(writeOnly);
}

TEST_F(Win32File, CloseDuringARequestClosesTheDeviceAfterIt) {
  HANDLE h = CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  device_.inIoctl = [&] {
    entered.set_value();
    released.wait();
  };
  // -1 is neither TRUE nor FALSE, so the final check can pass through the request's result alone.
  std::atomic<BOOL> result{-1};
  std::thread request([&] {
    uint32_t out[2];
    DWORD returned;
    result = DeviceIoControl(h, 0x2f0003, nullptr, 0, out, sizeof out, &returned, nullptr);
  });
  // Without this wait the close could come before the request, which would then fail on an invalid
  // handle instead of overlapping the close.
  entered.get_future().wait();
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(device_.closes.load(), 0);  // the running request still uses the device
  // The handle's claim on the path ended with it: the device opens again.
  device_.inIoctl = nullptr;
  HANDLE other = CreateFileA(kDevice, RW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  release.set_value();
  request.join();
  EXPECT_EQ(result.load(), TRUE);
  // The close put off until the request ended has run by the time DeviceIoControl returned; other
  // is still open, so the count is 1 and not 2.
  EXPECT_EQ(device_.closes.load(), 1);
  CloseHandle(other);
  EXPECT_EQ(device_.closes.load(), 2);
}

TEST_F(Win32File, CreationDispositionsTable) {
  struct Case {
    bool exists;
    DWORD disposition;
    bool ok;
    // A successful open also sets the last error: ERROR_ALREADY_EXISTS when CREATE_ALWAYS or
    // OPEN_ALWAYS meets an existing file, otherwise ERROR_SUCCESS.
    DWORD error;    // last error after the call
    size_t sizeAfter;  // of the 5-byte file, when it opened
  } cases[] = {
      {true, CREATE_NEW, false, ERROR_FILE_EXISTS, 0},      {false, CREATE_NEW, true, ERROR_SUCCESS, 0},
      {true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, 0}, {false, CREATE_ALWAYS, true, ERROR_SUCCESS, 0},
      {true, OPEN_EXISTING, true, ERROR_SUCCESS, 5},        {false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
      {true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, 5},   {false, OPEN_ALWAYS, true, ERROR_SUCCESS, 0},
      {true, TRUNCATE_EXISTING, true, ERROR_SUCCESS, 0},    {false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0},
      {true, 0, false, ERROR_INVALID_PARAMETER, 0},
  };
  fs::path file = root_ / "C" / "data" / "d.bin";
  fs::create_directories(file.parent_path());
  for (const Case& c : cases) {
    fs::remove(file);
    // The temporary stream closes at the end of the statement, so the 5 bytes are in the file
    // before the open.
    if (c.exists) std::ofstream(file) << "hello";
    HANDLE h = CreateFileA("c:\\data\\d.bin", RW, 0, nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read at once, because later calls may overwrite the thread's last error.
    DWORD error = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.disposition << (c.exists ? " existing" : " new");
    EXPECT_EQ(error, c.error) << c.disposition << (c.exists ? " existing" : " new");
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetFileSize(h, nullptr), c.sizeAfter) << c.disposition;
      CloseHandle(h);
    }
  }
  // A missing parent folder gives ERROR_PATH_NOT_FOUND, a missing file in an existing folder
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CreateFileA("C:\\missing\\d.bin", R, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFileA("C:\\data", R, SR, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // a folder
}

TEST_F(Win32File, ReadWriteAndDeleteOnClose) {
  const char16_t* path = u"C:\\notes.txt";
  HANDLE h = CreateFileW(path, W, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "abcdef", 6, &n, nullptr));
  EXPECT_EQ(n, 6u);
  char buf[16] = {};
  // Access is fixed at the open: this handle may write but not read, and the one opened below may
  // read but not write.
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  EXPECT_TRUE(fs::exists(root_ / "C" / "notes.txt"));

  h = CreateFileW(path, R, SR, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abcdef");
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeviceIoControl(h, 0x2f0003, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(h);
  EXPECT_FALSE(fs::exists(root_ / "C" / "notes.txt"));
}

TEST_F(Win32File, FoldersAttributesAndEnumeration) {
  EXPECT_TRUE(CreateDirectoryW(u"C:\\Skins", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"C:\\Skins", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryA("C:\\No\\Deeper", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // One byte per file, which the nFileSizeLow check below relies on. The mixed case of the names
  // shows that patterns ignore case.
  for (const char* name : {"Main.xml", "dark.XML", "notes.txt", "noext"}) std::ofstream(root_ / "C" / "Skins" / name) << "x";
  fs::create_directories(root_ / "C" / "Skins" / "Fonts.xml");  // a folder that matches too
  EXPECT_EQ(GetFileAttributesA("C:\\Skins"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\Skins\\Main.xml"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesA("C:\\Skins\\none.xml"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA("C:\\Nothing\\none.xml"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  struct Case {
    const char16_t* pattern;
    std::set<std::string> files;  // names found that are not folders
    std::set<std::string> folders;
  } cases[] = {
      {u"C:\\Skins\\*.xml", {"Main.xml", "dark.XML"}, {"Fonts.xml"}},
      {u"C:\\Skins\\*", {"Main.xml", "dark.XML", "notes.txt", "noext"}, {".", "..", "Fonts.xml"}},
      {u"C:\\Skins\\*.*", {"Main.xml", "dark.XML", "notes.txt", "noext"}, {".", "..", "Fonts.xml"}},
      {u"C:\\Skins\\????.xml", {"Main.xml", "dark.XML"}, {}},
      {u"C:\\Skins\\notes.TXT", {"notes.txt"}, {}},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(c.pattern, &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::set<std::string> files, folders;
    // FindFirstFileW has already filled data with the first match, so the body runs before
    // FindNextFileW.
    do {
      std::string name;
      for (const WCHAR* p = data.cFileName; *p; ++p) name.push_back(static_cast<char>(*p));
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? folders : files).insert(name);
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(folders, c.folders);
  }
  WIN32_FIND_DATAA narrow;
  EXPECT_EQ(FindFirstFileA("C:\\Skins\\*.png", &narrow), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileA("C:\\Nothing\\*", &narrow), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  HANDLE find = FindFirstFileA("C:\\Skins\\notes.txt", &narrow);
  EXPECT_EQ(narrow.nFileSizeLow, 1u);
  EXPECT_FALSE(FindNextFileA(find, &narrow));
  FindClose(find);
  EXPECT_FALSE(FindClose(find));

  WCHAR longPath[64];
  // The path has 17 characters. A buffer of 5 is too small and yields 18, the size with the
  // terminator; on success the result is 17, without it.
  EXPECT_EQ(GetLongPathNameW(u"C:\\Skins\\Main.xml", longPath, 5), 18u);  // size needed
  EXPECT_EQ(GetLongPathNameW(u"C:\\Skins\\Main.xml", longPath, 64), 17u);
  EXPECT_EQ(std::u16string(longPath), u"C:\\Skins\\Main.xml");
  EXPECT_EQ(GetLongPathNameW(u"C:\\Skins\\Gone.xml", longPath, 64), 0u);
}

TEST_F(Win32File, DeleteFileRespectsSharing) {
  std::ofstream(root_ / "C" / "gone.txt") << "x";
  HANDLE open = CreateFileA("C:\\gone.txt", R, SR, nullptr, OPEN_EXISTING, 0, nullptr);
  // Deleting counts as a delete access that the open handle must share; this one shares reading
  // alone.
  EXPECT_FALSE(DeleteFileA("C:\\gone.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(open);
  open = CreateFileA("C:\\gone.txt", R, SR | SD, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(DeleteFileW(u"C:\\gone.txt"));
  CloseHandle(open);
  // Checked after the close, since a file deleted while open may keep its name until its last
  // handle closes.
  EXPECT_FALSE(fs::exists(root_ / "C" / "gone.txt"));
  EXPECT_FALSE(DeleteFileA("C:\\gone.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The drive's root is a folder, and DeleteFileA refuses folders with ERROR_ACCESS_DENIED.
  EXPECT_FALSE(DeleteFileA("C:\\"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Win32File, PathMapping) {
  std::string root = root_.string();
  struct Case {
    // A drive letter, in either case and with either slash, becomes a capital-letter folder under
    // the machine root, and a trailing slash is dropped. A path that starts with a slash is a host
    // path and stays outside the root; a relative path stays relative.
    const char* platform;
    std::string host;
  } cases[] = {
      {"C:\\Program Files\\Halvorn\\Ferrant.dll", root + "/C/Program Files/Halvorn/Ferrant.dll"},
      {"d:/Music/a.wav", root + "/D/Music/a.wav"},
      {"C:\\", root + "/C"},
      {"\\opt\\kr\\bin\\tool", "/opt/kr/bin/tool"},
      {"/opt/kr", "/opt/kr"},
      {"skins\\main.xml", "skins/main.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(KrWin32::MapPath(c.platform), c.host) << c.platform;
  EXPECT_EQ(KrWin32::PlatformPath("/opt/kr/bin/tool"), "\\opt\\kr\\bin\\tool");
  EXPECT_EQ(KrWin32::MapPath(KrWin32::PlatformPath("/opt/kr/bin/tool")), "/opt/kr/bin/tool");
}

}  // namespace
