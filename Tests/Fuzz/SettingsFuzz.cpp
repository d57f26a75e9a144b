// Ini files read through the settings store and the ini-file library: the
// file's bytes come from the fuzzer; every node, key and array the text
// names is read, one value is set, and the file is written, closed and
// opened again. The rule: a value that was set reads back the same after
// the file went to disk.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "System/IniFileManager.h"
#include "kr_win32.h"

namespace {

using namespace ZQ;

struct Store {
  Store() {
    char pattern[] = "/tmp/kr-fuzz-settings-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    KrWin32::SetMachineRoot(root);
    settings = LIniFileManager::Create();
    if (settings->Load(u"") != 0) std::abort();
    path = WString(KrWin32::PlatformPath(root).c_str()) + WString(u"\\Fuzz.ini");
    host = KrWin32::MapPath(AString(path).GetString());
  }
  std::string root;
  RCPtr<LIniFileManager> settings;
  WString path;
  std::string host;
};

Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

WString W(const std::string& utf8) { return WString(utf8.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store& s = TheStore();
  {
    std::ofstream out(s.host, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  // Names from the text: nodes in brackets, keys and arrays before "=".
  std::vector<std::string> nodes{""}, names;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < text.size() && names.size() < 64) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      nodes.push_back(line.substr(1, line.size() - 2));
    } else if (size_t eq = line.find('='); eq != std::string::npos && eq > 0) {
      std::string name = line.substr(0, eq);
      if (size_t bracket = name.find('['); bracket != std::string::npos) name = name.substr(0, bracket);
      names.push_back(nodes.back().empty() ? name : nodes.back() + "\\" + name);
    }
  }
  ULONG file = 0;
  if (s.settings->OpenIniFile(s.path, u"1", u"Fuzz", file) != 0 || file == 0) return 0;
  for (const std::string& node : nodes) {
    s.settings->DoesNodeExist(file, W(node));
    ULONG keys = 0;
    s.settings->GetKeyCount(file, W(node), keys);
    for (ULONG k = 0; k < keys && k < 64; ++k) {
      WString name;
      s.settings->GetKeyNameAt(file, W(node), k, name);
    }
  }
  for (const std::string& name : names) {
    WString value;
    LONG number = 0;
    s.settings->GetIniValueStr(file, W(name), u"", value);
    s.settings->GetIniValueInt(file, W(name), 0, number);
    ULONG items = 0;
    s.settings->GetArrayCount(file, W(name), items);
    for (ULONG k = 0; k < items && k < 64; ++k) s.settings->GetArrayItemAt(file, W(name), k, value);
  }
  const WString key = names.empty() ? WString(u"Fuzz\\Key") : W(names.front());
  const WString written(u"v\u00e9rit\u00e9 1");
  const bool set = s.settings->SetIniValueStr(file, key, written) == 0;
  s.settings->WriteIniFile(file);
  s.settings->CloseIniFile(file);
  if (!set) return 0;
  FUZZ_CHECK(s.settings->OpenIniFile(s.path, u"1", u"Fuzz", file) == 0);
  WString read;
  FUZZ_CHECK(s.settings->GetIniValueStr(file, key, u"", read) == 0);
  FUZZ_CHECK(read == written);
  s.settings->CloseIniFile(file);
  return 0;
}
