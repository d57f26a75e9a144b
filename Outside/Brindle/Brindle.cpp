// Brindle: settings kept in ini files, written through on every change.
// The format and the rules for names, values and results are described in
// include/Brindle.h.
#include "Brindle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kNodeSeparator = '\\';
constexpr std::string_view kArrayCountSuffix = "[]";

// ---------------------------------------------------------------------------
// Names

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool StartsWithName(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

bool IsValidNamePart(std::string_view part) {
  if (part.empty() || IsBlank(part.front()) || IsBlank(part.back())) return false;
  for (char c : part) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
    if (c == '=' || c == '[' || c == ']' || c == ';' || c == '#' || c == '\\' || c == '/') return false;
  }
  return true;
}

// Splits a path of name parts separated by "\" or "/" and joins the parts with
// "\"; nullopt when a part is not a valid name. The empty path gives "".
std::optional<std::string> NormaliseNodePath(std::string_view path) {
  std::string result;
  if (path.empty()) return result;
  size_t start = 0;
  while (true) {
    size_t end = path.find_first_of("\\/", start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    if (!IsValidNamePart(part)) return std::nullopt;
    if (!result.empty()) result += kNodeSeparator;
    result += part;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

// A key or array path: the node it belongs to and its own name.
struct ItemPath {
  std::string node;
  std::string name;
};

std::optional<ItemPath> SplitItemPath(const char* path) {
  if (path == nullptr) return std::nullopt;
  std::string_view text(path);
  size_t last = text.find_last_of("\\/");
  ItemPath result;
  std::string_view name = last == std::string_view::npos ? text : text.substr(last + 1);
  if (!IsValidNamePart(name)) return std::nullopt;
  result.name = name;
  if (last != std::string_view::npos) {
    auto node = NormaliseNodePath(text.substr(0, last));
    if (!node || node->empty()) return std::nullopt;
    result.node = std::move(*node);
  }
  return result;
}

bool IsValidValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Contents of one file

struct Key {
  std::string name;
  std::string value;
};

struct Array {
  std::string name;
  std::vector<std::string> items;
};

struct Node {
  std::string path;  // "" for the top node
  std::vector<Key> keys;
  std::vector<Array> arrays;

  Key* FindKey(std::string_view name) {
    for (auto& k : keys)
      if (SameName(k.name, name)) return &k;
    return nullptr;
  }
  Array* FindArray(std::string_view name) {
    for (auto& a : arrays)
      if (SameName(a.name, name)) return &a;
    return nullptr;
  }
  void RemoveArray(std::string_view name) {
    std::erase_if(arrays, [&](const Array& a) { return SameName(a.name, name); });
  }
  Array& AddArray(std::string_view name) {
    if (Array* a = FindArray(name)) return *a;
    arrays.push_back(Array{std::string(name), {}});
    return arrays.back();
  }
};

class Document {
 public:
  Document(std::string path, std::string header) : path_(std::move(path)), header_(std::move(header)) {
    nodes_.push_back(Node{});
  }

  std::mutex& Lock() { return mutex_; }
  const std::string& Path() const { return path_; }

  Node* FindNode(std::string_view path) {
    for (auto& n : nodes_)
      if (SameName(n.path, path)) return &n;
    return nullptr;
  }

  Key* FindKey(const ItemPath& item) {
    Node* n = FindNode(item.node);
    return n ? n->FindKey(item.name) : nullptr;
  }
  Array* FindArray(const ItemPath& item) {
    Node* n = FindNode(item.node);
    return n ? n->FindArray(item.name) : nullptr;
  }

  Node& AddNode(std::string_view path) {
    if (Node* n = FindNode(path)) return *n;
    nodes_.push_back(Node{std::string(path), {}, {}});
    return nodes_.back();
  }

  // A node exists when it was created itself or when a node below it was.
  bool NodeExists(std::string_view path) {
    if (path.empty()) return true;
    std::string below = std::string(path) + kNodeSeparator;
    for (auto& n : nodes_)
      if (SameName(n.path, path) || StartsWithName(n.path, below)) return true;
    return false;
  }

  // Reads the file; false when it exists and cannot be read.
  bool Load();
  // Writes the whole file through a temporary file beside it.
  LONG Save();
  // Saves after a change; a failed save is retried by the next one.
  LONG Changed() {
    dirty_ = true;
    return Save();
  }

 private:
  std::string Serialise() const;
  void Parse(std::string_view text);

  std::mutex mutex_;
  std::string path_;
  std::string header_;
  std::deque<Node> nodes_;  // nodes_[0] is the top node; nodes are never removed
  bool dirty_ = false;
};

std::string Document::Serialise() const {
  std::string out;
  out += "; ";
  out += header_;
  out += '\n';
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (i != 0) {
      out += '[';
      out += n.path;
      out += "]\n";
    }
    for (const auto& k : n.keys) {
      out += k.name;
      out += '=';
      out += k.value;
      out += '\n';
    }
    for (const auto& a : n.arrays) {
      out += a.name;
      out += kArrayCountSuffix;
      out += '=';
      out += std::to_string(a.items.size());
      out += '\n';
      for (size_t j = 0; j < a.items.size(); ++j) {
        out += a.name;
        out += '[';
        out += std::to_string(j);
        out += "]=";
        out += a.items[j];
        out += '\n';
      }
    }
  }
  return out;
}

std::optional<ULONG> ParseIndex(std::string_view digits) {
  ULONG value = 0;
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

void Document::Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Arrays whose count line has been read: their count is fixed.
  std::vector<std::pair<std::string, std::string>> declared;  // (node path, array name)
  auto isDeclared = [&](const Node& n, std::string_view name) {
    for (auto& d : declared)
      if (SameName(d.first, n.path) && SameName(d.second, name)) return true;
    return false;
  };

  Node* current = &nodes_[0];
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.size() - pos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
    if (trimmed.front() == '[' && trimmed.back() == ']' && trimmed.size() >= 2) {
      auto path = NormaliseNodePath(Trim(trimmed.substr(1, trimmed.size() - 2)));
      // Lines under a section whose name cannot be used are skipped with it.
      current = (path && !path->empty()) ? &AddNode(*path) : nullptr;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) continue;
    std::string_view name = Trim(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);

    if (name.size() > kArrayCountSuffix.size() && name.ends_with(kArrayCountSuffix)) {
      std::string_view arrayName = Trim(name.substr(0, name.size() - kArrayCountSuffix.size()));
      auto count = ParseIndex(Trim(value));
      if (!IsValidNamePart(arrayName) || !count || *count > BRINDLE_MAX_ARRAY_COUNT) continue;
      Array& a = current->AddArray(arrayName);
      a.items.resize(*count);
      if (!isDeclared(*current, arrayName)) declared.emplace_back(current->path, std::string(arrayName));
      continue;
    }
    if (name.ends_with(']')) {
      size_t open = name.rfind('[');
      if (open == std::string_view::npos) continue;
      std::string_view arrayName = Trim(name.substr(0, open));
      auto index = ParseIndex(name.substr(open + 1, name.size() - open - 2));
      if (!IsValidNamePart(arrayName) || !index || *index >= BRINDLE_MAX_ARRAY_COUNT) continue;
      Array& a = current->AddArray(arrayName);
      if (*index >= a.items.size()) {
        if (isDeclared(*current, arrayName)) continue;  // beyond the stated count
        a.items.resize(*index + 1);
      }
      a.items[*index] = std::string(value);
      continue;
    }
    if (!IsValidNamePart(name)) continue;
    if (Key* k = current->FindKey(name))
      k->value = std::string(value);
    else
      current->keys.push_back(Key{std::string(name), std::string(value)});
  }
}

bool Document::Load() {
  std::error_code ec;
  auto status = std::filesystem::status(path_, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    // A new file: create it now, so an unusable folder fails the open.
    dirty_ = true;
    return Save() == BRINDLE_OK;
  }
  if (status.type() != std::filesystem::file_type::regular) return false;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  Parse(text.str());
  return true;
}

LONG Document::Save() {
  if (!dirty_) return BRINDLE_OK;
  std::string text = Serialise();
  std::string temp = path_ + "." + std::to_string(getpid()) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return BRINDLE_E_WRITE;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path_.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return BRINDLE_E_WRITE;
  }
  dirty_ = false;
  return BRINDLE_OK;
}

