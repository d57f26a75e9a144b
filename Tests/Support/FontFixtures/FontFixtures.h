// Font files for the tests, built from the installed Liberation Sans and
// DejaVu Sans files: their tables copied, their naming tables replaced by
// ones written here, so that a test knows every family and subfamily a
// folder holds, and files cut short or pointing past their end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KrTest {

using Bytes = std::vector<uint8_t>;

struct NameRecord {
  uint16_t platform = 3;  // 1 Macintosh (bytes as given), 3 Windows (UTF-8 given, written UTF-16BE)
  uint16_t encoding = 1;
  uint16_t language = 0x409;
  uint16_t nameId = 1;
  std::string text;
};

struct Table {
  std::string tag;  // four characters
  Bytes data;
};

// The tables of a plain font file; empty when it is not one.
std::vector<Table> ReadTables(const Bytes& file);
// A naming table (format 0) of the records in the order given.
Bytes NameTable(const std::vector<NameRecord>& records);
// Windows US-English family and subfamily records.
std::vector<NameRecord> FamilyAndStyle(const std::string& family, const std::string& style);
// The tables with the naming table replaced (or added).
std::vector<Table> WithNames(std::vector<Table> tables, const Bytes& nameTable);
// A plain font file; nameOffset receives where its naming table starts.
Bytes PlainFont(const std::vector<Table>& tables, uint32_t* nameOffset = nullptr);
// A collection (version 1) of the fonts.
Bytes Collection(const std::vector<std::vector<Table>>& fonts);

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);

// The installed files the fixtures start from (found at configure time).
std::string LiberationSansFile(const std::string& style);  // "Regular", "Bold", "Italic", "BoldItalic"
std::string DejaVuSansFile();

// Fills folder (made when missing) with the project font folder:
//   LiberationSans-{Regular,Bold,Italic,BoldItalic}.ttf  "Liberation Sans", four styles
//   DejaVuSans.ttf                          "DejaVu Sans", regular only
//   FixtureDuo-Bold.ttf, FixtureDuo-Italic.ttf   "Fixture Duo", bold and italic only
//   FixtureCase-Bold.ttf ("BOLD"), FixtureCase-BoldOblique.ttf ("Bold Oblique")
//   FixtureMacFirst.ttf   Macintosh "Fixture Twice"/"Bold" before Windows
//                         "Fixture Twice"/"Italic", among records to ignore
//   FixtureOddUtf8.ttf    Macintosh family "Fixture Odd" followed by an
//                         invalid UTF-8 sequence and more text
//   FixturePair.ttc       "Fixture Alpha" regular, "Fixture Alpha" bold,
//                         "Fixture Beta" regular
//   Broken*.ttf, Broken*.ttc  families "Broken ...", each cut short inside
//                         one structure, pointing past its end or claiming
//                         huge counts
// Returns the broken files' names.
std::vector<std::string> WriteFontFolder(const std::string& folder);
// Only the broken files (built from a font of a naming table alone);
// their names.
std::vector<std::string> WriteBrokenFiles(const std::string& folder);
// Small files for the parser's fuzzer: fonts of a naming table alone (one
// font, a Macintosh-first table, a collection) and the broken files.
void WriteSeedFiles(const std::string& folder);

// A fresh folder below the system's temporary folder, removed with its
// files when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::string& Path() const { return path; }

 private:
  std::string path;
};

}  // namespace KrTest
