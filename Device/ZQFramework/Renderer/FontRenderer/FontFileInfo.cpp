/*
 * Builds the table of installed font families and turns a font into a numeric file id, and that id
 * back into a path and face index. A scan collects the file paths, reads each file through a small
 * buffered reader, and files the name pairs the parser returns under one record per family.
 * Lookups then go from font to record to style slot. The records and the font map are shared by
 * the whole process, and an id depends on a record's position in the list, so a new scan makes
 * earlier ids meaningless.
 */
#include "Renderer/FontRenderer/FontFileInfo.h"

#include <cstring>
#include <vector>

#include "Application/FrameworkApp.h"
#include "ObjectBase/Exception.h"
#include "Renderer/FontRenderer/FontNames.h"
#include "System/File.h"
#include "shlobj.h"

namespace ZQ {

namespace {

constexpr const char* kFile = "Renderer\\FontRenderer\\FontFileInfo";

// A font file read through ZQ::File a 4 KB window at a time (the header,
// the directory and a naming table usually lie in one or two); a failed
// read or seek is a short read.
class FileFontBytes : public IFontBytes {
 public:
  // Keeps a reference to the file, which must stay open for as long as this reader is used. The
  // length is taken once, here.
  explicit FileFontBytes(File& file) : file(file), length(file.GetLength()) {}
  uint64_t GetLength() override { return length < 0 ? 0 : static_cast<uint64_t>(length); }
  bool ReadAt(uint64_t offset, void* out, uint32_t count) override {
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids an overflow in offset + count.
    if (offset > GetLength() || count > GetLength() - offset) return false;
    if (count == 0) return true;
    // The window starts with size 0, so the first non-empty read always fills it.
    if (offset < windowStart || offset + count > windowStart + windowSize) {
      const uint64_t rest = GetLength() - offset;
      // A request above 4096 bytes is read at its exact size; a smaller one reads ahead as far as
      // the file allows. With a length of 5000, 12 bytes at offset 4500 load the remaining 500.
      const uint32_t want = count > kWindow ? count : static_cast<uint32_t>(rest < kWindow ? rest : kWindow);
      window.resize(want);
      // The old window is given up before its buffer is overwritten. If the read then fails, a
      // later call cannot take the half-written bytes for valid ones.
      windowSize = 0;
      try {
        if (file.Read(window.data(), want, static_cast<int64_t>(offset)) != static_cast<int64_t>(want))
          return false;
      } catch (const ExceptionBase&) {
        return false;
      }
      windowStart = offset;
      windowSize = want;
    }
    std::memcpy(out, window.data() + (offset - windowStart), count);
    return true;
  }

 private:
  static constexpr uint32_t kWindow = 4096;
  File& file;
  int64_t length;
  std::vector<uint8_t> window;
  uint64_t windowStart = 0;
  uint64_t windowSize = 0;
};

class PathCollector : public IFileVisitor {
 public:
  explicit PathCollector(std::vector<WString>& paths) : paths(paths) {}
  void Begin() override {}
  void Visit(const WString& path) override { paths.push_back(path); }
  ZQRESULT GetResult() override { return ZQ_S_OK; }

 private:
  std::vector<WString>& paths;
};

// The slot a lower-cased subfamily name selects.
int32_t SlotOfStyle(const WString& style) {
  if (style == u"bold") return 1;
  if (style == u"italic") return 2;
  if (style == u"bold italic") return 3;
  return 0;
}

// Strings that share one buffer are equal without comparing their characters.
bool SameText(const WString& a, const WString& b) { return a.GetBuffer() == b.GetBuffer() || a == b; }

}  // namespace

LFontFileInfo::RecordList& LFontFileInfo::GetRecords() {
  // Allocated on first use and never deleted, so the list stays usable while other static objects
  // are being destroyed. The font map is held the same way.
  static RecordList* records = new RecordList();
  return *records;
}

LFontFileInfo::FontMap& LFontFileInfo::GetFontMap() {
  static FontMap* map = new FontMap();
  return *map;
}

void LFontFileInfo::Reset() {
  // Record indices start again from 0 after this, so a file id obtained earlier may come to name
  // another family's file.
  GetFontMap().RemoveAll();
  GetRecords().Clear();
}

RCPtr<LFontFileInfo> LFontFileInfo::AddFontFileInfo() {
  RecordList& records = GetRecords();
  // The index is the count before the record is added, so it equals the record's position.
  // RecordOfFileID relies on this, which means records may only be appended, never removed singly
  // or reordered.
  RCPtr<LFontFileInfo> record(new LFontFileInfo(records.GetCount()));
  records.Add(record);
  return record;
}

RCPtr<LFontFileInfo> LFontFileInfo::FindFamily(const WString& family) {
  RecordList& records = GetRecords();
  for (int32_t i = records.GetCount() - 1; i >= 0; --i) {
    const RCPtr<LFontFileInfo>& record = *records.GetAtPtr(i);
    if (record && SameText(record->familyName, family)) return record;
  }
  return RCPtr<LFontFileInfo>();
}

void LFontFileInfo::Register(const WString& family, const WString& style, const WString& path,
                             int32_t faceIndex) {
  familyName = family;
  // An unrecognised subfamily goes to slot 0, so a "light" file and a "regular" file of one family
  // compete for the same slot and the later one stays.
  const int32_t slot = SlotOfStyle(style);
  paths[slot] = path;
  faceIndices[slot] = faceIndex;
}

bool LFontFileInfo::ScanBytes(const WString& path, IFontBytes& bytes) {
  std::vector<FontNamePair> pairs;
  // The parser returns no pairs on failure, so a malformed file leaves no partly registered family
  // behind.
  if (!ReadFontNames(bytes, pairs)) return false;
  for (const FontNamePair& pair : pairs) {
    const WString family(pair.family.c_str());
    RCPtr<LFontFileInfo> record = FindFamily(family);
    if (!record) record = AddFontFileInfo();
    record->Register(family, WString(pair.style.c_str()), path, pair.faceIndex);
  }
  return true;
}

bool LFontFileInfo::ScanFile(const WString& path) {
  try {
    File file;
    file.Open(path, WString(), 0);
    FileFontBytes bytes(file);
    return ScanBytes(path, bytes);
  } catch (const ExceptionBase&) {
    return false;  // unreadable: skipped
  }
}

ZQRESULT LFontFileInfo::ScanSystemFonts() {
  Reset();
  WCHAR folder[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_FONTS, reinterpret_cast<HANDLE>(-1), SHGFP_TYPE_DEFAULT, folder) < 0)
    return ZQ_E_FAIL;
  std::vector<WString> files;
  PathCollector collector(files);
  FileUtils::ForEachFile(WString(folder), WString(u"*.ttf"), collector);
  FileUtils::ForEachFile(WString(folder), WString(u"*.ttc"), collector);
  // The result is ignored on purpose: one unreadable file must not end the scan.
  for (const WString& path : files) ScanFile(path);
  return ZQ_S_OK;
}

