/*
 * Keeps a registry in memory as a tree of keys and converts it to and from a line-based text file.
 * A call maps its path for the caller's view, splits it into checked components and walks the tree
 * by case-folded names, then reads or changes the node it reached. One mutex guards the tree, and
 * a counter rises with its changes so that a caller can tell whether a save is due. Paths, names
 * and the file are UTF-8, while string values are held as UTF-16 little-endian bytes, as a
 * registry client would pass them. Loading parses the whole text before it touches the tree, and
 * saving uses a readable form for a value only when that form fits its data.
 */
#include "SimRegistry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "SimUtf.h"

namespace Sim {

namespace {

// Folds only ASCII letters, so names that differ in the case of an accented letter are different
// names. The results are the keys of the children maps, so a change here would change both lookup
// and enumeration order.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folding keeps the length, so names of unequal size can be told apart without folding them.
bool SameName(std::string_view a, std::string_view b) { return a.size() == b.size() && Fold(a) == Fold(b); }

// Splits without judging: "A\B\" gives "A", "B" and an empty part, which Split then refuses. An
// empty path gives no parts and stands for the root. The parts are views into the path, so its
// string must outlive them.
std::vector<std::string_view> SplitRaw(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t pos = path.find('\\', start);
    if (pos == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, pos - start));
    start = pos + 1;
  }
}

// Splits a store path into validated components.
bool Split(std::string_view path, std::vector<std::string_view>* parts) {
  *parts = SplitRaw(path);
  // Empty parts come from a leading, doubled or trailing backslash. Lengths are counted in UTF-16
  // units, not in UTF-8 bytes.
  for (std::string_view p : *parts)
    if (p.empty() || Utf16Length(p) > kMaxKeyNameLength) return false;
  return true;
}

// An empty name passes: it is the key's default value, written as @ in the file.
bool ValidValueName(std::string_view name) { return Utf16Length(name) <= kMaxValueNameLength; }

// One key, owning its whole subtree. Children sit behind pointers, so a Node keeps its address
// while siblings come and go, and erasing a child frees everything below it.
struct Node {
  std::string name;                            // as created
  std::map<std::string, std::unique_ptr<Node>> children;  // by folded name
  std::vector<std::pair<std::string, RegValue>> values;   // in order first set

  // The pointer returned is good only until the values vector is next changed, so it must be used
  // under the same lock.
  std::pair<std::string, RegValue>* FindValue(std::string_view n) {
    for (auto& v : values)
      if (SameName(v.first, n)) return &v;
    return nullptr;
  }
};

// --- text format helpers ---

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // A backslash or quote gets a backslash in front, and a line break becomes \n, because the
    // loader splits the file into lines before it looks at quotes. The text a"b is written as
    // "a\"b".
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Reads a quoted string at text[i] (which must be '"'), advancing i past it.
bool Unquote(std::string_view text, size_t& i, std::string* out) {
  if (i >= text.size() || text[i] != '"') return false;
  out->clear();
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i >= text.size()) return false;
      // After a backslash, n means a line break and any other character stands for itself.
      c = text[i] == 'n' ? '\n' : text[i];
    }
    out->push_back(c);
  }
  return false;
}

// Low byte first. The buffer starts out zeroed, so the terminator needs no write: "ab" with one
// gives 61 00 62 00 00 00.
std::vector<uint8_t> Utf16Bytes(std::u16string_view s, bool terminate) {
  std::vector<uint8_t> out((s.size() + (terminate ? 1 : 0)) * 2, 0);
  for (size_t k = 0; k < s.size(); ++k) {
    out[2 * k] = static_cast<uint8_t>(s[k] & 0xFF);
    out[2 * k + 1] = static_cast<uint8_t>(s[k] >> 8);
  }
  return out;
}

// An odd last byte is dropped. FormatValue therefore checks for an even size before using this, or
// the byte would be lost in a save.
std::u16string BytesUtf16(const std::vector<uint8_t>& data) {
  std::u16string s(data.size() / 2, u'\0');
  for (size_t k = 0; k < s.size(); ++k)
    s[k] = static_cast<char16_t>(data[2 * k] | (data[2 * k + 1] << 8));
  return s;
}

