/*
 * Builds font files in memory from lists of tagged tables and writes them to disk, some well
 * formed and some deliberately damaged. Real fonts are split into tables by ReadTables, given a
 * new naming table through NameTable and WithNames, then joined again by PlainFont or Collection,
 * which both rely on AppendFont for the directory and padding. Damaged ones start from a tiny
 * valid font whose bytes are then cut or overwritten at computed positions, so they depend on the
 * exact layout AppendFont and NameTable produce. State passes only through arguments and return
 * values, and read or write failures surface as exceptions.
 */
#include "FontFixtures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Utilities/Text/Utf8.h"

namespace KrTest {

namespace {

// Big-endian, as font files require. Only the low 16 bits of v are kept, so larger counts or
// lengths lose their upper part silently.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
// Overwrites four bytes in place without growing b, so at + 3 must already lie inside it. Serves
// offsets known only later and fields spoiled on purpose.
void Set32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}
// Neither reader checks bounds; the caller must first prove that the bytes exist, as ReadTables
// does.
uint32_t Get16(const Bytes& b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }
uint32_t Get32(const Bytes& b, size_t at) { return (Get16(b, at) << 16) | Get16(b, at + 2); }

// The table directory of one font placed at base, its tables from dataAt
// on (each padded to 4 bytes); the directory and tables appended to out.
void AppendFont(Bytes& out, const std::vector<Table>& tables, uint32_t* nameOffset) {
  // The directory must be in ascending tag order, so a copy is sorted and callers may pass tables
  // in any order.
  std::vector<Table> sorted = tables;
  std::sort(sorted.begin(), sorted.end(), [](const Table& a, const Table& b) { return a.tag < b.tag; });
  // Offsets count from the start of out, not from this font, because a collection's table offsets
  // are relative to the whole file.
  const size_t base = out.size();
  const uint32_t n = static_cast<uint32_t>(sorted.size());
  // Finds the largest power of two not above n for the directory's search fields. With 10 tables
  // power is 8 and log 3, so 128, 3 and 32 are written.
  uint32_t power = 1, log = 0;
  while (power * 2 <= n) {
    power *= 2;
    ++log;
  }
  Put32(out, 0x00010000);
  Put16(out, n);
  Put16(out, power * 16);
  Put16(out, log);
  Put16(out, n * 16 - power * 16);
  size_t data = base + 12 + 16 * n;
  data = (data + 3) & ~size_t{3};
  std::vector<size_t> offsets;
  // Positions are settled before any directory entry is written, since the directory precedes the
  // data. A 66-byte table advances data by 68, while its entry still records 66.
  for (const Table& t : sorted) {
    offsets.push_back(data);
    data += (t.data.size() + 3) & ~size_t{3};
  }
  for (uint32_t i = 0; i < n; ++i) {
    for (int c = 0; c < 4; ++c) out.push_back(static_cast<uint8_t>(sorted[i].tag[c]));
    Put32(out, 0);  // checksum: not read
    Put32(out, static_cast<uint32_t>(offsets[i]));
    Put32(out, static_cast<uint32_t>(sorted[i].data.size()));
    // Left untouched when the font has no naming table, so the caller should initialise it.
    if (sorted[i].tag == "name" && nameOffset) *nameOffset = static_cast<uint32_t>(offsets[i]);
  }
  // The resize fills the padding before each table with zeros. It never cuts, because every offset
  // is at or beyond the current end.
  for (uint32_t i = 0; i < n; ++i) {
    out.resize(offsets[i], 0);
    out.insert(out.end(), sorted[i].data.begin(), sorted[i].data.end());
  }
  // Padding after the last table as well keeps the total a multiple of four.
  out.resize((out.size() + 3) & ~size_t{3}, 0);
}

std::vector<Table> Source(const std::string& path) {
  std::vector<Table> tables = ReadTables(ReadBytes(path));
  if (tables.empty()) throw std::runtime_error("not a font file: " + path);
  return tables;
}

Bytes Cut(Bytes b, size_t length) {
  b.resize(std::min(length, b.size()));
  return b;
}

}  // namespace

std::vector<Table> ReadTables(const Bytes& file) {
  std::vector<Table> tables;
  if (file.size() < 12) return tables;
  const uint32_t n = Get16(file, 4);
  if (12 + 16ull * n > file.size()) return tables;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t r = 12 + 16 * i;
    const uint32_t offset = Get32(file, r + 8), length = Get32(file, r + 12);
    // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and pass.
    // One table out of range discards those already read too.
    if (uint64_t{offset} + length > file.size()) return {};
    tables.push_back({std::string(file.begin() + r, file.begin() + r + 4),
                      Bytes(file.begin() + offset, file.begin() + offset + length)});
  }
  return tables;
}

