// Modules over the dynamic loader: LoadLibrary, FreeLibrary,
// GetProcAddress, GetModuleHandle, GetModuleFileName.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "Win32Internal.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

struct ModuleState {
  std::mutex mutex;
  std::string systemFolder;  // "" until set
  std::map<void*, int> loaded;  // dlopen handle -> LoadLibrary count
  std::set<void*> known;        // every handle handed out (GetModuleHandle too)
  std::set<std::string> absent;  // folded module file names
};

ModuleState& GetModules() {
  static ModuleState* state = new ModuleState();
  return *state;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && FoldCase(s.substr(s.size() - tail.size())) == tail;
}

std::string ProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

std::string FolderOf(const std::string& hostPath) {
  size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? std::string() : hostPath.substr(0, slash);
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The platform name's file part, with ".dll" added when it has no
// extension (as the platform's loader does).
std::string FilePart(const std::string& platformName) {
  size_t sep = platformName.find_last_of("\\/");
  return sep == std::string::npos ? platformName : platformName.substr(sep + 1);
}

std::string WithDll(const std::string& name) {
  std::string file = FilePart(name);
  if (file.find('.') == std::string::npos) return name + ".dll";
  return name;
}

// Candidate host files for a platform module path, in search order. An
// entry without '/' is for the dynamic loader's own search.
std::vector<std::string> Candidates(const std::string& platformName, bool systemOnly = false) {
  std::string name = WithDll(platformName);
  std::string host = MapPath(name);
  std::string folder = FolderOf(host);
  bool hasFolder = host.find('/') != std::string::npos;
  std::string file = hasFolder ? host.substr(folder.size() + 1) : host;
  std::vector<std::string> files;
  if (EndsWith(file, ".dll")) {
    std::string stem = file.substr(0, file.size() - 4);
    files = {"lib" + stem + ".so", stem + ".so"};
  } else {
    files = {file};
  }
  std::vector<std::string> out;
  if (hasFolder) {
    std::string prefix = folder.empty() ? "/" : folder + "/";
    for (const std::string& f : files) out.push_back(prefix + f);
  } else if (systemOnly) {
    std::string system = SystemFolder();
    if (!system.empty())
      for (const std::string& f : files) out.push_back(system + "/" + f);
  } else {
    std::string programFolder = FolderOf(ProgramPath());
    for (const std::string& f : files) out.push_back(programFolder + "/" + f);
    for (const std::string& f : files) out.push_back(f);
  }
  return out;
}

bool IsAbsent(const std::string& platformName) {
  ModuleState& m = GetModules();
  std::lock_guard lock(m.mutex);
  return m.absent.count(FoldCase(FilePart(WithDll(platformName)))) != 0;
}

HMODULE Load(const std::string& platformName, bool systemOnly = false) {
  if (platformName.empty()) return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  if (IsAbsent(platformName)) return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  for (const std::string& candidate : Candidates(platformName, systemOnly)) {
    if (candidate.find('/') != std::string::npos && !FileExists(candidate)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    ModuleState& m = GetModules();
    std::lock_guard lock(m.mutex);
    ++m.loaded[handle];
    m.known.insert(handle);
    return reinterpret_cast<HMODULE>(handle);
  }
  return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

bool Known(HMODULE module) {
  ModuleState& m = GetModules();
  std::lock_guard lock(m.mutex);
  return m.known.count(module) != 0;
}

HMODULE Handle(const std::string* platformName) {
  if (!platformName) {
    void* self = ::dlopen(nullptr, RTLD_NOW);
    ::dlclose(self);
    ModuleState& m = GetModules();
    std::lock_guard lock(m.mutex);
    m.known.insert(self);
    return reinterpret_cast<HMODULE>(self);
  }
  if (IsAbsent(*platformName)) return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  for (const std::string& candidate : Candidates(*platformName)) {
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) continue;
    ::dlclose(handle);  // RTLD_NOLOAD counted a reference; this call takes none
    ModuleState& m = GetModules();
    std::lock_guard lock(m.mutex);
    m.known.insert(handle);
    return reinterpret_cast<HMODULE>(handle);
  }
  return Fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

// The module's host file, "" when unknown.
std::string ModuleFile(HMODULE module) {
  if (!module) return ProgramPath();
  if (!Known(module)) return "";
  struct link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return "";
  if (!map->l_name || !*map->l_name) return ProgramPath();
  char resolved[4096];
  if (::realpath(map->l_name, resolved)) return resolved;
  return map->l_name;
}

// Copies text with its terminator into a buffer of size units, truncating.
template <class Char>
DWORD CopyName(const std::basic_string<Char>& name, Char* buffer, DWORD size) {
  if (!buffer || size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  if (name.size() + 1 > size) {
    std::copy(name.begin(), name.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    return Fail(ERROR_INSUFFICIENT_BUFFER, size);
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(name.size());
}

}  // namespace

void SetModuleAbsent(const std::string& moduleName, bool absent) {
  ModuleState& m = GetModules();
  std::lock_guard lock(m.mutex);
  std::string key = FoldCase(FilePart(WithDll(moduleName)));
  if (absent)
    m.absent.insert(key);
  else
    m.absent.erase(key);
}

void SetSystemFolder(const std::string& hostFolder) {
  ModuleState& m = GetModules();
  std::lock_guard lock(m.mutex);
  m.systemFolder = hostFolder;
}

std::string SystemFolder() {
  {
    ModuleState& m = GetModules();
    std::lock_guard lock(m.mutex);
    if (!m.systemFolder.empty()) return m.systemFolder;
  }
  if (const char* env = std::getenv("KR_SYSTEM_FOLDER"); env && *env) return env;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&SystemFolder), &info) == 0 || !info.dli_fname) return "";
  char resolved[4096];
  std::string self = ::realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  return FolderOf(self) + "/system32";
}

std::string ResolveModule(const std::string& platformName) {
  for (const std::string& candidate : Candidates(platformName)) {
    if (candidate.find('/') == std::string::npos) continue;
    if (FileExists(candidate)) return candidate;
  }
  return "";
}

}  // namespace KrWin32

using namespace KrWin32;

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  return Load(lpLibFileName);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  return Load(Narrow(lpLibFileName));
}