std::string Hex(const std::vector<uint8_t>& data) {
  std::string out;
  char buf[4];
  for (size_t k = 0; k < data.size(); ++k) {
    std::snprintf(buf, sizeof buf, "%02x", data[k]);
    // The comma goes before every byte but the first: 01 and ff give "01,ff", and no data gives an
    // empty string.
    if (k) out.push_back(',');
    out += buf;
  }
  return out;
}

// Reads what Hex writes, and also allows spaces around the bytes and upper-case digits. Empty text
// is valid and means no data. Each byte needs exactly two digits, so "1,2" is refused.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    // A single digit at the end is refused before the second one would be read past the text.
    if (i + 2 > text.size()) return false;
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    i += 2;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size()) {
      if (text[i] != ',') return false;
      ++i;
      if (i >= text.size()) return false;  // a trailing comma
    }
  }
  return true;
}

bool ParseHexNumber(std::string_view text, size_t maxDigits, uint64_t* out) {
  // The digit limit is also the overflow guard: callers pass at most 16, which just fills 64 bits.
  // Fewer digits are fine, so "1f" is 31.
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

// The carriage return is trimmed so that files with CRLF line ends parse like those with plain
// ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A predefined root name at the start of a file's key path, mapped to its
// store path.
std::string MapRootAlias(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"HKEY_LOCAL_MACHINE", kLocalMachine}, {"HKLM", kLocalMachine},
      {"HKEY_USERS", kUsers},                {"HKU", kUsers},
      {"HKEY_CURRENT_USER", kCurrentUser},   {"HKCU", kCurrentUser},
      {"HKEY_CLASSES_ROOT", kClassesRoot},   {"HKCR", kClassesRoot},
  };
  // Without a backslash, find returns npos and the whole path is the first component. A path that
  // starts with no alias is returned as it stands, which is how the store paths written by Save
  // load back.
  std::string_view first = path.substr(0, path.find('\\'));
  for (const auto& [alias, root] : kAliases)
    if (SameName(first, alias)) return Registry::Join(root, path.size() > first.size() ? path.substr(first.size() + 1) : "");
  return std::string(path);
}

}  // namespace

// The tree and the lock that guards it. Find, Create and Save expect the caller to hold the mutex,
// whereas Delete takes it itself. The mutex is not recursive, so Delete must not be called with it
// held.
struct Registry::Impl {
  mutable std::mutex mutex;
  Node root;
  // Atomic so that ChangeCount can read it without waiting for the lock.
  std::atomic<uint64_t> changes{0};  // bumped by every change of the store

  Node* Find(std::string_view path, RegView view, RegStatus* status) const {
    std::vector<std::string_view> parts;
    // The parts are views into this string, so it has to stay alive through the walk.
    std::string mapped = MapView(path, view);
    if (!Split(mapped, &parts)) {
      *status = RegStatus::InvalidName;
      return nullptr;
    }
    const Node* node = &root;
    for (std::string_view p : parts) {
      auto it = node->children.find(Fold(p));
      if (it == node->children.end()) {
        *status = RegStatus::NotFound;
        return nullptr;
      }
      node = it->second.get();
    }
    *status = RegStatus::Ok;
    // The const reading methods and the changing ones share this walk, hence the cast. An empty
    // path ends here with the root.
    return const_cast<Node*>(node);
  }

  // Makes every missing key along the path. It does not raise the change counter, which is left to
  // the caller.
  RegStatus Create(std::string_view path, RegView view, bool* created, Node** out) {
    std::vector<std::string_view> parts;
    std::string mapped = MapView(path, view);
    if (!Split(mapped, &parts)) return RegStatus::InvalidName;
    Node* node = &root;
    bool isNew = false;
    for (std::string_view p : parts) {
      auto& slot = node->children[Fold(p)];
      // Indexing the map has added an empty slot when the key was missing, so a null slot means
      // new. Below a new key everything is new as well, so the flag left by the last part tells
      // whether anything was created at all.
      isNew = !slot;
      if (isNew) {
        slot = std::make_unique<Node>();
        // The spelling of the first creation is kept. Creating "ABC" after "Abc" finds the same
        // key, still named "Abc".
        slot->name = std::string(p);
      }
      node = slot.get();
    }
    if (created) *created = isNew;
    if (out) *out = node;
    return RegStatus::Ok;
  }

