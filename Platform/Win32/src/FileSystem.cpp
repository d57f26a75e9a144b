// File-system queries: attributes, folders, long path names and the
// FindFirstFile enumeration.
#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "Win32Internal.h"
#include "kr_win32.h"

namespace KrWin32 {

namespace {

namespace fs = std::filesystem;

DWORD MissingError(const std::string& host) {
  std::error_code ec;
  fs::path parent = fs::path(host).parent_path();
  return !parent.empty() && !fs::exists(parent, ec) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
}

DWORD AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

DWORD Attributes(const std::string& path) {
  std::string host = MapPath(path);
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return Fail(MissingError(host), INVALID_FILE_ATTRIBUTES);
  return AttributesOf(st);
}

BOOL CreateFolder(const std::string& path) {
  std::string host = MapPath(path);
  if (::mkdir(host.c_str(), 0777) == 0) return TRUE;
  if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS, FALSE);
  if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND, FALSE);
  return Fail(ERROR_ACCESS_DENIED, FALSE);
}

// '*' and '?' patterns, compared without case as the platform's file names.
bool Matches(const char* pattern, const char* name) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (!*pattern) return !*name;
  if (*pattern == '*') {
    // "*.*" matches names without a dot too, as on the platform.
    if (pattern[1] == '.' && pattern[2] == '*' && !pattern[3]) return true;
    for (const char* n = name;; ++n) {
      if (Matches(pattern + 1, n)) return true;
      if (!*n) return false;
    }
  }
  if (!*name) return false;
  if (*pattern != '?' && fold(*pattern) != fold(*name)) return false;
  return Matches(pattern + 1, name + 1);
}

struct FoundEntry {
  std::string name;
  DWORD attributes;
  uint64_t size;
};

class Find : public Object {
 public:
  Find() : Object(Kind::Find) {}
  std::vector<FoundEntry> entries;
  size_t next = 0;
  std::mutex mutex;
};

// Fills the wide or narrow find record; false when the name does not fit.
template <class Data>
bool Fill(const FoundEntry& e, Data* data) {
  *data = Data{};
  data->dwFileAttributes = e.attributes;
  data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(e.size);
  if constexpr (sizeof(data->cFileName[0]) == 1) {
    if (e.name.size() >= MAX_PATH) return false;
    std::copy(e.name.begin(), e.name.end(), data->cFileName);
  } else {
    std::u16string wide = Widen(e.name);
    if (wide.size() >= MAX_PATH) return false;
    std::copy(wide.begin(), wide.end(), data->cFileName);
  }
  return true;
}

// Takes the next entry that fits the record.
template <class Data>
bool Next(Find& find, Data* data) {
  std::lock_guard lock(find.mutex);
  while (find.next < find.entries.size())
    if (Fill(find.entries[find.next++], data)) return true;
  return false;
}

