/*
 * Extracts family and subfamily names from the bytes of a TrueType file or collection.
 * ReadFontNames tells the two apart by the first four bytes and runs ReadFont once per font, which
 * finds the naming table in the directory and walks its records, decoding the accepted strings.
 * Reads go through IFontBytes, whose bounds check turns a bad offset into a failure that passes
 * straight up. Pairs gather in a local list and reach the caller only after the whole file has
 * parsed.
 */
#include "Renderer/FontRenderer/FontNames.h"

#include <cstring>

#include "Utilities/Text/Utf8.h"
#include "Utilities/Text/WideText.h"

namespace ZQ {

bool MemoryFontBytes::ReadAt(uint64_t offset, void* out, uint32_t count) {
  if (offset > length || count > length - offset) return false;
  // The test keeps memcpy from being called with a null pointer when an empty block is read.
  if (count) std::memcpy(out, data + offset, count);
  return true;
}

namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t U32(const uint8_t* p) {
  // The bytes are widened before shifting, since a top byte of 0x80 or more shifted by 24 would
  // overflow a signed int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The tag as text up to its first 0 byte, lower-cased.
bool IsNameTag(const uint8_t* tag) {
  static const char kName[4] = {'n', 'a', 'm', 'e'};
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>(tag[i]);
    if (c == 0) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

bool ReadString(IFontBytes& bytes, uint64_t at, uint16_t platform, uint16_t length, std::u16string& out) {
  std::vector<uint8_t> raw(length);
  if (!bytes.ReadAt(at, raw.data(), length)) return false;
  out.clear();
  if (platform == 1) {
    // The valid beginning of the text.
    out = Text::Utf8ToUtf16String(reinterpret_cast<const char*>(raw.data()), length);
  } else {
    // Units are big-endian byte pairs. An odd last byte is dropped: a length of 5 gives two units,
    // from i = 0 and i = 2.
    for (uint32_t i = 0; i + 1 < length; i += 2) out.push_back(static_cast<char16_t>(U16(raw.data() + i)));
  }
  // A name ends at its first 0 unit, as the framework's strings do.
  const size_t end = out.find(u'\0');
  if (end != std::u16string::npos) out.resize(end);
  return true;
}

// One font's table directory at offset; its naming table's pairs.
bool ReadFont(IFontBytes& bytes, uint64_t offset, int32_t faceIndex, std::vector<FontNamePair>& out) {
  uint8_t header[12];
  if (!bytes.ReadAt(offset, header, sizeof header)) return false;
  const uint32_t tables = U16(header + 4);
  if (tables > FontNameLimits::kMaxTables) return false;
  uint64_t nameOffset = 0;
  bool found = false;
  for (uint32_t i = 0; i < tables && !found; ++i) {
    uint8_t record[16];
    // Directory entries are 16 bytes each and follow the 12-byte header. The 64-bit factor keeps
    // the sum from wrapping for a font placed at a high offset.
    if (!bytes.ReadAt(offset + 12 + 16ull * i, record, sizeof record)) return false;
    if (record[0] == 0) break;  // an empty tag ends the directory
    if (IsNameTag(record)) {
      found = true;
      // This offset counts from the start of the file, not of the font, so the collection's font
      // offset is not added to it.
      nameOffset = U32(record + 8);
    }
  }
  if (!found) return true;  // no naming table: nothing to register

  uint8_t nameHeader[6];
  if (!bytes.ReadAt(nameOffset, nameHeader, sizeof nameHeader)) return false;
  const uint32_t count = U16(nameHeader + 2);
  // The strings' storage area is given relative to the naming table, and each record's string
  // offset is relative to that area.
  const uint64_t storage = nameOffset + U16(nameHeader + 4);
  if (count > FontNameLimits::kMaxNameRecords) return false;
  std::u16string family;
  std::u16string style;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t record[12];
    if (!bytes.ReadAt(nameOffset + 6 + 12ull * i, record, sizeof record)) return false;
    const uint16_t platform = U16(record);
    const uint16_t language = U16(record + 4);
    const uint16_t nameId = U16(record + 6);
    const uint16_t length = U16(record + 8);
    const uint16_t stringOffset = U16(record + 10);
    if (!((platform == 1 && language == 0) || (platform == 3 && language == 0x409))) continue;
    if (nameId != 1 && nameId != 2) continue;
    std::u16string text;
    if (!ReadString(bytes, storage + stringOffset, platform, length, text)) return false;
    if (text.empty()) continue;
    // The first name of each kind is kept until its partner turns up. Records family A, family B,
    // subfamily "bold" give the pair A/bold, and B is ignored.
    if (nameId == 1 && family.empty()) family = text;
    if (nameId == 2 && style.empty()) {
      for (char16_t& c : text) c = Text::ToLower(c);
      style = text;
    }
    // Both names are cleared once paired, so a font with Macintosh and Windows names can yield two
    // pairs. A name still without a partner at the end is dropped.
    if (!family.empty() && !style.empty()) {
      out.push_back({faceIndex, family, style});
      family.clear();
      style.clear();
    }
  }
  return true;
}

}  // namespace

bool ReadFontNames(IFontBytes& bytes, std::vector<FontNamePair>& out) {
  std::vector<FontNamePair> found;
  uint8_t header[12];
  if (!bytes.ReadAt(0, header, sizeof header)) return false;
  if (std::memcmp(header, "ttcf", 4) != 0) {
    if (!ReadFont(bytes, 0, 0, found)) return false;
  } else {
    const uint32_t fonts = U32(header + 8);
    // The cap has to be tested before the read: the offsets buffer holds 4 x 64 = 256 bytes, and 4
    // * fonts could otherwise exceed it or wrap.
    if (fonts > FontNameLimits::kMaxFonts) return false;
    // The offsets (and, in version 2, the signature fields after them,
    // which are not used) follow the header.
    uint8_t offsets[4 * FontNameLimits::kMaxFonts];
    if (!bytes.ReadAt(12, offsets, 4 * fonts)) return false;
    for (uint32_t i = 0; i < fonts; ++i)
      if (!ReadFont(bytes, U32(offsets + 4 * i), static_cast<int32_t>(i), found)) return false;
  }
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace ZQ