  RegStatus Delete(std::string_view path, RegView view, bool tree) {
    std::lock_guard lock(mutex);
    std::string mapped = MapView(path, view);
    std::vector<std::string_view> parts;
    // No parts means the root, which cannot be deleted.
    if (!Split(mapped, &parts) || parts.empty()) return RegStatus::InvalidName;
    // Cutting the last part off "A\B\C" leaves "A\B\", and the next line drops the backslash. For
    // a single part the parent path is empty, which is the root.
    std::string parentPath(mapped.substr(0, mapped.size() - parts.back().size()));
    if (!parentPath.empty()) parentPath.pop_back();
    RegStatus status;
    // Native, because the path is mapped already. For Machine\Software in the Wow32 view the key
    // to delete is Machine\Software\WOW6432Node, and mapping its parent again would lead to that
    // key itself instead of the parent.
    Node* parent = Find(parentPath, RegView::Native, &status);
    if (!parent) return status;
    auto it = parent->children.find(Fold(parts.back()));
    if (it == parent->children.end()) return RegStatus::NotFound;
    // Only subkeys block a plain delete. Values go with the key.
    if (!tree && !it->second->children.empty()) return RegStatus::HasSubKeys;
    parent->children.erase(it);
    ++changes;
    return RegStatus::Ok;
  }

  // Writes a key, its values and then its children, depth first. A key without values still gets
  // its bracketed line, so it exists again after a load.
  void Save(const Node& node, const std::string& path, std::string& out) const {
    if (!path.empty()) {
      out += "[" + path + "]\n";
      for (const auto& [name, value] : node.values) {
        out += name.empty() ? std::string("@") : Quote(name);
        out += "=";
        out += FormatValue(value);
        out += "\n";
      }
      out += "\n";
    }
    for (const auto& [folded, child] : node.children) Save(*child, Join(path, child->name), out);
  }