template <class Data>
HANDLE FindFirst(const std::string& pattern, Data* data) {
  if (!data) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  std::string host = MapPath(pattern);
  size_t slash = host.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
  std::string wildcard = slash == std::string::npos ? host : host.substr(slash + 1);
  if (wildcard.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Fail(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED,
                        INVALID_HANDLE_VALUE);
  auto find = std::make_shared<Find>();
  while (struct dirent* d = ::readdir(dir)) {
    if (!Matches(wildcard.c_str(), d->d_name)) continue;
    struct stat st;
    std::string full = folder + "/" + d->d_name;
    if (::stat(full.c_str(), &st) != 0) continue;  // a dangling link
    find->entries.push_back({d->d_name, AttributesOf(st), S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(dir);
  // In name order, as the platform's file system lists a folder.
  std::sort(find->entries.begin(), find->entries.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.name < b.name; });
  if (!Next(*find, data)) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  return InsertHandle(std::move(find));
}

template <class Data>
BOOL FindNext(HANDLE handle, Data* data) {
  auto find = LookupAs<Find>(handle, Object::Kind::Find);
  if (!find) return Fail(ERROR_INVALID_HANDLE, FALSE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  if (!Next(*find, data)) return Fail(ERROR_NO_MORE_FILES, FALSE);
  return TRUE;
}

// "\\?\" and "\\.\" prefixes name devices, not files.
template <class Char>
bool IsDevicePath(const std::basic_string<Char>& path) {
  return path[0] == Char('\\') && path[1] == Char('\\') && (path[2] == Char('?') || path[2] == Char('.')) &&
         path[3] == Char('\\');
}

// The canonical form of a path, in the platform's form: '\' separators,
// repeated separators merged, "." elements dropped and each ".." taking back
// the element before it (never the root: "C:\.." is "C:\"). A drive or
// root prefix stays; a relative path stays relative, keeping the ".." it
// starts with.
template <class Char>
std::basic_string<Char> CanonicalPath(const std::basic_string<Char>& path) {
  auto isSeparator = [](Char c) { return c == Char('\\') || c == Char('/'); };
  std::basic_string<Char> root;
  size_t at = 0;
  if (path.size() >= 2 && path[1] == Char(':')) {
    root = path.substr(0, 2);
    at = 2;
  }
  if (at < path.size() && isSeparator(path[at])) {
    root += Char('\\');
    while (at < path.size() && isSeparator(path[at])) ++at;
  }
  std::vector<std::basic_string<Char>> parts;
  while (at < path.size()) {
    size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::basic_string<Char> part = path.substr(at, end - at);
    while (end < path.size() && isSeparator(path[end])) ++end;
    at = end;
    if (part.empty() || part == std::basic_string<Char>(1, Char('.'))) continue;
    if (part == std::basic_string<Char>(2, Char('.'))) {
      if (!parts.empty() && parts.back() != part) {
        parts.pop_back();
        continue;
      }
      if (!root.empty() && root.back() == Char('\\')) continue;  // nothing above the root
    }
    parts.push_back(std::move(part));
  }
  std::basic_string<Char> out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += Char('\\');
    out += parts[i];
  }
  if (out.empty()) out = std::basic_string<Char>(1, Char('.'));
  return out;
}

// There are no short names here: the long form of an existing path is its
// canonical form (device paths stand as they are).
// The path is looked for in its canonical form, so "C:\gone\..\x" finds
// "C:\x" as the platform does.
template <class Char>
DWORD LongPath(const std::basic_string<Char>& path, Char* out, DWORD size) {
  const bool device = path.size() >= 4 && IsDevicePath(path);
  const std::basic_string<Char> canonical = device ? path : CanonicalPath(path);
  std::string host;
  if constexpr (sizeof(Char) == 1)
    host = MapPath(canonical);
  else
    host = MapPath(Sim::Utf16ToUtf8(canonical));
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return Fail(MissingError(host), DWORD{0});
  if (canonical.size() + 1 > size || !out) return static_cast<DWORD>(canonical.size() + 1);
  std::copy(canonical.begin(), canonical.end(), out);
  out[canonical.size()] = 0;
  return static_cast<DWORD>(canonical.size());
}

}  // namespace

}  // namespace KrWin32

using namespace KrWin32;

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  return Attributes(lpFileName);
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  return Attributes(Narrow(lpFileName));
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return CreateFolder(lpPathName);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  if (!lpPathName) return Fail(ERROR_INVALID_PARAMETER, FALSE);
  return CreateFolder(Narrow(lpPathName));
}

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  return FindFirst(lpFileName, lpFindFileData);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  return FindFirst(Narrow(lpFileName), lpFindFileData);
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
  return FindNext(hFindFile, lpFindFileData);
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  return FindNext(hFindFile, lpFindFileData);
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
  if (!LookupAs<Find>(hFindFile, Object::Kind::Find)) return Fail(ERROR_INVALID_HANDLE, FALSE);
  return CloseHandle(hFindFile);
}

DWORD WINAPI GetLongPathNameA(LPCSTR lpszShortPath, LPSTR lpszLongPath, DWORD cchBuffer) {
  if (!lpszShortPath) return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  return LongPath(std::string(lpszShortPath), lpszLongPath, cchBuffer);
}

DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
  if (!lpszShortPath) return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
  std::u16string path(lpszShortPath, Sim::Utf16StrLen(lpszShortPath));
  return LongPath(path, reinterpret_cast<char16_t*>(lpszLongPath), cchBuffer);
}

BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation) {
  if (!lpFileName || !lpFileInformation || fInfoLevelId != GetFileExInfoStandard)
    return Fail(ERROR_INVALID_PARAMETER, FALSE);
  const std::string host = MapPath(Narrow(lpFileName));
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return Fail(MissingError(host), FALSE);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = AttributesOf(st);
  // 100 ns since 1601 from the host's seconds and nanoseconds since 1970.
  auto fileTime = [](const struct timespec& t) {
    const uint64_t v = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
  };
  data.ftCreationTime = fileTime(st.st_ctim);
  data.ftLastAccessTime = fileTime(st.st_atim);
  data.ftLastWriteTime = fileTime(st.st_mtim);
  if (!S_ISDIR(st.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
  }
  *static_cast<LPWIN32_FILE_ATTRIBUTE_DATA>(lpFileInformation) = data;
  return TRUE;
}
