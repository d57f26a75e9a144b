#include "System/File.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "ObjectBase/Exception.h"
#include "windows.h"

namespace ZQ {

namespace {

bool IsSeparator(wchar c) { return c == u'\\' || c == u'/'; }

}  // namespace

File::~File() { Close(); }

int File::Open(const WString& path, const WString& name, uint32_t openFlags) {
  if (descriptor) return 1;
  WString full;
  WString dir;
  if (!name.IsEmpty()) {
    dir = path;
    full = path;
    const int32_t length = path.GetLength();
    if (length == 0 || !IsSeparator(path.GetString()[length - 1])) full.Append(WString(u"\\"));
    full.Append(name);
  } else {
    if (path.IsEmpty()) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Open", "invalid pathname");
    full = path;
  }
  const DWORD access = GENERIC_READ | ((openFlags & kReadWrite) ? GENERIC_WRITE : 0);
  DWORD disposition = OPEN_EXISTING;
  if (openFlags & kCreate) disposition = (openFlags & kExclusive) ? CREATE_NEW : OPEN_ALWAYS;
  const HANDLE file = CreateFileW(full.GetString(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Open", "open");
  RCPtr<LHolder<void*>> holder = LHolder<void*>::Create();
  *holder->value = file;
  descriptor = holder;
  folder = dir;
  fullPath = full;
  flags = openFlags;
  return 0;
}

namespace {
bool MoveTo(HANDLE file, int64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != FALSE;
}
}  // namespace

int64_t File::Read(void* buffer, uint32_t count, int64_t offset) {
  if (!descriptor) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Read", "read");
  if (offset != -1 && !MoveTo(Descriptor(), offset)) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Read", "lseek");
  DWORD n = 0;
  if (!ReadFile(Descriptor(), buffer, count, &n, nullptr)) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Read", "read");
  return n;
}

int64_t File::Write(const void* buffer, uint32_t count, int64_t offset) {
  if (!(flags & kReadWrite)) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "file is read only");
  if (!descriptor) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "write");
  if (offset != -1 && !MoveTo(Descriptor(), offset)) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "lseek");
  DWORD n = 0;
  if (!WriteFile(Descriptor(), buffer, count, &n, nullptr))
    ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "write");
  return n;
}

int64_t File::Seek(int64_t offset, int origin) {
  if (!descriptor) return -1;
  // SEEK_SET, SEEK_CUR and SEEK_END are FILE_BEGIN, FILE_CURRENT and FILE_END.
  static_assert(SEEK_SET == FILE_BEGIN && SEEK_CUR == FILE_CURRENT && SEEK_END == FILE_END);
  LARGE_INTEGER distance, position;
  distance.QuadPart = offset;
  if (!SetFilePointerEx(Descriptor(), distance, &position, DWORD(origin))) return -1;
  return position.QuadPart;
}

int64_t File::GetLength() {
  LARGE_INTEGER size;
  if (!descriptor || !GetFileSizeEx(Descriptor(), &size))
    ZQ_THROW_AS(std::runtime_error, "ZQ::File::GetLength", "fstat");
  return size.QuadPart;
}

int File::Close() {
  if (!descriptor) return 0;
  if (descriptor->GetRefCount() == 1) {
    CloseHandle(Descriptor());
    if (flags & kDeleteOnClose) DeleteFileW(fullPath.GetString());
  }
  descriptor = nullptr;
  return 0;
}

namespace FileUtils {

namespace {

// 1 directory, 0 other file, -1 absent.
int Kind(const WString& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.GetString(), GetFileExInfoStandard, &data)) return -1;
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

}  // namespace

ZQRESULT DirectoryExists(const WString& path) {
  const int kind = Kind(path);
  if (kind == 1) return 1;
  if (kind == 0) return ZQ_E_FAIL;
  return CreateDirectories(path, false) ? ZQ_S_OK : ZQ_E_FAIL;
}

bool FileExists(const WString& path) { return Kind(path) == 0; }

bool CreateDirectories(const WString& path, bool lastIsFile) {
  const wchar* text = path.GetString();
  const int32_t length = path.GetLength();
  int32_t lastSeparator = -1;
  for (int32_t i = 1; i < length; ++i) {
    if (!IsSeparator(text[i])) continue;
    lastSeparator = i;
    CreateDirectoryW(path.Left(i).GetString(), nullptr);
  }
  if (!lastIsFile) {
    CreateDirectoryW(path.GetString(), nullptr);
    return Kind(path) == 1;
  }
  if (lastSeparator < 1) return true;  // the parent is the current folder or the root
  return Kind(path.Left(lastSeparator)) == 1;
}

ZQRESULT ForEachFile(const WString& folder, const WString& pattern, IFileVisitor& visitor) {
  visitor.Begin();
  if (Kind(folder) != 1) return ZQ_E_NOTIMPL;
  WString query = folder;
  query.Append(WString(u"\\")).Append(pattern);
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(query.GetString(), &entry);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_NO_MORE_FILES ? visitor.GetResult() : ZQ_E_FAIL;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    entry.cFileName[MAX_PATH - 1] = 0;
    WString full = folder;
    full.Append(WString(u"\\")).Append(WString(entry.cFileName));
    visitor.Visit(full);
  } while (FindNextFileW(find, &entry));
  const DWORD error = GetLastError();
  FindClose(find);
  return error == ERROR_NO_MORE_FILES ? visitor.GetResult() : ZQ_E_FAIL;
}

ZQRESULT EnumerateFiles(const WString& folder, const WString& pattern, WStringArray& out) {
  class Collector : public IFileVisitor {
   public:
    explicit Collector(WStringArray& list) : list(list) {}
    void Begin() override {}
    void Visit(const WString& path) override { list.Add(path); }
    ZQRESULT GetResult() override { return ZQ_S_OK; }

   private:
    WStringArray& list;
  } collector(out);
  return ForEachFile(folder, pattern, collector);
}

WString GetLongPathName(const WString& path) {
  WCHAR buffer[MAX_PATH];
  const DWORD n = GetLongPathNameW(path.GetString(), buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return path;
  return WString(buffer);
}

WString LongPath(const WString& path) { return GetLongPathName(path).Left(MAX_PATH); }

WString SanitiseFileName(const WString& name) {
  WString result = name.Copy();
  result.ReplaceChars(u"\\/:*?\"<>|&;,^()", u'_');
  return result;
}

}  // namespace FileUtils

}  // namespace ZQ