// ---------------------------------------------------------------------------
// Handles

// A handle is the slot number plus one in its low 16 bits and the slot's
// generation in bits 16 to 30, so a closed handle is refused even after its
// slot has been reused, and no handle is 0 or negative as a signed value.
constexpr ULONG kSlotBits = 16;
constexpr ULONG kMaxSlots = (1u << kSlotBits) - 1;
constexpr ULONG kGenerationMask = 0x7fff;

struct Slot {
  std::shared_ptr<Document> document;
  ULONG generation = 1;
};

std::mutex g_tableLock;
std::vector<Slot> g_slots;

std::shared_ptr<Document> Lookup(ULONG handle) {
  ULONG slot = (handle & kMaxSlots);
  ULONG generation = handle >> kSlotBits;
  std::lock_guard<std::mutex> lock(g_tableLock);
  if (slot == 0 || slot > g_slots.size()) return nullptr;
  Slot& s = g_slots[slot - 1];
  if (s.generation != generation) return nullptr;
  return s.document;
}

std::string FilePath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(p), ec);
  return ec ? p : canonical.string();
}

// Text out through the caller's buffer and its size.
LONG CopyOut(std::string_view text, char* buffer, ULONG* size) {
  size_t needed = text.size() + 1;
  if (needed > 0xffffffffu) return BRINDLE_E_ARGUMENT;
  if (*size < needed) {
    *size = static_cast<ULONG>(needed);
    return BRINDLE_E_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  *size = static_cast<ULONG>(needed);
  return BRINDLE_OK;
}

bool ValidBuffer(const char* buffer, const ULONG* size) {
  return size != nullptr && (buffer != nullptr || *size == 0);
}

// Runs op(document) under the document's lock; BRINDLE_E_HANDLE when the
// handle is not one of an open file.
template <typename Op>
LONG WithDocument(ULONG handle, Op op) {
  auto document = Lookup(handle);
  if (!document) return BRINDLE_E_HANDLE;
  std::lock_guard<std::mutex> lock(document->Lock());
  return op(*document);
}

std::optional<std::string> NodeArgument(const char* node) {
  return NormaliseNodePath(node == nullptr ? std::string_view() : std::string_view(node));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported functions

extern "C" {

BRINDLE_API ULONG OpenIniFile(const char* path, const char* settingsVersion, const char* applicationName) {
  if (path == nullptr || *path == '\0') return 0;
  std::string file = FilePath(path);
  std::lock_guard<std::mutex> lock(g_tableLock);

  std::shared_ptr<Document> document;
  for (auto& s : g_slots)
    if (s.document && s.document->Path() == file) document = s.document;
  if (!document) {
    std::string header = std::string(applicationName ? applicationName : "") + " settings, version " +
                         (settingsVersion ? settingsVersion : "");
    for (char& c : header)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';  // the header stays one line
    document = std::make_shared<Document>(file, std::move(header));
    std::lock_guard<std::mutex> documentLock(document->Lock());
    if (!document->Load()) return 0;
  }

  size_t index = 0;
  while (index < g_slots.size() && g_slots[index].document) ++index;
  if (index == g_slots.size()) {
    if (g_slots.size() >= kMaxSlots) return 0;
    g_slots.emplace_back();
  }
  Slot& s = g_slots[index];
  s.document = std::move(document);
  return (s.generation << kSlotBits) | static_cast<ULONG>(index + 1);
}

BRINDLE_API LONG WriteIniFile(ULONG file) {
  return WithDocument(file, [](Document& d) { return d.Save(); });
}

BRINDLE_API LONG CloseIniFile(ULONG file) {
  std::shared_ptr<Document> document;
  {
    ULONG slot = (file & kMaxSlots);
    std::lock_guard<std::mutex> lock(g_tableLock);
    if (slot == 0 || slot > g_slots.size()) return BRINDLE_E_HANDLE;
    Slot& s = g_slots[slot - 1];
    if (!s.document || s.generation != (file >> kSlotBits)) return BRINDLE_E_HANDLE;
    document = std::move(s.document);
    s.generation = (s.generation % kGenerationMask) + 1;
  }
  // Every change has been written through; a write that failed is tried once more.
  std::lock_guard<std::mutex> lock(document->Lock());
  return document->Save();
}

BRINDLE_API LONG DoesNodeExist(ULONG file, const char* node) {
  auto path = NodeArgument(node);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!path) return BRINDLE_E_ARGUMENT;
    return d.NodeExists(*path) ? 1 : 0;
  });
}