int32_t LFontFileInfo::GetFileID(const ConstRCPtr<LFont>& font) {
  if (!font) ZQ_THROW(std::invalid_argument, "no font");
  FontMap& map = GetFontMap();
  // The map is keyed by the font object and holds the family record, not the finished id, so the
  // style slot is worked out again on each call.
  RCPtr<LFontFileInfo> record = map.Lookup(font);
  if (!record) {
    record = FindFamily(font->GetFaceName());
    if (!record) {
      WString face;
      double points = 0;
      int32_t style = 0;
      if (LFrameworkApp* app = LFrameworkApp::GetApp()) {
        // Only the default font's face name is used. Its size and style are dropped, and the
        // requested font's own style still selects the slot below.
        if (app->GetDefaultFont(face, points, style) >= 0) record = FindFamily(face);
      }
    }
    if (!record) ThrowException<std::runtime_error>("ZQ::LFontFileInfo::GetFileID", kFile, 464);
    map.Set(font, record);
  }
  // The slots tried for each style, the first filled one taken (the last
  // even when empty).
  static const int32_t kOrder[kSlots][kSlots] = {{0, 1, 2, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}, {3, 1, 2, 0}};
  // Keeps the bold and italic bits. For style 1 the order is 1, 3, 0, 2: a family with only an
  // italic file fails the first three tests and takes slot 2.
  const int32_t s = font->GetStyle() & 3;
  int32_t chosen = kOrder[s][kSlots - 1];
  for (int32_t slot : kOrder[s]) {
    if (!record->paths[slot].IsEmpty()) {
      chosen = slot;
      break;
    }
  }
  // The borrowed path is stored in the requested slot, because the id carries the requested style
  // and not the chosen one. The face index must be copied with it, or a collection would open the
  // wrong face.
  if (record->paths[s].IsEmpty()) {
    // The id always resolves to a file.
    record->paths[s] = record->paths[chosen];
    record->faceIndices[s] = record->faceIndices[chosen];
  }
  // Record 5 with style 3 gives 5 x 4 + 3 = 23; decoding takes 23 / 4 = 5 and 23 & 3 = 3.
  return record->index * 4 + s;
}

const WString& LFontFileInfo::GetPath(int32_t slot) const {
  static const WString none;
  return slot >= 0 && slot < kSlots ? paths[slot] : none;
}

int32_t LFontFileInfo::GetFaceIndex(int32_t slot) const {
  return slot >= 0 && slot < kSlots ? faceIndices[slot] : 0;
}

const LFontFileInfo* LFontFileInfo::RecordOfFileID(int32_t fileID) {
  RecordList& records = GetRecords();
  if (fileID < 0 || fileID / 4 >= records.GetCount()) return nullptr;
  return records.GetAtPtr(fileID / 4)->Get();
}

const WString& LFontFileInfo::GetPathForFileID(int32_t fileID) {
  // Static, because the function returns a reference that must outlive the call.
  static const WString none;
  const LFontFileInfo* record = RecordOfFileID(fileID);
  return record ? record->paths[fileID & 3] : none;
}

int32_t LFontFileInfo::GetFaceIndexForFileID(int32_t fileID) {
  const LFontFileInfo* record = RecordOfFileID(fileID);
  return record ? record->faceIndices[fileID & 3] : 0;
}

}  // namespace ZQ