namespace {
HMODULE LoadEx(const std::string& name, HANDLE file, DWORD flags) {
  if (file || (flags & ~DWORD{LOAD_LIBRARY_SEARCH_SYSTEM32}) != 0)
    return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  return Load(name, (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0);
}

template <class Char>
UINT SystemDirectory(const std::basic_string<Char>& folder, Char* buffer, UINT size) {
  if (folder.empty()) return Fail(ERROR_PATH_NOT_FOUND, UINT{0});
  if (!buffer || folder.size() + 1 > size) return static_cast<UINT>(folder.size() + 1);
  std::copy(folder.begin(), folder.end(), buffer);
  buffer[folder.size()] = 0;
  return static_cast<UINT>(folder.size());
}
}  // namespace

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (!lpLibFileName) return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  return LoadEx(lpLibFileName, hFile, dwFlags);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (!lpLibFileName) return Fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  return LoadEx(Narrow(lpLibFileName), hFile, dwFlags);
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  std::string folder = SystemFolder();
  return SystemDirectory(folder.empty() ? folder : PlatformPath(folder), lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  std::string folder = SystemFolder();
  return SystemDirectory(folder.empty() ? std::u16string() : Widen(PlatformPath(folder)),
                         reinterpret_cast<char16_t*>(lpBuffer), uSize);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  {
    ModuleState& m = GetModules();
    std::lock_guard lock(m.mutex);
    auto it = m.loaded.find(hLibModule);
    if (it == m.loaded.end()) return Fail(ERROR_INVALID_HANDLE, FALSE);
    if (--it->second == 0) {
      m.loaded.erase(it);
      m.known.erase(hLibModule);
    }
  }
  ::dlclose(hLibModule);
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!hModule || !Known(hModule)) return Fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
  // Ordinals (values below 0x10000 in place of a name) are not exported here.
  if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000)
    return Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  void* symbol = ::dlsym(hModule, lpProcName);
  if (!symbol) return Fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  if (!lpModuleName) return Handle(nullptr);
  std::string name = lpModuleName;
  return Handle(&name);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return Handle(nullptr);
  std::string name = Narrow(lpModuleName);
  return Handle(&name);
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string file = ModuleFile(hModule);
  if (file.empty()) return Fail(ERROR_MOD_NOT_FOUND, DWORD{0});
  return CopyName(PlatformPath(file), lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string file = ModuleFile(hModule);
  if (file.empty()) return Fail(ERROR_MOD_NOT_FOUND, DWORD{0});
  return CopyName(Widen(PlatformPath(file)), reinterpret_cast<char16_t*>(lpFilename), nSize);
}

namespace {
BOOL ModuleHandleEx(DWORD flags, const std::string* name, const void* address, HMODULE* out) {
  if (!out) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  *out = nullptr;
  HMODULE module = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    Dl_info info{};
    if (!address || ::dladdr(address, &info) == 0 || !info.dli_fname) return Fail(ERROR_MOD_NOT_FOUND, FALSE);
    char resolved[4096];
    bool program = ::realpath(info.dli_fname, resolved) && ProgramPath() == resolved;
    void* handle = program ? nullptr : ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (program) {
      module = Handle(nullptr);  // an address in the program itself
    } else {
      if (!handle) return Fail(ERROR_MOD_NOT_FOUND, FALSE);
      ::dlclose(handle);  // RTLD_NOLOAD counted a reference
      ModuleState& m = GetModules();
      std::lock_guard lock(m.mutex);
      m.known.insert(handle);
      module = reinterpret_cast<HMODULE>(handle);
    }
  } else {
    module = Handle(name);
    if (!module) return FALSE;
  }
  if (!(flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN)) && name) {
    // Counted once more, as LoadLibrary would.
    HMODULE again = Load(*name);
    if (again) module = again;
  } else if (!(flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT | GET_MODULE_HANDLE_EX_FLAG_PIN))) {
    std::string file = ModuleFile(module);
    void* handle = file.empty() ? nullptr : ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
      ModuleState& m = GetModules();
      std::lock_guard lock(m.mutex);
      ++m.loaded[handle];
      m.known.insert(handle);
    }
  }
  *out = module;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
}  // namespace

BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) return ModuleHandleEx(dwFlags, nullptr, lpModuleName, phModule);
  if (!lpModuleName) return ModuleHandleEx(dwFlags | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, nullptr, phModule);
  std::string name = lpModuleName;
  return ModuleHandleEx(dwFlags, &name, nullptr, phModule);
}

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)
    return ModuleHandleEx(dwFlags, nullptr, lpModuleName, phModule);
  if (!lpModuleName) return ModuleHandleEx(dwFlags | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, nullptr, phModule);
  std::string name = Narrow(lpModuleName);
  return ModuleHandleEx(dwFlags, &name, nullptr, phModule);
}