Bytes NameTable(const std::vector<NameRecord>& records) {
  Bytes storage;
  Bytes out;
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(records.size()));
  // Where the strings begin, counted from the table's start: 30 for two records.
  Put16(out, static_cast<uint32_t>(6 + 12 * records.size()));
  for (const NameRecord& r : records) {
    Bytes text;
    // Other platforms take the bytes unconverted, which lets a fixture carry invalid UTF-8.
    if (r.platform == 3) {
      for (char16_t u : ZQ::Text::Utf8ToUtf16String(r.text.data(), r.text.size())) Put16(text, u);
    } else {
      text.assign(r.text.begin(), r.text.end());
    }
    Put16(out, r.platform);
    Put16(out, r.encoding);
    Put16(out, r.language);
    Put16(out, r.nameId);
    // Length in bytes, not characters: "Bold" gives 8 for platform 3 and 4 otherwise. The string's
    // offset is the storage size before its own text is appended.
    Put16(out, static_cast<uint32_t>(text.size()));
    Put16(out, static_cast<uint32_t>(storage.size()));
    storage.insert(storage.end(), text.begin(), text.end());
  }
  out.insert(out.end(), storage.begin(), storage.end());
  return out;
}

std::vector<NameRecord> FamilyAndStyle(const std::string& family, const std::string& style) {
  return {{3, 1, 0x409, 1, family}, {3, 1, 0x409, 2, style}};
}

// Takes the tables by value, so one loaded font can serve as the base of several fixtures.
std::vector<Table> WithNames(std::vector<Table> tables, const Bytes& nameTable) {
  tables.erase(std::remove_if(tables.begin(), tables.end(), [](const Table& t) { return t.tag == "name"; }),
               tables.end());
  tables.push_back({"name", nameTable});
  return tables;
}

Bytes PlainFont(const std::vector<Table>& tables, uint32_t* nameOffset) {
  Bytes out;
  AppendFont(out, tables, nameOffset);
  return out;
}

Bytes Collection(const std::vector<std::vector<Table>>& fonts) {
  Bytes out = {'t', 't', 'c', 'f'};
  Put32(out, 0x00010000);
  Put32(out, static_cast<uint32_t>(fonts.size()));
  const size_t offsets = out.size();
  // Reserves the offset list, filled in as each font's position becomes known. With two fonts the
  // first starts at 20.
  out.resize(out.size() + 4 * fonts.size(), 0);
  for (size_t i = 0; i < fonts.size(); ++i) {
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    // Must come before AppendFont, while the size of out is still the place where this font's
    // directory will start.
    Set32(out, offsets + 4 * i, static_cast<uint32_t>(out.size()));
    AppendFont(out, fonts[i], nullptr);
  }
  return out;
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string LiberationSansFile(const std::string& style) {
  return std::string(KR_LIBERATION_DIR) + "/LiberationSans-" + style + ".ttf";
}

std::string DejaVuSansFile() { return std::string(KR_DEJAVU_DIR) + "/DejaVuSans.ttf"; }

std::vector<std::string> WriteFontFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  auto at = [&](const std::string& name) { return folder + "/" + name; };
  for (const char* style : {"Regular", "Bold", "Italic", "BoldItalic"})
    fs::copy_file(LiberationSansFile(style), at(std::string("LiberationSans-") + style + ".ttf"),
                  fs::copy_options::overwrite_existing);
  fs::copy_file(DejaVuSansFile(), at("DejaVuSans.ttf"), fs::copy_options::overwrite_existing);

  // Only the naming tables differ from these bases, so a fixture's outlines follow its base, not
  // its name: "Bold Oblique" has the upright bold shapes.
  const std::vector<Table> regular = Source(LiberationSansFile("Regular"));
  const std::vector<Table> bold = Source(LiberationSansFile("Bold"));
  const std::vector<Table> italic = Source(LiberationSansFile("Italic"));
  auto named = [](const std::vector<Table>& base, const std::string& family, const std::string& style) {
    return WithNames(base, NameTable(FamilyAndStyle(family, style)));
  };

  WriteBytes(at("FixtureDuo-Bold.ttf"), PlainFont(named(bold, "Fixture Duo", "Bold")));
  WriteBytes(at("FixtureDuo-Italic.ttf"), PlainFont(named(italic, "Fixture Duo", "Italic")));
  WriteBytes(at("FixtureCase-Bold.ttf"), PlainFont(named(bold, "Fixture Case", "BOLD")));
  WriteBytes(at("FixtureCase-BoldOblique.ttf"), PlainFont(named(bold, "Fixture Case", "Bold Oblique")));
  WriteBytes(at("FixtureMacFirst.ttf"),
             PlainFont(WithNames(regular, NameTable({
                                              {1, 0, 1, 1, "Fixture Ignored"},  // Macintosh, not English
                                              {1, 0, 0, 4, "Fixture Ignored"},  // full name
                                              {1, 0, 0, 1, "Fixture Twice"},
                                              {1, 0, 0, 2, "Bold"},
                                              {3, 1, 0x407, 1, "Fixture Ignored"},  // German
                                              {3, 1, 0x409, 1, ""},                 // empty: skipped
                                              {3, 1, 0x409, 1, "Fixture Twice"},
                                              {3, 1, 0x409, 2, "Italic"},
                                          }))));
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. Platform 1 carries
  // both through unchanged.
  WriteBytes(at("FixtureOddUtf8.ttf"),
             PlainFont(WithNames(
                 regular, NameTable({{1, 0, 0, 1, "Fixture Odd\xC3\x28 Tail"}, {1, 0, 0, 2, "Regular"}}))));
  WriteBytes(at("FixturePair.ttc"),
             Collection({named(regular, "Fixture Alpha", "Regular"), named(bold, "Fixture Alpha", "Bold"),
                         named(regular, "Fixture Beta", "Regular")}));

  return WriteBrokenFiles(folder);
}

