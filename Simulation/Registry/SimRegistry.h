// The simulated machine's one registry store, shared by the kernel's Zw
// registry calls and user mode's Reg calls (and by every module of the
// process: this is a shared library).
//
// Paths
//   A key is named by a path below the registry's root, components joined by
//   '\' (a '/' is an ordinary character, as on the real platform):
//     "Machine\\Software\\Halvorn"      = HKEY_LOCAL_MACHINE\Software\Halvorn
//                                          = \Registry\Machine\Software\Halvorn
//     "User\\..."                        = HKEY_USERS\...
//   The predefined roots of user mode map onto it (see kClassesRoot...).
//   The empty path is the root itself. Components may not be empty and are at
//   most kMaxKeyNameLength UTF-16 units long. Names are UTF-8 here; key and
//   value names compare case-insensitively (ASCII letters) and keep the case
//   they were created with.
//
// Views
//   RegView::Native is the 64-bit view. In RegView::Wow32, the 32-bit view,
//   everything below Machine\Software is redirected to
//   Machine\Software\WOW6432Node (a path that already names WOW6432Node is
//   left alone). Kernel callers use Native and name WOW6432Node themselves.
//
// Values
//   A value is a type code (REG_SZ, REG_DWORD, ... numbers of the platform)
//   and raw bytes, stored exactly as written: a REG_SZ is UTF-16 with its
//   terminator, as the writer gave it. The empty name is the key's default
//   value. Sub-keys enumerate in case-insensitive name order, values in the
//   order they were first set.
//
// Text files
//   LoadText/LoadFile merge a text description into the store, SaveText/
//   SaveFile write the whole store (keys in enumeration order):
//     ; comment (also '#')
//     [Machine\Software\Halvorn\Audio]      a key (created with its parents);
//                                           HKEY_LOCAL_MACHINE, HKLM,
//                                           HKEY_USERS, HKU, HKEY_CURRENT_USER,
//                                           HKCU, HKEY_CLASSES_ROOT and HKCR
//                                           may start the path
//     "Name"=sz:"text"                      REG_SZ (UTF-8 text, \\ and \" escaped)
//     "Name"=expand_sz:"text"               REG_EXPAND_SZ
//     "Name"=multi_sz:"one","two"           REG_MULTI_SZ
//     "Name"=dword:0000000a                 REG_DWORD (hex)
//     "Name"=qword:000000000000000a         REG_QWORD (hex)
//     "Name"=hex:01,02,ff                   REG_BINARY
//     "Name"=hex(N):01,02                   any type N (decimal), raw bytes
//     @=sz:"text"                           the default value
//   Values belong to the last key named above them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Sim {

// Type codes of registry values (the platform's numbers).
enum : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegDwordBigEndian = 5,
  kRegLink = 6,
  kRegMultiSz = 7,
  kRegQword = 11,
};

enum class RegView { Native, Wow32 };

enum class RegStatus {
  Ok,
  NotFound,     // the key or value does not exist
  InvalidName,  // an empty or too long component or value name
  HasSubKeys,   // DeleteKey of a key that still has sub-keys
  NoMoreItems,  // enumeration index past the end
};

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// The predefined roots of user mode, as store paths.
inline constexpr std::string_view kLocalMachine = "Machine";
inline constexpr std::string_view kUsers = "User";
inline constexpr std::string_view kCurrentUser = "User\\.Default";
inline constexpr std::string_view kClassesRoot = "Machine\\Software\\Classes";

inline constexpr size_t kMaxKeyNameLength = 255;     // UTF-16 units per component
inline constexpr size_t kMaxValueNameLength = 16383;  // UTF-16 units

class Registry {
 public:
  // The machine's one store (every module of the process shares it).
  static Registry& Instance();

  // Tests: an empty store.
  void Clear();

  // Counts the changes of the store (a key created or deleted, a value set
  // or deleted, a load that added anything, a clear): whoever keeps the
  // store in a file saves it when the count has moved.
  uint64_t ChangeCount() const;

  // The store path a view gives for path (the path itself for Native).
  // Does not look at the store.
  static std::string MapView(std::string_view path, RegView view);
  // Joins a parent path and a relative path ('\' between, none for an empty
  // side).
  static std::string Join(std::string_view parent, std::string_view child);

  // Keys.
  // Creates the key and any missing parents; created tells whether the key
  // itself is new.
  RegStatus CreateKey(std::string_view path, RegView view = RegView::Native, bool* created = nullptr);
  bool KeyExists(std::string_view path, RegView view = RegView::Native) const;
  // Deletes a key without sub-keys (with its values). The root cannot be
  // deleted.
  RegStatus DeleteKey(std::string_view path, RegView view = RegView::Native);
  // Deletes a key with everything below it.
  RegStatus DeleteTree(std::string_view path, RegView view = RegView::Native);
  // The name of the index-th sub-key in enumeration order (NoMoreItems past
  // the end).
  RegStatus EnumSubKey(std::string_view path, RegView view, size_t index, std::string* name) const;
  std::vector<std::string> SubKeys(std::string_view path, RegView view = RegView::Native) const;
  // The stored spelling of a key's last component (for an existing key).
  std::optional<std::string> KeyName(std::string_view path, RegView view = RegView::Native) const;

  // Values.
  RegStatus SetValue(std::string_view path, RegView view, std::string_view name, uint32_t type,
                     const void* data, size_t size);
  RegStatus QueryValue(std::string_view path, RegView view, std::string_view name, RegValue* value) const;
  RegStatus DeleteValue(std::string_view path, RegView view, std::string_view name);
  // The index-th value in enumeration order, with its stored name.
  RegStatus EnumValue(std::string_view path, RegView view, size_t index, std::string* name,
                      RegValue* value) const;
  // Counts of a key's sub-keys and values, and the longest names (UTF-16
  // units) among them.
  struct KeyInfo {
    size_t subKeys = 0;
    size_t values = 0;
    size_t maxSubKeyLength = 0;
    size_t maxValueNameLength = 0;
    size_t maxValueSize = 0;
  };
  RegStatus QueryKeyInfo(std::string_view path, RegView view, KeyInfo* info) const;

  // Convenience for tests and tools (Native view paths with view mapping).
  RegStatus SetString(std::string_view path, RegView view, std::string_view name, std::string_view utf8,
                      uint32_t type = kRegSz);
  RegStatus SetDword(std::string_view path, RegView view, std::string_view name, uint32_t value);
  // A REG_SZ/REG_EXPAND_SZ value as UTF-8 (up to its first terminator).
  std::optional<std::string> GetString(std::string_view path, RegView view, std::string_view name) const;
  std::optional<uint32_t> GetDword(std::string_view path, RegView view, std::string_view name) const;

  // Text files (format above). Load merges; on a malformed line nothing is
  // changed and error (when given) names the line. SaveFile replaces the
  // file in one step (a new file beside it, renamed over it): the file
  // holds the old store or the new one, whatever happens meanwhile; on a
  // failure the old file stays as it was.
  bool LoadText(std::string_view text, std::string* error = nullptr);
  std::string SaveText() const;
  bool LoadFile(const std::string& file, std::string* error = nullptr);
  bool SaveFile(const std::string& file) const;

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

 private:
  Registry();
  ~Registry();
  struct Impl;
  Impl* impl_;
};

}  // namespace Sim