  // Chooses the text form of a value. A readable form is used only when the data has the regular
  // shape for its type, and everything else falls through to hex with the type number, so
  // irregular data keeps its bytes.
  static std::string FormatValue(const RegValue& v) {
    char buf[32];
    if ((v.type == kRegSz || v.type == kRegExpandSz) && v.data.size() % 2 == 0 && !v.data.empty()) {
      std::u16string s = BytesUtf16(v.data);
      // Exactly one terminator, at the very end. The file form leaves it out and ParseValue adds
      // it back, so a string without one, or with text after one, must go out as hex.
      if (s.back() == u'\0' && s.find(u'\0') == s.size() - 1) {
        s.pop_back();
        std::string text = Utf16ToUtf8(s);
        // Text that does not survive the trip through UTF-8 would come back altered, so it is left
        // to the hex form.
        if (Utf8ToUtf16(text) == s)
          return std::string(v.type == kRegSz ? "sz:" : "expand_sz:") + Quote(text);
      }
    }
    if (v.type == kRegMultiSz && v.data.size() % 2 == 0 && v.data.size() >= 2) {
      std::u16string s = BytesUtf16(v.data);
      // Strings each terminated, then one more terminator; no empty string
      // inside the list.
      bool ok = s.size() >= 1 && s.back() == u'\0' && (s.size() == 1 || s[s.size() - 2] == u'\0');
      std::vector<std::u16string> items;
      if (ok && s.size() > 1) {
        size_t start = 0;
        // Stops before the final terminator. For a, 0, b, 0, 0 the size is 5: "a" is taken from 0
        // to 1, "b" from 2 to 3, and start becomes 4, which ends the loop. A lone terminator skips
        // this and is written as an empty list.
        while (start < s.size() - 1) {
          size_t end = s.find(u'\0', start);
          if (end == start) {
            ok = false;
            break;
          }
          items.push_back(s.substr(start, end - start));
          start = end + 1;
        }
      }
      if (ok) {
        std::string out = "multi_sz:";
        for (size_t k = 0; k < items.size(); ++k) {
          std::string text = Utf16ToUtf8(items[k]);
          if (Utf8ToUtf16(text) != items[k]) {
            ok = false;
            break;
          }
          if (k) out += ",";
          out += Quote(text);
        }
        // When an item failed the round trip, the half-built text is dropped and the hex form is
        // used.
        if (ok) return out;
      }
    }
    // Only a DWORD of exactly four bytes takes this form. The lowest byte comes first, so 2a 00 00
    // 00 is written as dword:0000002a.
    if (v.type == kRegDword && v.data.size() == 4) {
      uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
      std::snprintf(buf, sizeof buf, "dword:%08x", x);
      return buf;
    }
    if (v.type == kRegQword && v.data.size() == 8) {
      uint64_t x = 0;
      // Starts from the highest byte, which is stored last.
      for (int k = 7; k >= 0; --k) x = (x << 8) | v.data[k];
      std::snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(x));
      return buf;
    }
    if (v.type == kRegBinary) return "hex:" + Hex(v.data);
    // Any other type, and known types with irregular data, keep their type number in decimal,
    // which ParseValue reads back.
    std::snprintf(buf, sizeof buf, "hex(%u):", v.type);
    return buf + Hex(v.data);
  }

  // Parses the right-hand side of a value line.
  static bool ParseValue(std::string_view text, RegValue* v) {
    // The first colon ends the kind. Later ones belong to the value, as in a string that holds a
    // path with a drive letter.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view kind = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    if (kind == "sz" || kind == "expand_sz") {
      size_t i = 0;
      std::string s;
      // The closing quote must be the last character. Anything after it makes the line malformed.
      if (!Unquote(rest, i, &s) || i != rest.size()) return false;
      v->type = kind == "sz" ? kRegSz : kRegExpandSz;
      v->data = Utf16Bytes(Utf8ToUtf16(s), true);
      return true;
    }
    if (kind == "multi_sz") {
      std::u16string all;
      size_t i = 0;
      // Each string is stored with its terminator and the one after the loop closes the list. An
      // empty right-hand side thus gives a single terminator, the form FormatValue writes for an
      // empty list.
      while (i < rest.size()) {
        std::string s;
        if (!Unquote(rest, i, &s)) return false;
        all += Utf8ToUtf16(s);
        all.push_back(u'\0');
        if (i < rest.size()) {
          if (rest[i] != ',') return false;
          // A comma has to be followed by another string.
          if (++i >= rest.size()) return false;
        }
      }
      all.push_back(u'\0');
      v->type = kRegMultiSz;
      v->data = Utf16Bytes(all, false);
      return true;
    }
    if (kind == "dword" || kind == "qword") {
      uint64_t x;
      size_t bytes = kind == "dword" ? 4 : 8;
      // Two digits per byte: up to 8 for a dword and 16 for a qword.
      if (!ParseHexNumber(rest, bytes * 2, &x)) return false;
      v->type = kind == "dword" ? kRegDword : kRegQword;
      v->data.resize(bytes);
      for (size_t k = 0; k < bytes; ++k) v->data[k] = static_cast<uint8_t>(x >> (8 * k));
      return true;
    }
    if (kind == "hex") {
      v->type = kRegBinary;
      return ParseHexBytes(rest, &v->data);
    }
    // More than five characters leaves at least one between the brackets: "hex(7)" has six, and
    // the number taken is "7".
    if (kind.size() > 5 && kind.substr(0, 4) == "hex(" && kind.back() == ')') {
      std::string_view num = kind.substr(4, kind.size() - 5);
      uint64_t t = 0;
      for (char c : num) {
        // Stops before the multiplication could run far past 32 bits. The bound is 429496729, so
        // one more digit can still reach 4294967299, which the check after the loop refuses.
        if (c < '0' || c > '9' || t > 0xFFFFFFFFull / 10) return false;
        t = t * 10 + static_cast<uint64_t>(c - '0');
      }
      if (num.empty() || t > 0xFFFFFFFFull) return false;
      v->type = static_cast<uint32_t>(t);
      return ParseHexBytes(rest, &v->data);
    }
    return false;
  }
};

Registry& Registry::Instance() {
  static Registry* registry = new Registry();  // never destroyed: modules may outlive statics
  return *registry;
}