BRINDLE_API LONG GetIniValueInt(ULONG file, const char* key, LONG defaultValue, LONG* value) {
  if (value == nullptr) return Lookup(file) ? BRINDLE_E_ARGUMENT : BRINDLE_E_HANDLE;
  *value = defaultValue;
  auto item = SplitItemPath(key);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item) return BRINDLE_E_ARGUMENT;
    Key* k = d.FindKey(*item);
    if (k == nullptr) return BRINDLE_NOT_FOUND;
    std::string_view text = Trim(k->value);
    LONG parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return BRINDLE_E_FORMAT;
    *value = parsed;
    return BRINDLE_OK;
  });
}

BRINDLE_API LONG SetIniValueInt(ULONG file, const char* key, LONG value) {
  return SetIniValueStr(file, key, std::to_string(value).c_str());
}

BRINDLE_API LONG GetIniValueStr(ULONG file, const char* key, const char* defaultValue, char* buffer, ULONG* size) {
  auto item = SplitItemPath(key);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item || !ValidBuffer(buffer, size)) return BRINDLE_E_ARGUMENT;
    Key* k = d.FindKey(*item);
    if (k == nullptr) {
      LONG result = CopyOut(defaultValue ? defaultValue : "", buffer, size);
      return result == BRINDLE_OK ? BRINDLE_NOT_FOUND : result;
    }
    return CopyOut(k->value, buffer, size);
  });
}

