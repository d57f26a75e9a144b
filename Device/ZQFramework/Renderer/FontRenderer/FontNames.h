// The naming part of a TrueType or TrueType-collection file: for each font
// of the file, the family (name id 1) and subfamily (name id 2) pairs of its
// naming table, read from the collection header, the table directory and
// the naming table alone. All integers are big-endian.
//
// The bytes come from an IFontBytes, read a few at a time. Every count and
// offset is checked against the length before use and the counts are
// capped (64 fonts, 256 tables, 4096 name records); a read that would reach
// past the end fails the file. A file either parses whole or gives nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZQ {

class IFontBytes {
 public:
  virtual ~IFontBytes() = default;
  virtual uint64_t GetLength() = 0;
  // Exactly count bytes at offset; false when they cannot all be read.
  virtual bool ReadAt(uint64_t offset, void* out, uint32_t count) = 0;
};

// Bytes in memory (not copied).
class MemoryFontBytes : public IFontBytes {
 public:
  MemoryFontBytes(const void* data, uint64_t length)
      : data(static_cast<const uint8_t*>(data)), length(length) {}
  uint64_t GetLength() override { return length; }
  bool ReadAt(uint64_t offset, void* out, uint32_t count) override;

 private:
  const uint8_t* data;
  uint64_t length;
};

// The names as UTF-16 (the parser needs nothing of the framework but its
// text conversions, so that it can be fuzzed alone).
struct FontNamePair {
  int32_t faceIndex = 0;  // the font's position in a collection, else 0
  std::u16string family;
  std::u16string style;  // lower-cased
};

struct FontNameLimits {
  static constexpr uint32_t kMaxFonts = 64;
  static constexpr uint32_t kMaxTables = 256;
  static constexpr uint32_t kMaxNameRecords = 4096;
};

// Appends the file's pairs in file order: a pair is complete as soon as a
// family and a subfamily are both pending, of the records that are
// Macintosh (platform 1, language 0, names as UTF-8, leniently: the valid
// beginning) or Windows US English (platform 3, language 0x409, UTF-16);
// empty names are skipped. A font without a naming table gives none. False,
// with out as it was, when the file is malformed.
bool ReadFontNames(IFontBytes& bytes, std::vector<FontNamePair>& out);

}  // namespace ZQ
