// LoadLibrary and friends over the dynamic loader, and the loadable avrt
// module.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "avrt.h"
#include "kr_win32.h"
#include "windows.h"

namespace {

// Loads modules by their Windows names and checks how the dynamic loader underneath finds, counts
// and frees them. Functions are reached through GetProcAddress and then called, as a program that
// loads modules at run time would do. ProgramFolder supplies the location on which the path checks
// build. Loads are counted, so the tests match every successful load with a FreeLibrary. Absent
// marks and the system folder apply to the whole process, so a test that changes them sets them
// again before it ends.
typedef int (*IntFunction)();

// Cuts the program's own path at its last backslash, so X\bin\prog gives X\bin. The result is in
// the platform's form, without a trailing separator, and callers add their own.
std::string ProgramFolder() {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string s(path, n);
  return s.substr(0, s.rfind('\\'));
}

TEST(Win32Module, ModuleHandleFromAnAddressInside) {
  HMODULE module = LoadLibraryA("KrTestModule.dll");
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<IntFunction>(GetProcAddress(module, "KrTestModuleAnswer"));
  HMODULE found = nullptr;
  // With the from-address flag the name argument is an address inside the module, not text. The
  // unchanged-refcount flag means that no extra FreeLibrary is owed, so the single one at the end
  // balances the load.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(answer), &found));
  EXPECT_EQ(found, module);
  char file[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(found, file, sizeof file);
  // The reported name is that of the host file: KrTestModule.dll was loaded from
  // libKrTestModule.so, shown with backslashes.
  EXPECT_EQ(std::string(file, n), ProgramFolder() + "\\libKrTestModule.so");
  // This program's own code names the program.
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCSTR>(&ProgramFolder), &found));
  n = GetModuleFileNameA(found, file, sizeof file);
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  EXPECT_EQ(std::string(file, n).rfind(ProgramFolder(), 0), 0u);
  EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, nullptr, &found));
  // A failed lookup clears the result, which still held the program's module from the call before.
  EXPECT_EQ(found, nullptr);
  EXPECT_FALSE(GetModuleHandleExA(0, "KrTestModule.dll", nullptr));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(Win32Module, LoadsByPlatformNames) {
  HMODULE byName = LoadLibraryA("KrTestModule.dll");  // the program's folder
  ASSERT_NE(byName, nullptr) << GetLastError();
  auto answer = reinterpret_cast<IntFunction>(GetProcAddress(byName, "KrTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // The same module by other spellings: no extension, a full path in the
  // platform's form, a wide name.
  HMODULE noExtension = LoadLibraryA("KrTestModule");
  std::string full = ProgramFolder() + "\\KrTestModule.dll";
  HMODULE byPath = LoadLibraryA(full.c_str());
  // Copying element by element widens each char to one UTF-16 unit, which keeps the text as long
  // as the path is ASCII.
  std::u16string wide(full.begin(), full.end());
  HMODULE byWide = LoadLibraryW(wide.c_str());
  // Every spelling ends at one module and one handle, yet each load still adds to its count.
  EXPECT_EQ(noExtension, byName);
  EXPECT_EQ(byPath, byName);
  EXPECT_EQ(byWide, byName);
  // GetModuleHandle only looks the module up. It adds no reference, so it is not among the four
  // frees below.
  EXPECT_EQ(GetModuleHandleA("KrTestModule.dll"), byName);

  char file[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(byName, file, sizeof file);
  EXPECT_EQ(std::string(file, n), ProgramFolder() + "\\libKrTestModule.so");
  // ResolveModule answers with a host path, so the expected folder goes through MapPath and a
  // forward slash is added.
  EXPECT_EQ(KrWin32::ResolveModule("KrTestModule.dll"), KrWin32::MapPath(ProgramFolder()) + "/libKrTestModule.so");
  char16_t wfile[MAX_PATH * 4];
  // The wide call takes its buffer size in characters, not bytes.
  DWORD wn = GetModuleFileNameW(byName, reinterpret_cast<LPWSTR>(wfile), MAX_PATH * 4);
  EXPECT_EQ(wn, n);
  // A buffer too small gets the truncated, terminated name.
  char small[6];
  // On truncation the call returns the buffer size itself: 6 here, for 5 characters and the
  // terminator.
  EXPECT_EQ(GetModuleFileNameA(byName, small, sizeof small), 6u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small), std::string(file, 5));

  EXPECT_EQ(GetProcAddress(byName, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // Win32 reads a name pointer with a small integer value as an ordinal, so 7 must not be followed
  // as a string address.
  EXPECT_EQ(GetProcAddress(byName, reinterpret_cast<LPCSTR>(7)), nullptr);  // an ordinal
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x7777), "KrTestModuleAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  for (int i = 0; i < 4; ++i) EXPECT_TRUE(FreeLibrary(byName)) << i;  // one per load
  // Four loads were made and four freed, so the handle is no longer valid and a fifth free fails.
  EXPECT_FALSE(FreeLibrary(byName));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // A null name stands for the program itself, which stays loaded whatever is freed.
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

TEST(Win32Module, MissingAndAbsentModules) {
  EXPECT_EQ(LoadLibraryA("NoSuchModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // A full path is taken literally: the module in the program's folder is not used in its place.
  EXPECT_EQ(LoadLibraryA("C:\\Nowhere\\KrTestModule.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The mark is matched without regard to case, so this spelling also hides KrTestModule.dll.
  KrWin32::SetModuleAbsent("krtestmodule.DLL", true);
  EXPECT_EQ(LoadLibraryA("KrTestModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  KrWin32::SetModuleAbsent("KrTestModule.dll", false);
  // Loading again after the mark is taken off shows that the failure came from the mark and not
  // from the file.
  HMODULE m = LoadLibraryA("KrTestModule.dll");
  EXPECT_NE(m, nullptr);
  FreeLibrary(m);
}

TEST(Win32Module, AvrtJoinsTheCallingThreadToATask) {
  HMODULE avrt = LoadLibraryA("avrt.dll");
  ASSERT_NE(avrt, nullptr);
  // decltype takes the pointer type from the declaration in avrt.h without calling or linking to
  // the function, so the cast keeps in step with the header.
  auto join = reinterpret_cast<decltype(&AvSetMmThreadCharacteristicsA)>(
      GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
  auto priority = reinterpret_cast<decltype(&AvSetMmThreadPriority)>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
  auto revert = reinterpret_cast<decltype(&AvRevertMmThreadCharacteristics)>(
      GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
  ASSERT_TRUE(join && priority && revert);

  // The thread's host priority follows the task where the process may
  // raise it (root or a nice allowance; real-time only within RLIMIT_RTPRIO).
  rlimit nice{}, rt{};
  // RLIMIT_NICE allows nice values down to 20 minus the limit, so 35 reaches -15, the lowest value
  // checked below.
  const bool mayRaise = ::geteuid() == 0 || (::getrlimit(RLIMIT_NICE, &nice) == 0 && nice.rlim_cur >= 35);
  // Holds the real-time limit capped at 10, or 0 when there is none. The checks below only ask
  // whether it is zero.
  const int fifo = ::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur > 0 ? int(rt.rlim_cur < 10 ? rt.rlim_cur : 10) : 0;
  // On Linux nice values and scheduling policies belong to threads, so both helpers pass the id of
  // the calling thread and not that of the process.
  auto niceNow = [] { return ::getpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid))); };
  auto policyNow = [] { return ::sched_getscheduler(pid_t(::syscall(SYS_gettid))); };

  DWORD index = 0;
  HANDLE task = join("Pro Audio", &index);
  ASSERT_NE(task, nullptr);
  EXPECT_NE(index, 0u);
  // Host priorities are checked only where the process may raise them; the handle, index and
  // record checks hold everywhere.
  if (mayRaise) {
    EXPECT_EQ(niceNow(), -10);
  }
  EXPECT_TRUE(priority(task, AVRT_PRIORITY_CRITICAL));
  // Critical priority moves the thread to SCHED_FIFO where real-time scheduling is allowed;
  // otherwise it lowers the nice value from -10 to -15.
  if (mayRaise && fifo) {
    EXPECT_EQ(policyNow(), SCHED_FIFO);
  }
  if (mayRaise && !fifo) {
    EXPECT_EQ(niceNow(), -15);
  }
  KrWin32::MmcssRecord record = KrWin32::ThreadMmcss(GetCurrentThreadId());
  EXPECT_EQ(record.task, "Pro Audio");
  EXPECT_EQ(record.priority, AVRT_PRIORITY_CRITICAL);
  // AVRT_PRIORITY_CRITICAL is 2, the highest defined level, so 3 is out of range.
  EXPECT_FALSE(priority(task, static_cast<AVRT_PRIORITY>(3)));
  EXPECT_TRUE(revert(task));
  if (mayRaise) {
    EXPECT_EQ(policyNow(), SCHED_OTHER);
    EXPECT_EQ(niceNow(), 0);  // back to normal
  }
  EXPECT_EQ(KrWin32::ThreadMmcss(GetCurrentThreadId()).task, "");
  // The first revert ended the task, so its handle is no longer valid.
  EXPECT_FALSE(revert(task));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(join("Karaoke", &index), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
  // The index pointer is required, so a null one makes the join fail.
  EXPECT_EQ(join("Audio", nullptr), nullptr);
  EXPECT_TRUE(FreeLibrary(avrt));

  // A machine without the module.
  KrWin32::SetModuleAbsent("avrt.dll", true);
  EXPECT_EQ(LoadLibraryA("avrt.dll"), nullptr);
  // The mark would otherwise make later loads of avrt.dll in this process fail.
  KrWin32::SetModuleAbsent("avrt.dll", false);
}

}  // namespace

namespace {

// The system folder: GetSystemDirectory names it, and LoadLibraryEx with
// LOAD_LIBRARY_SEARCH_SYSTEM32 loads a bare name from it alone.
TEST(Win32Module, SystemFolderAndLoadingFromItOnly) {
  // SystemFolder gives a host path, and PlatformPath turns it into the form that
  // GetSystemDirectory returns.
  const std::string system = KrWin32::PlatformPath(KrWin32::SystemFolder());
  ASSERT_FALSE(system.empty());
  // The build puts the avrt module there, beside this platform module.
  EXPECT_EQ(system, ProgramFolder() + "\\system32");

  char narrow[8];
  // A buffer that is too small gets the needed size with the terminator, while success gives the
  // length without it. A result below the buffer size therefore means the text was written.
  EXPECT_EQ(GetSystemDirectoryA(narrow, sizeof narrow), system.size() + 1);  // too small: the size needed
  EXPECT_EQ(GetSystemDirectoryA(nullptr, 0), system.size() + 1);
  // Filled with x and exactly large enough, so the string comparison fails if the terminator is
  // not written.
  std::vector<char> a(system.size() + 1, 'x');
  EXPECT_EQ(GetSystemDirectoryA(a.data(), UINT(a.size())), system.size());
  EXPECT_STREQ(a.data(), system.c_str());
  std::vector<WCHAR> w(system.size() + 1);
  EXPECT_EQ(GetSystemDirectoryW(w.data(), UINT(w.size())), system.size());
  EXPECT_EQ(std::u16string(w.data()), std::u16string(system.begin(), system.end()));

  struct Case {
    const char* name;
    // This parameter is reserved in LoadLibraryEx and has to be null.
    HANDLE file;
    DWORD flags;
    bool loads;
    // Compared only when the load is expected to fail.
    DWORD error;
  } cases[] = {
      {"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32, true, 0},
      {"KrTestModule.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32, false, ERROR_MOD_NOT_FOUND},  // program folder only
      {"KrTestModule.dll", nullptr, 0, true, 0},
      {"avrt.dll", reinterpret_cast<HANDLE>(1), LOAD_LIBRARY_SEARCH_SYSTEM32, false, ERROR_INVALID_PARAMETER},
      {"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | 0x1000, false, ERROR_INVALID_PARAMETER},
  };
  // KrTestModule.dll appears twice with only the flags changed: it fails from the system folder
  // and loads with flags 0, so the search flag alone decides.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    HMODULE m = LoadLibraryExA(c.name, c.file, c.flags);
    EXPECT_EQ(m != nullptr, c.loads);
    if (m)
      EXPECT_TRUE(FreeLibrary(m));
    else
      EXPECT_EQ(GetLastError(), c.error);
  }
  std::u16string wide = u"avrt.dll";
  HMODULE m = LoadLibraryExW(reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  EXPECT_NE(m, nullptr);
  if (m) FreeLibrary(m);

  // A machine whose system folder lacks the module: not found, though the
  // program's folder has one; an absent module stays absent.
  KrWin32::SetSystemFolder(KrWin32::MapPath(ProgramFolder() + "\\no-such-folder"));
  EXPECT_EQ(LoadLibraryExA("avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  KrWin32::SetSystemFolder("");
  KrWin32::SetModuleAbsent("avrt.dll", true);
  EXPECT_EQ(LoadLibraryExA("avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
  KrWin32::SetModuleAbsent("avrt.dll", false);
}

}  // namespace