BRINDLE_API LONG SetIniValueStr(ULONG file, const char* key, const char* value) {
  auto item = SplitItemPath(key);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item || value == nullptr || !IsValidValue(value)) return BRINDLE_E_ARGUMENT;
    Node& n = d.AddNode(item->node);
    if (Key* k = n.FindKey(item->name)) {
      if (k->value == value) return d.Save();
      k->value = value;
    } else {
      n.keys.push_back(Key{item->name, value});
    }
    return d.Changed();
  });
}

BRINDLE_API LONG GetKeyCount(ULONG file, const char* node, ULONG* count) {
  if (count == nullptr) return Lookup(file) ? BRINDLE_E_ARGUMENT : BRINDLE_E_HANDLE;
  *count = 0;
  auto path = NodeArgument(node);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!path) return BRINDLE_E_ARGUMENT;
    if (!d.NodeExists(*path)) return BRINDLE_NOT_FOUND;
    Node* n = d.FindNode(*path);
    *count = n ? static_cast<ULONG>(n->keys.size()) : 0;
    return BRINDLE_OK;
  });
}

BRINDLE_API LONG GetKeyNameAt(ULONG file, const char* node, ULONG index, char* buffer, ULONG* size) {
  auto path = NodeArgument(node);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!path || !ValidBuffer(buffer, size)) return BRINDLE_E_ARGUMENT;
    Node* n = d.FindNode(*path);
    if (n == nullptr || index >= n->keys.size()) return BRINDLE_E_INDEX;
    return CopyOut(n->keys[index].name, buffer, size);
  });
}

BRINDLE_API LONG GetArrayCount(ULONG file, const char* array, ULONG* count) {
  if (count == nullptr) return Lookup(file) ? BRINDLE_E_ARGUMENT : BRINDLE_E_HANDLE;
  *count = 0;
  auto item = SplitItemPath(array);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item) return BRINDLE_E_ARGUMENT;
    Array* a = d.FindArray(*item);
    if (a == nullptr) return BRINDLE_NOT_FOUND;
    *count = static_cast<ULONG>(a->items.size());
    return BRINDLE_OK;
  });
}

BRINDLE_API LONG SetArrayCount(ULONG file, const char* array, ULONG count) {
  auto item = SplitItemPath(array);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item || count > BRINDLE_MAX_ARRAY_COUNT) return BRINDLE_E_ARGUMENT;
    Array* a = d.FindArray(*item);
    if (count == 0) {
      if (a == nullptr) return d.Save();
      d.FindNode(item->node)->RemoveArray(item->name);
      return d.Changed();
    }
    if (a == nullptr) a = &d.AddNode(item->node).AddArray(item->name);
    if (a->items.size() == count) return d.Save();
    a->items.resize(count);
    return d.Changed();
  });
}

BRINDLE_API LONG GetArrayItemAt(ULONG file, const char* array, ULONG index, char* buffer, ULONG* size) {
  auto item = SplitItemPath(array);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item || !ValidBuffer(buffer, size)) return BRINDLE_E_ARGUMENT;
    Array* a = d.FindArray(*item);
    if (a == nullptr || index >= a->items.size()) return BRINDLE_E_INDEX;
    return CopyOut(a->items[index], buffer, size);
  });
}

BRINDLE_API LONG SetArrayItemAt(ULONG file, const char* array, ULONG index, const char* value) {
  auto item = SplitItemPath(array);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item || value == nullptr || !IsValidValue(value)) return BRINDLE_E_ARGUMENT;
    Array* a = d.FindArray(*item);
    if (a == nullptr || index >= a->items.size()) return BRINDLE_E_INDEX;
    if (a->items[index] == value) return d.Save();
    a->items[index] = value;
    return d.Changed();
  });
}

BRINDLE_API LONG RemoveArrayItemAt(ULONG file, const char* array, ULONG index) {
  auto item = SplitItemPath(array);
  return WithDocument(file, [&](Document& d) -> LONG {
    if (!item) return BRINDLE_E_ARGUMENT;
    Array* a = d.FindArray(*item);
    if (a == nullptr || index >= a->items.size()) return BRINDLE_E_INDEX;
    a->items.erase(a->items.begin() + index);
    return d.Changed();
  });
}

}  // extern "C"