Registry::Registry() : impl_(new Impl) {}
Registry::~Registry() { delete impl_; }

// Counts as a change even when the store was empty already.
void Registry::Clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->root.children.clear();
  impl_->root.values.clear();
  ++impl_->changes;
}

uint64_t Registry::ChangeCount() const { return impl_->changes.load(); }

// Sends a 32-bit caller to its own branch of the software key: Machine\Software\X becomes
// Machine\Software\WOW6432Node\X. A path already in that branch is left alone, so mapping it twice
// does not nest it. Paths outside Software are the same in both views.
std::string Registry::MapView(std::string_view path, RegView view) {
  if (view != RegView::Wow32) return std::string(path);
  // The raw split keeps empty parts, so a malformed path stays malformed after the mapping and is
  // refused by Split later.
  std::vector<std::string_view> parts = SplitRaw(path);
  if (parts.size() < 2 || !SameName(parts[0], "Machine") || !SameName(parts[1], "Software"))
    return std::string(path);
  if (parts.size() >= 3 && SameName(parts[2], "WOW6432Node")) return std::string(path);
  std::string out(parts[0]);
  out.append("\\").append(parts[1]).append("\\WOW6432Node");
  for (size_t k = 2; k < parts.size(); ++k) out.append("\\").append(parts[k]);
  return out;
}

// An empty side adds no backslash, since the empty part it would leave makes the path invalid.
std::string Registry::Join(std::string_view parent, std::string_view child) {
  if (parent.empty()) return std::string(child);
  if (child.empty()) return std::string(parent);
  std::string out(parent);
  out.append("\\").append(child);
  return out;
}

RegStatus Registry::CreateKey(std::string_view path, RegView view, bool* created) {
  std::lock_guard lock(impl_->mutex);
  bool isNew = false;
  RegStatus status = impl_->Create(path, view, &isNew, nullptr);
  // Opening a key that exists returns Ok too but is no change, so it does not cause a save.
  if (isNew) ++impl_->changes;
  if (created) *created = isNew;
  return status;
}

bool Registry::KeyExists(std::string_view path, RegView view) const {
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  return impl_->Find(path, view, &status) != nullptr;
}

RegStatus Registry::DeleteKey(std::string_view path, RegView view) {
  return impl_->Delete(path, view, false);
}

RegStatus Registry::DeleteTree(std::string_view path, RegView view) {
  return impl_->Delete(path, view, true);
}

// The index follows the folded names in byte order, not the order of creation. A key added or
// deleted between two calls can shift the ones after it, while SubKeys takes all names under one
// lock.
RegStatus Registry::EnumSubKey(std::string_view path, RegView view, size_t index, std::string* name) const {
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  Node* node = impl_->Find(path, view, &status);
  if (!node) return status;
  if (index >= node->children.size()) return RegStatus::NoMoreItems;
  auto it = node->children.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  if (name) *name = it->second->name;
  return RegStatus::Ok;
}

// A missing key gives an empty list, just like a key without subkeys.
std::vector<std::string> Registry::SubKeys(std::string_view path, RegView view) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> names;
  RegStatus status;
  if (Node* node = impl_->Find(path, view, &status))
    for (const auto& [folded, child] : node->children) names.push_back(child->name);
  return names;
}

// Returns the spelling the key was created with, whatever case the path uses. For the root that is
// an empty string.
std::optional<std::string> Registry::KeyName(std::string_view path, RegView view) const {
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  Node* node = impl_->Find(path, view, &status);
  if (!node) return std::nullopt;
  return node->name;
}

RegStatus Registry::SetValue(std::string_view path, RegView view, std::string_view name, uint32_t type,
                             const void* data, size_t size) {
  if (!ValidValueName(name)) return RegStatus::InvalidName;
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  // The key must exist, because setting a value does not create it.
  Node* node = impl_->Find(path, view, &status);
  if (!node) return status;
  RegValue value;
  value.type = type;
  // With size 0 the data pointer is not looked at.
  if (size) value.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  // Replacing a value keeps its place in the order and the spelling of its name.
  if (auto* existing = node->FindValue(name))
    existing->second = std::move(value);
  else
    node->values.emplace_back(std::string(name), std::move(value));
  // Counts even when the new data equals the old.
  ++impl_->changes;
  return RegStatus::Ok;
}

