#include "System/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "ObjectBase/Exception.h"
#include "kr_win32.h"
#include "windows.h"

namespace ZQ {

namespace {

std::string HostPath(const WString& path) { return KrWin32::MapPath(AString(path).GetString()); }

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
  int mode = (openFlags & kReadWrite) ? O_RDWR : O_RDONLY;
  if (openFlags & kCreate) {
    mode |= O_CREAT;
    if (openFlags & kExclusive) mode |= O_EXCL;
  }
  const int fd = ::open(HostPath(full).c_str(), mode | O_CLOEXEC, 0666);
  if (fd < 0) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Open", "open");
  RCPtr<LHolder<int>> holder = LHolder<int>::Create();
  *holder->value = fd;
  descriptor = holder;
  folder = dir;
  fullPath = full;
  flags = openFlags;
  return 0;
}

int64_t File::Read(void* buffer, uint32_t count, int64_t offset) {
  if (!descriptor) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Read", "read");
  if (offset != -1 && ::lseek(Descriptor(), offset, SEEK_SET) < 0)
    ZQ_THROW_AS(std::runtime_error, "ZQ::File::Read", "lseek");
  const ssize_t n = ::read(Descriptor(), buffer, count);
  if (n < 0) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Read", "read");
  return n;
}

int64_t File::Write(const void* buffer, uint32_t count, int64_t offset) {
  if (!(flags & kReadWrite)) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "file is read only");
  if (!descriptor) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "write");
  if (offset != -1 && ::lseek(Descriptor(), offset, SEEK_SET) < 0)
    ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "lseek");
  const ssize_t n = ::write(Descriptor(), buffer, count);
  if (n < 0) ZQ_THROW_AS(std::runtime_error, "ZQ::File::Write", "write");
  return n;
}

int64_t File::Seek(int64_t offset, int origin) {
  if (!descriptor) return -1;
  return ::lseek(Descriptor(), offset, origin);
}

int64_t File::GetLength() {
  struct stat st;
  if (!descriptor || ::fstat(Descriptor(), &st) != 0) ZQ_THROW_AS(std::runtime_error, "ZQ::File::GetLength", "fstat");
  return st.st_size;
}

int File::Close() {
  if (!descriptor) return 0;
  if (descriptor->GetRefCount() == 1) {
    ::close(Descriptor());
    if (flags & kDeleteOnClose) ::unlink(HostPath(fullPath).c_str());
  }
  descriptor = nullptr;
  return 0;
}

namespace FileUtils {

namespace {

// 1 directory, 0 other file, -1 absent.
int Kind(const std::string& host) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // namespace

ZQRESULT DirectoryExists(const WString& path) {
  const int kind = Kind(HostPath(path));
  if (kind == 1) return 1;
  if (kind == 0) return ZQ_E_FAIL;
  return CreateDirectories(path, false) ? ZQ_S_OK : ZQ_E_FAIL;
}

bool FileExists(const WString& path) { return Kind(HostPath(path)) == 0; }

bool CreateDirectories(const WString& path, bool lastIsFile) {
  const wchar* text = path.GetString();
  const int32_t length = path.GetLength();
  int32_t lastSeparator = -1;
  for (int32_t i = 1; i < length; ++i) {
    if (!IsSeparator(text[i])) continue;
    lastSeparator = i;
    ::mkdir(HostPath(path.Left(i)).c_str(), 0777);
  }
  if (!lastIsFile) {
    ::mkdir(HostPath(path).c_str(), 0777);
    return Kind(HostPath(path)) == 1;
  }
  if (lastSeparator < 1) return true;  // the parent is the current folder or the root
  return Kind(HostPath(path.Left(lastSeparator))) == 1;
}

ZQRESULT ForEachFile(const WString& folder, const WString& pattern, IFileVisitor& visitor) {
  visitor.Begin();
  if (Kind(HostPath(folder)) != 1) return ZQ_E_NOTIMPL;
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

WString LongPath(const WString& path) {
  WCHAR buffer[MAX_PATH];
  const DWORD n = GetLongPathNameW(path.GetString(), buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return path.Left(MAX_PATH);
  return WString(buffer);
}

WString SanitiseFileName(const WString& name) {
  WString result = name.Copy();
  result.ReplaceChars(u"\\/:*?\"<>|&;,^()", u'_');
  return result;
}

}  // namespace FileUtils

}  // namespace ZQ
