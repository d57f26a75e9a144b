// Skin and string-table documents: the fuzzer's bytes are read as both
// kinds, each into a fresh control factory, through the real sources (a
// whole file) and the Expat driver. The rules: a parse ends with a result,
// whatever the bytes; every descriptor built hangs under its parent, every
// look list has at most 256 slots, every image and mask file lies inside the
// skin folder, and the string tables read in a fallback language.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ControlBase/ControlFactory.h"
#include "FuzzSupport.h"

namespace {

using namespace ZQ;

struct Folder {
  Folder() {
    char pattern[] = "/tmp/kr-fuzz-skins-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    host = pattern;
    path = WString(host.c_str());
  }
  std::string host;
  WString path;
};

Folder& TheFolder() {
  static Folder* folder = new Folder;
  return *folder;
}

void CheckTree(const LControlDescriptor* d, int depth) {
  FUZZ_CHECK(depth <= LControlFactory::kMaxNesting);
  if (d->skin && d->skin->lookList) FUZZ_CHECK(d->skin->lookList->GetCount() <= LControlFactory::kMaxLooks);
  for (int i = 0; i < d->children.GetCount(); ++i) {
    const LControlDescriptor* child = d->children.GetAtConstPtr(i)->Get();
    FUZZ_CHECK(child && child->parent == d && child->layout);
    CheckTree(child, depth + 1);
  }
}

bool Inside(const WString& file, const WString& prefix) {
  if (file.IsEmpty()) return true;
  const std::string f = file.ToNarrow().GetString();
  const std::string p = prefix.ToNarrow().GetString();
  if (f.rfind(p, 0) != 0) return false;
  const std::string rest = f.substr(p.size());
  if (rest.empty() || rest[0] == '\\' || rest[0] == '/' || rest.find(':') != std::string::npos) return false;
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find_first_of("\\/", at);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(at, end - at, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const WString prefix = TheFolder().path + WString(u"\\");

  // A skin.
  {
    RCPtr<LControlFactory> factory(new LControlFactory());
    factory->SetSkinSourcePrefix(prefix);
    const ZQRESULT result = size ? factory->ParseXML(bytes, size) : ZQ_S_OK;
    FUZZ_CHECK(result == ZQ_S_OK || result == ZQ_E_FAIL);
    for (int s = 0; s < factory->GetSkinCount(); ++s) {
      RCPtr<LControlDescriptor> root = factory->GetSkin(s);
      FUZZ_CHECK(root && !root->parent && !root->layout && root->skin);
      CheckTree(root.Get(), 0);
    }
    // Every part the skin defined: a file inside the folder, or a colour.
    const std::string text(bytes, size);
    size_t at = 0;
    while ((at = text.find("Name=\"", at)) != std::string::npos) {
      at += 6;
      const size_t end = text.find('"', at);
      if (end == std::string::npos) break;
      RCPtr<LVisualPartDescriptor> part = factory->FindPart(WString(text.substr(at, end - at).c_str()));
      if (part) {
        FUZZ_CHECK(Inside(part->imageFile, prefix) && Inside(part->maskFile, prefix));
        FUZZ_CHECK(!part->imageFile.IsEmpty() || part->colorizer);
      }
    }
  }

  // The same bytes as the application's string tables, with themselves as
  // the framework's.
  {
    const std::string file = TheFolder().host + "/tables.xml";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes, std::streamsize(size));
    }
    RCPtr<LControlFactory> factory(new LControlFactory());
    const WString source(file.c_str());
    const int32_t language = size ? static_cast<int32_t>(data[0]) << 8 | 0x07 : 0x0407;
    FUZZ_CHECK(factory->LoadStringTables(source, source, language) == ZQ_S_OK);
    if (factory->GetCurrentLanguage()) {
      const int32_t ended = *factory->GetCurrentLanguage();
      FUZZ_CHECK(ended == language || ended == (language & 0xFF) || ended == 0x7C04 || ended == 9);
    }
  }
  return 0;
}