RegStatus Registry::QueryValue(std::string_view path, RegView view, std::string_view name, RegValue* value) const {
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  Node* node = impl_->Find(path, view, &status);
  if (!node) return status;
  auto* v = node->FindValue(name);
  if (!v) return RegStatus::NotFound;
  // A null value pointer turns the call into a test for existence. Otherwise the caller gets a
  // copy, which later changes of the store do not touch.
  if (value) *value = v->second;
  return RegStatus::Ok;
}

RegStatus Registry::DeleteValue(std::string_view path, RegView view, std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  Node* node = impl_->Find(path, view, &status);
  if (!node) return status;
  auto it = std::find_if(node->values.begin(), node->values.end(),
                         [&](const auto& v) { return SameName(v.first, name); });
  if (it == node->values.end()) return RegStatus::NotFound;
  // The values after it move down by one index, so a caller that deletes while it enumerates
  // should ask for the same index again.
  node->values.erase(it);
  ++impl_->changes;
  return RegStatus::Ok;
}

RegStatus Registry::EnumValue(std::string_view path, RegView view, size_t index, std::string* name,
                              RegValue* value) const {
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  Node* node = impl_->Find(path, view, &status);
  if (!node) return status;
  // Indexes run in the order the values were first set.
  if (index >= node->values.size()) return RegStatus::NoMoreItems;
  if (name) *name = node->values[index].first;
  if (value) *value = node->values[index].second;
  return RegStatus::Ok;
}

RegStatus Registry::QueryKeyInfo(std::string_view path, RegView view, KeyInfo* info) const {
  std::lock_guard lock(impl_->mutex);
  RegStatus status;
  Node* node = impl_->Find(path, view, &status);
  if (!node) return status;
  KeyInfo k;
  k.subKeys = node->children.size();
  k.values = node->values.size();
  // Name lengths are in UTF-16 units without a terminator, while the value size below is in bytes
  // and includes any terminator stored in the data.
  for (const auto& [folded, child] : node->children) k.maxSubKeyLength = std::max(k.maxSubKeyLength, Utf16Length(child->name));
  for (const auto& [name, v] : node->values) {
    k.maxValueNameLength = std::max(k.maxValueNameLength, Utf16Length(name));
    k.maxValueSize = std::max(k.maxValueSize, v.data.size());
  }
  if (info) *info = k;
  return RegStatus::Ok;
}

RegStatus Registry::SetString(std::string_view path, RegView view, std::string_view name, std::string_view utf8,
                              uint32_t type) {
  // The terminator is stored as part of the data, so "ab" takes six bytes.
  std::vector<uint8_t> bytes = Utf16Bytes(Utf8ToUtf16(utf8), true);
  return SetValue(path, view, name, type, bytes.data(), bytes.size());
}

RegStatus Registry::SetDword(std::string_view path, RegView view, std::string_view name, uint32_t value) {
  // Low byte first on any host: 0x12345678 is stored as 78 56 34 12.
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return SetValue(path, view, name, kRegDword, bytes, sizeof bytes);
}

std::optional<std::string> Registry::GetString(std::string_view path, RegView view, std::string_view name) const {
  RegValue v;
  if (QueryValue(path, view, name, &v) != RegStatus::Ok) return std::nullopt;
  // A value of another type looks to the caller just like a missing one.
  if (v.type != kRegSz && v.type != kRegExpandSz) return std::nullopt;
  std::u16string s = BytesUtf16(v.data);
  // Cuts at the first terminator. Data stored without one is taken whole.
  size_t end = s.find(u'\0');
  if (end != std::u16string::npos) s.resize(end);
  return Utf16ToUtf8(s);
}

std::optional<uint32_t> Registry::GetDword(std::string_view path, RegView view, std::string_view name) const {
  RegValue v;
  if (QueryValue(path, view, name, &v) != RegStatus::Ok) return std::nullopt;
  // The size is checked as well as the type, because SetValue accepts any size for any type.
  if (v.type != kRegDword || v.data.size() != 4) return std::nullopt;
  return v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
}

