// ZQ::File: a binary file opened by path; copies share its descriptor, which
// the last of them closes. FileUtils: directory and file helpers.
//
// Paths are the platform's ("C:\folder\name", '/' accepted alike), mapped
// to the machine's own files by the platform layer.
#pragma once

#include <cstdint>

#include "ObjectBase/Holder.h"
#include "ObjectBase/RCPtr.h"
#include "ObjectBase/StringArrayT.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/ZQResult.h"

namespace ZQ {

class File {
 public:
  // Open flags.
  static constexpr uint32_t kReadWrite = 0x20000;      // else read only
  static constexpr uint32_t kCreate = 0x80000;
  static constexpr uint32_t kExclusive = 0x40000;      // with kCreate: only when absent
  static constexpr uint32_t kDeleteOnClose = 0x100000;

  File() = default;
  File(const File&) = default;
  File& operator=(const File&) = default;
  virtual ~File();

  // 1 when already open, 0 when opened. With a name the file is name in the
  // folder path; without one, path is the file. Throws runtime_error
  // "invalid pathname" for an empty path, "open" when the file cannot be
  // opened.
  int Open(const WString& path, const WString& name, uint32_t flags);
  // Offset -1: from the current position. Return the bytes moved; errors
  // throw ("lseek", "read", "write", "file is read only").
  int64_t Read(void* buffer, uint32_t count, int64_t offset = -1);
  int64_t Write(const void* buffer, uint32_t count, int64_t offset = -1);
  // origin: SEEK_SET, SEEK_CUR or SEEK_END; the new position or -1.
  int64_t Seek(int64_t offset, int origin);
  // Throws runtime_error "fstat" when the size cannot be read.
  int64_t GetLength();
  // Only the last sharer closes the descriptor (and deletes a file opened
  // with kDeleteOnClose). 0.
  int Close();

  bool IsOpen() const { return static_cast<bool>(descriptor); }
  const WString& GetFolder() const { return folder; }
  const WString& GetPath() const { return fullPath; }

 private:
  void* Descriptor() const { return *descriptor->value; }  // the file's system handle

  RCPtr<LHolder<void*>> descriptor;
  WString folder;
  WString fullPath;
  uint32_t flags = 0;
};

// Receives the files ForEachFile finds.
class IFileVisitor {
 public:
  virtual void Begin() = 0;
  virtual void Visit(const WString& path) = 0;
  // What ForEachFile returns after a complete enumeration.
  virtual ZQRESULT GetResult() = 0;

 protected:
  ~IFileVisitor() = default;
};

namespace FileUtils {

// 1: a directory; E_FAIL: a file. A path that does not exist is created as
// directories: 0, or E_FAIL when that fails.
ZQRESULT DirectoryExists(const WString& path);
// True when the path exists and is not a directory.
bool FileExists(const WString& path);
// Creates every directory along the path (each prefix up to a '\' or '/',
// the first character excepted), and the whole path unless lastIsFile.
// True when the path (lastIsFile: its parent) now exists.
bool CreateDirectories(const WString& path, bool lastIsFile);
// Passes folder\name of every entry of folder matching pattern ('*' and
// '?') that is not a directory. E_NOTIMPL when folder is not a directory,
// E_FAIL when the enumeration ends with another error than "no more files"
// (so also when nothing matches at all); else the visitor's result.
ZQRESULT ForEachFile(const WString& folder, const WString& pattern, IFileVisitor& visitor);
// ForEachFile into a list: appends folder\name of every matching file to
// out; 0, E_NOTIMPL or E_FAIL as ForEachFile.
ZQRESULT EnumerateFiles(const WString& folder, const WString& pattern, WStringArray& out);
// The long form of a path (GetLongPathNameW into 260 characters): for an
// existing path its canonical form; a path that does not exist, or whose
// long form does not fit, comes back as given.
WString GetLongPathName(const WString& path);
// GetLongPathName, cut to 260 characters.
WString LongPath(const WString& path);
// Each of \ / : * ? " < > | & ; , ^ ( ) becomes '_'.
WString SanitiseFileName(const WString& name);

}  // namespace FileUtils

}  // namespace ZQ