std::vector<std::string> WriteBrokenFiles(const std::string& folder) {
  std::filesystem::create_directories(folder);
  auto at = [&](const std::string& name) { return folder + "/" + name; };
  // Broken files. A small font of only a naming table keeps the cuts exact:
  // directory at 12, one record, the naming table at 28.
  std::vector<std::string> broken;
  auto write = [&](const std::string& name, const Bytes& bytes) {
    WriteBytes(at(name), bytes);
    broken.push_back(name);
  };
  const Bytes names = NameTable(FamilyAndStyle("Broken Font", "Regular"));
  uint32_t nameAt = 0;
  const Bytes small = PlainFont({{"name", names}}, &nameAt);
  // Here nameAt is 28, so the strings start at 58, after the six-byte header and two records.
  const size_t storageAt = nameAt + 6 + 12 * 2;
  write("Broken-Empty.ttf", {});
  write("Broken-Header.ttf", Cut(small, 6));
  // Ends ten bytes into the only directory entry, inside its offset field.
  write("Broken-Directory.ttf", Cut(small, 12 + 10));
  // Leaves just the first byte of the record count.
  write("Broken-NameHeader.ttf", Cut(small, nameAt + 3));
  // The first record is whole, the second stops after five bytes.
  write("Broken-NameRecords.ttf", Cut(small, nameAt + 6 + 12 + 5));
  // Five bytes of strings remain, ending halfway through the third UTF-16 unit of the family.
  write("Broken-Strings.ttf", Cut(small, storageAt + 5));
  {
    Bytes b = small;
    // An entry holds tag, checksum, offset and length, so the offset sits eight bytes in.
    Set32(b, 12 + 8, 0x7FFFFFF0);  // the naming table far past the end
    write("Broken-NameOffset.ttf", b);
  }
  {
    Bytes b = small;
    b[nameAt + 4] = 0xFF;  // string storage past the end
    b[nameAt + 5] = 0xF0;
    write("Broken-StorageOffset.ttf", b);
  }
  {
    Bytes b = small;
    b[nameAt + 2] = 0xFF;  // 65535 name records
    b[nameAt + 3] = 0xFF;
    write("Broken-HugeNames.ttf", b);
  }
  {
    Bytes b = small;
    b[4] = 0xFF;  // 65535 tables
    b[5] = 0xFF;
    write("Broken-HugeTables.ttf", b);
  }
  const Bytes pair =
      Collection({{{"name", names}}, {{"name", NameTable(FamilyAndStyle("Broken Two", "Bold"))}}});
  {
    Bytes b = pair;
    Set32(b, 8, 0x7FFFFFFF);  // a huge number of fonts
    write("Broken-HugeFonts.ttc", b);
  }
  {
    Bytes b = pair;
    // The offset list starts at 12, so this is its second entry; the first font stays reachable.
    Set32(b, 16, 0xFFFFFF00);  // the second font past the end
    write("Broken-FontOffset.ttc", b);
  }
  // The header still claims two fonts, but only half of the first offset is left.
  write("Broken-Offsets.ttc", Cut(pair, 14));
  // Removes two bytes of padding and the last four of the strings, so the second font's "Bold"
  // loses two characters while the first font stays whole.
  write("Broken-SecondFont.ttc", Cut(pair, pair.size() - 6));
  return broken;
}

void WriteSeedFiles(const std::string& folder) {
  std::filesystem::create_directories(folder);
  auto at = [&](const std::string& name) { return folder + "/" + name; };
  WriteBrokenFiles(folder);
  WriteBytes(at("names.ttf"), PlainFont({{"name", NameTable(FamilyAndStyle("Seed Sans", "Bold Italic"))}}));
  // "OS/2" sorts before "name", so the naming table is the second directory entry here.
  WriteBytes(at("mac-first.ttf"), PlainFont({{"name", NameTable({{1, 0, 0, 1, "Seed Mac"},
                                                                 {1, 0, 0, 2, "Bold"},
                                                                 {3, 1, 0x409, 1, "Seed Mac"},
                                                                 {3, 1, 0x409, 2, "Italic"}})},
                                             {"OS/2", Bytes(16, 0)}}));
  WriteBytes(at("pair.ttc"), Collection({{{"name", NameTable(FamilyAndStyle("Seed A", "Regular"))}},
                                         {{"name", NameTable(FamilyAndStyle("Seed B", "Bold"))}}}));
}

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kr-fonts-XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the folder, hence the writable buffer.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor; what could
  // not be removed simply stays.
  std::filesystem::remove_all(path, ignored);
}

}  // namespace KrTest