// Merges the text into the store: keys and values it does not mention stay, and a value named
// twice ends with the later data. On failure the error names the line.
bool Registry::LoadText(std::string_view text, std::string* error) {
  // Parse everything first, so a malformed file changes nothing.
  struct Entry {
    std::string key;
    // False for a key line, which is an entry of its own so that a key without values is created
    // too.
    bool isValue = false;
    std::string name;
    RegValue value;
  };
  std::vector<Entry> entries;
  std::string currentKey;
  bool haveKey = false;
  size_t lineNo = 0;
  size_t pos = 0;
  auto fail = [&](const char* what) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  // An end found at the size of the text marks the last line, which may lack a line break. The
  // loop then leaves by one of the breaks, after that line has been handled.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      if (end == text.size()) break;
      continue;
    }
    if (line[0] == '[') {
      // A lone "[" fails here as well, so the length minus 2 below cannot wrap around.
      if (line.back() != ']') return fail("a key line must end with ']'");
      std::string path = MapRootAlias(line.substr(1, line.size() - 2));
      std::vector<std::string_view> parts;
      // Checked here so that Create cannot refuse the path in the second pass, where its status is
      // not looked at and the node is used directly.
      if (!Split(path, &parts) || parts.empty()) return fail("invalid key path");
      currentKey = path;
      haveKey = true;
      entries.push_back({currentKey, false, {}, {}});
    } else {
      if (!haveKey) return fail("a value before any key");
      Entry e;
      e.key = currentKey;
      e.isValue = true;
      size_t i = 0;
      // The name stays empty and i moves past the @. In the quoted case Unquote leaves i at the
      // same spot, right where the equals sign must be.
      if (line[0] == '@') {
        i = 1;
      } else if (!Unquote(line, i, &e.name)) {
        return fail("a value name must be quoted");
      }
      if (!ValidValueName(e.name)) return fail("value name too long");
      if (i >= line.size() || line[i] != '=') return fail("'=' expected after the value name");
      if (!Impl::ParseValue(line.substr(i + 1), &e.value)) return fail("malformed value");
      entries.push_back(std::move(e));
    }
    if (end == text.size()) break;
  }
  // The lock is taken only now, so other callers are not held up by the parsing, and they see the
  // loaded text all at once.
  std::lock_guard lock(impl_->mutex);
  for (Entry& e : entries) {
    Node* node = nullptr;
    impl_->Create(e.key, RegView::Native, nullptr, &node);
    if (!e.isValue) continue;
    if (auto* existing = node->FindValue(e.name))
      existing->second = std::move(e.value);
    else
      node->values.emplace_back(std::move(e.name), std::move(e.value));
  }
  // One step for the whole load, and none for a text of only comments and blank lines.
  if (!entries.empty()) ++impl_->changes;
  return true;
}

// Takes its copy under the lock, so SaveFile can do its slow disk work without holding up the
// other calls.
std::string Registry::SaveText() const {
  std::lock_guard lock(impl_->mutex);
  std::string out;
  impl_->Save(impl_->root, "", out);
  return out;
}

// A file that cannot be opened is an error here. A caller for whom a missing file means an empty
// store has to make that distinction itself.
bool Registry::LoadFile(const std::string& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + file;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return LoadText(ss.str(), error);
}

bool Registry::SaveFile(const std::string& file) const {
  // The whole text goes to a new file beside the old one, which it then
  // replaces in one rename: a reader (or a crash) sees the old store or the
  // new one, never a part of either.
  std::string text = SaveText();
  // In the same folder as the target, because rename cannot cross file systems. The process id
  // keeps two processes that save the same file from writing into one temporary.
  std::string temporary = file + ".new-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // A write may take only a part of the text, so it goes on from the bytes done. An interrupted
  // call is repeated, and a write of zero bytes counts as a failure so the loop cannot spin
  // forever.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // The data must reach the disk before the rename makes it the store. Standing on the left of
  // each &&, fsync and close run even after a failed write, so the descriptor does not leak.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
  // After a failure the old file is still in place under its name, and just the temporary is
  // removed.
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace Sim
