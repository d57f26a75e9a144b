// The font families of the fonts folder and the file ids of fonts, against
// the project font folder (Tests/Support/FontFixtures) written afresh into a
// temporary folder that the machine names as its fonts folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FontFixtures.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/FontRenderer/FontNames.h"
#include "TestApplication.h"
#include "ThrownMessage.h"
#include "Utilities/Graphics/Font.h"
#include "kr_win32.h"
#include "shlobj.h"

namespace {

using KrTest::TestApplication;
using ZQ::LFont;
using ZQ::LFontFileInfo;
using ZQ::RCPtr;
using ZQ::WString;

// The returned string is a copy, so it outlives the temporary narrow string it is made from.
std::string Narrow(const WString& s) { return s.ToNarrow().GetString(); }

// The folder is written once for the suite, but every test scans it again. GetFileID() fills empty
// slots in the records, so records carried over from an earlier test would change what Families()
// reports.
class FontFileInfoTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The folder writer returns the names of the files that a scan
  // has to refuse, and EveryBrokenFileIsSkippedAlone goes through them.
  static void SetUpTestSuite() {
    temporary = new KrTest::TemporaryFolder();
    folder = temporary->Path() + "/Fonts";
    broken = KrTest::WriteFontFolder(folder);
  }
  static void TearDownTestSuite() {
    delete temporary;
    temporary = nullptr;
  }

  // The folder must be named before the scan, which asks the machine for it. A failed assertion
  // here keeps the test body from running.
  void SetUp() override {
    KrWin32::SetFontsFolder(folder);
    KrWin32::SetIconTitleFont({});
    ASSERT_EQ(LFontFileInfo::ScanSystemFonts(), ZQ::ZQ_S_OK);
  }
  // The records, the fonts folder and the icon title font are shared by the whole process, so they
  // are put back for whichever test runs next.
  void TearDown() override {
    LFontFileInfo::Reset();
    KrWin32::SetFontsFolder("");
    KrWin32::SetIconTitleFont({});
  }

  // A file of the folder as the scan names it.
  static std::string PathOf(const std::string& name) { return KrWin32::PlatformPath(folder) + "\\" + name; }
  // The file names in the slots of each family, "" for an empty slot.
  static std::map<std::string, std::vector<std::string>> Families() {
    // Slots are appended by family name, so two records of one family would give a list longer
    // than kSlots and fail the comparison instead of hiding each other.
    std::map<std::string, std::vector<std::string>> out;
    LFontFileInfo::RecordList& records = LFontFileInfo::GetRecords();
    for (int32_t i = 0; i < records.GetCount(); ++i) {
      const LFontFileInfo& r = **records.GetAtPtr(i);
      // A record's index has to equal its position in the list, since a file id finds its record
      // by that number.
      EXPECT_EQ(r.GetIndex(), i);
      std::vector<std::string>& slots = out[Narrow(r.GetFamilyName())];
      for (int32_t s = 0; s < LFontFileInfo::kSlots; ++s) {
        // A path ending in "\DejaVuSans.ttf" with face 0 becomes "DejaVuSans.ttf#0". An empty path
        // has no backslash, so the cut position is not used for it.
        const std::string path = Narrow(r.GetPath(s));
        const size_t cut = path.rfind('\\');
        slots.push_back(path.empty() ? "" : path.substr(cut + 1) + "#" + std::to_string(r.GetFaceIndex(s)));
      }
    }
    return out;
  }

  static KrTest::TemporaryFolder* temporary;
  static std::string folder;
  static std::vector<std::string> broken;
  // Built with the fixture object, so the application exists before SetUp() scans, and it is
  // released after TearDown().
  RCPtr<TestApplication> app{new TestApplication()};
};

KrTest::TemporaryFolder* FontFileInfoTest::temporary = nullptr;
std::string FontFileInfoTest::folder;
std::vector<std::string> FontFileInfoTest::broken;

TEST_F(FontFileInfoTest, TheScanFilesEachFamilyInTheSlotsItsSubfamiliesName) {
  using Slots = std::vector<std::string>;
  // The slots stand in the order regular, bold, italic, bold italic, which is the style's low two
  // bits: 1 for bold and 2 for italic. The whole map is compared, so a family too many fails as
  // well.
  const std::map<std::string, Slots> expected = {
      {"Liberation Sans",
       {"LiberationSans-Regular.ttf#0", "LiberationSans-Bold.ttf#0", "LiberationSans-Italic.ttf#0",
        "LiberationSans-BoldItalic.ttf#0"}},
      {"DejaVu Sans", {"DejaVuSans.ttf#0", "", "", ""}},
      {"Fixture Duo", {"", "FixtureDuo-Bold.ttf#0", "FixtureDuo-Italic.ttf#0", ""}},
      // "BOLD" is bold; "Bold Oblique" is none of the three names: regular.
      {"Fixture Case", {"FixtureCase-BoldOblique.ttf#0", "FixtureCase-Bold.ttf#0", "", ""}},
      // Registered twice: the Macintosh pair, then the Windows one.
      {"Fixture Twice", {"", "FixtureMacFirst.ttf#0", "FixtureMacFirst.ttf#0", ""}},
      // The valid beginning of a Macintosh name.
      {"Fixture Odd", {"FixtureOddUtf8.ttf#0", "", "", ""}},
      // A collection: each font under the collection's path, with its face.
      {"Fixture Alpha", {"FixturePair.ttc#0", "FixturePair.ttc#1", "", ""}},
      {"Fixture Beta", {"FixturePair.ttc#2", "", "", ""}},
  };
  EXPECT_EQ(Families(), expected);
  // The collection is listed after every plain file.
  LFontFileInfo::RecordList& records = LFontFileInfo::GetRecords();
  EXPECT_EQ(Narrow((*records.GetAtPtr(records.GetCount() - 1))->GetFamilyName()), "Fixture Beta");
}

TEST_F(FontFileInfoTest, EveryBrokenFileIsSkippedAlone) {
  // The loop below would pass without checking a thing if the list were empty, so a minimum is
  // demanded first.
  ASSERT_GE(broken.size(), 12u);
  for (const std::string& name : broken) {
    SCOPED_TRACE(name);
    // With the records emptied before each file, a count above 0 can only come from the file just
    // scanned.
    LFontFileInfo::Reset();
    EXPECT_FALSE(LFontFileInfo::ScanFile(WString(PathOf(name).c_str())));
    EXPECT_EQ(LFontFileInfo::GetRecords().GetCount(), 0);
  }
  EXPECT_FALSE(LFontFileInfo::ScanFile(WString(PathOf("Missing.ttf").c_str())));
  EXPECT_EQ(LFontFileInfo::GetRecords().GetCount(), 0);
}

struct Request {
  const char* what;
  const char16_t* face;
  // The low two bits choose the slot; higher bits, such as 4 for underline, have no part in it.
  int32_t style;
  std::string file;  // name#face of the slot the id names
};

TEST_F(FontFileInfoTest, FontsGetTheFileOfTheirFamilyAndStyleOrTheNearestOne) {
  // When the wanted slot is empty another style of the same family is taken before the default
  // face. Fixture Duo asked for 3 has both bold and italic to offer and gives bold. The face is
  // compared with its case here, so "dejavu sans" falls back to the default face and not to DejaVu
  // Sans.
  const std::vector<Request> rows = {
      {"all four styles installed", u"Liberation Sans", 2, "LiberationSans-Italic.ttf#0"},
      {"style 5 is bold (underline is drawn)", u"Liberation Sans", 5, "LiberationSans-Bold.ttf#0"},
      {"regular only, asked for bold", u"DejaVu Sans", 1, "DejaVuSans.ttf#0"},
      {"bold and italic only, asked for regular", u"Fixture Duo", 0, "FixtureDuo-Bold.ttf#0"},
      {"bold and italic only, asked for bold italic", u"Fixture Duo", 3, "FixtureDuo-Bold.ttf#0"},
      {"italic, then bold italic, then regular", u"Fixture Case", 2, "FixtureCase-BoldOblique.ttf#0"},
      {"a collection's second family opens its own face", u"Fixture Beta", 0, "FixturePair.ttc#2"},
      {"a collection's bold face", u"Fixture Alpha", 3, "FixturePair.ttc#1"},
      {"a face differing only in case: the default face", u"dejavu sans", 1, "LiberationSans-Bold.ttf#0"},
      {"an unknown face: the default face", u"Nowhere Sans", 0, "LiberationSans-Regular.ttf#0"},
  };
  float size = 9.0f;
  for (const Request& row : rows) {
    SCOPED_TRACE(row.what);
    // A size of its own: fonts are shared ignoring the face's case, and a
    // font keeps the id it got first.
    RCPtr<LFont> font = LFont::GetFont(WString(row.face), size++, row.style);
    // An id is four times the record's index plus the slot: id 9 would be slot 1 of record 2.
    const int32_t id = LFontFileInfo::GetFileID(font);
    // The id keeps the requested style even when the file is of another one. DejaVu Sans asked for
    // bold gets an id with slot 1, though the file behind it is the regular one.
    EXPECT_EQ(id & 3, row.style & 3);
    const std::string path = Narrow(LFontFileInfo::GetPathForFileID(id));
    const std::string expected = row.file.substr(0, row.file.find('#'));
    EXPECT_EQ(path, PathOf(expected));
    // The expected text "FixturePair.ttc#2" is split at the "#" into the file name and face 2, as
    // a collection's path alone does not tell its fonts apart.
    EXPECT_EQ(LFontFileInfo::GetFaceIndexForFileID(id), std::stoi(row.file.substr(row.file.find('#') + 1)));
    // The id names a slot of its own family's record (or the default's),
    // now filled.
    const LFontFileInfo& record = **LFontFileInfo::GetRecords().GetAtPtr(id / 4);
    EXPECT_EQ(Narrow(record.GetPath(id & 3)), path);
  }
  // The regular-only family keeps the regular file in its bold slot.
  EXPECT_EQ(Families()["DejaVu Sans"],
            (std::vector<std::string>{"DejaVuSans.ttf#0", "DejaVuSans.ttf#0", "", ""}));
}

TEST_F(FontFileInfoTest, FileIdsAreMemoisedPerFontAndStableAcrossScans) {
  RCPtr<LFont> font = LFont::GetFont(WString(u"Fixture Beta"), 12.0f, 0);
  // Taken before the first lookup, so that the reference held by the font map shows up as exactly
  // one more.
  const int32_t refs = font->GetRefCount();
  const int32_t id = LFontFileInfo::GetFileID(font);
  EXPECT_EQ(font->GetRefCount(), refs + 1);  // the map holds it
  EXPECT_EQ(LFontFileInfo::GetFileID(font), id);
  EXPECT_EQ(LFontFileInfo::GetFontMap().GetCount(), 1);

  // A new scan drops the map and with it the reference to the font. The id is then worked out
  // anew, and comes out the same because the folder has not changed.
  ASSERT_EQ(LFontFileInfo::ScanSystemFonts(), ZQ::ZQ_S_OK);
  EXPECT_EQ(LFontFileInfo::GetFontMap().GetCount(), 0);
  EXPECT_EQ(font->GetRefCount(), refs);
  EXPECT_EQ(LFontFileInfo::GetFileID(font), id);
}

TEST_F(FontFileInfoTest, NeitherTheFaceNorTheDefaultFaceThrows) {
  KrWin32::IconTitleFont missing;
  // The default face must be missing too, otherwise the unknown face would simply resolve to it.
  missing.face = "Missing Face";
  KrWin32::SetIconTitleFont(missing);
  RCPtr<LFont> font = LFont::GetFont(WString(u"Nowhere Sans"), 9.0f, 0);
  EXPECT_EQ(ZQTest::ThrownMessage<std::runtime_error>([&] { LFontFileInfo::GetFileID(font); }),
            "Runtime Error : ZQ::LFontFileInfo::GetFileID : Renderer\\FontRenderer\\FontFileInfo : Line 464");
  // A failed lookup leaves no entry behind, neither a wrong id nor a held reference.
  EXPECT_EQ(LFontFileInfo::GetFontMap().GetCount(), 0);
  // Installed faces still resolve.
  EXPECT_EQ(Narrow(LFontFileInfo::GetPathForFileID(
                LFontFileInfo::GetFileID(LFont::GetFont(WString(u"DejaVu Sans"), 9.0f, 0)))),
            PathOf("DejaVuSans.ttf"));
}

TEST_F(FontFileInfoTest, WithoutAFontsFolderNothingIsInstalled) {
  KrWin32::SetFontsFolder("");
  WCHAR path[MAX_PATH] = {u'x'};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_DEFAULT, path), E_FAIL);
  // SetUp() has already filled the records from the real folder, so the count of 0 below shows
  // that a failed scan empties them too.
  EXPECT_EQ(LFontFileInfo::ScanSystemFonts(), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(LFontFileInfo::GetRecords().GetCount(), 0);
  RCPtr<LFont> font = LFont::GetFont(WString(u"Liberation Sans"), 9.0f, 0);
  ZQTest::ThrownMessage<std::runtime_error>([&] { LFontFileInfo::GetFileID(font); });
  // With no records, 0 and 3 name slots of a first record that is not there, and 1 << 30 points to
  // record 1 << 28. Each gives an empty path, as does the negative id.
  for (int32_t id : {-1, 0, 3, 1 << 30}) EXPECT_TRUE(LFontFileInfo::GetPathForFileID(id).IsEmpty());
}

TEST_F(FontFileInfoTest, TheDefaultFontIsTheMachinesIconTitleFont) {
  WString face;
  double points = 0;
  // Begins at a value that is not a result, so the 0 checked below must have been written by the
  // call.
  int32_t style = -1;
  ASSERT_EQ(app->GetDefaultFont(face, points, style), ZQ::ZQ_S_OK);
  EXPECT_EQ(face, WString(u"Liberation Sans"));
  EXPECT_EQ(points, 9.0);
  EXPECT_EQ(style, 0);

  KrWin32::IconTitleFont heavy;
  heavy.face = "DejaVu Sans";
  // A height of 16 gives 12 points: 16 x 72 / 96.
  heavy.height = 16;
  heavy.weight = FW_BOLD;
  heavy.italic = heavy.underline = heavy.strikeOut = true;
  KrWin32::SetIconTitleFont(heavy);
  ASSERT_EQ(app->GetDefaultFont(face, points, style), ZQ::ZQ_S_OK);
  EXPECT_EQ(face, WString(u"DejaVu Sans"));
  EXPECT_EQ(points, 12.0);
  // All four style bits together: 1 bold, 2 italic, 4 underline and 8 strikeout.
  EXPECT_EQ(style, 15);

  // One below FW_BOLD, which is 700, and so no longer bold: the weight is compared with a
  // threshold.
  heavy.weight = 699;
  heavy.italic = heavy.underline = heavy.strikeOut = false;
  heavy.fail = false;
  KrWin32::SetIconTitleFont(heavy);
  ASSERT_EQ(app->GetDefaultFont(face, points, style), ZQ::ZQ_S_OK);
  EXPECT_EQ(style, 0);

  // The face and the size still hold the values of the call before, so this shows that a failure
  // clears the results and does not just leave them alone.
  heavy.fail = true;
  KrWin32::SetIconTitleFont(heavy);
  EXPECT_EQ(app->GetDefaultFont(face, points, style), ZQ::ZQ_E_FAIL);
  EXPECT_TRUE(face.IsEmpty());
  EXPECT_EQ(points, 0);
  EXPECT_EQ(style, 0);
}

TEST(FontNames, CountsAndOffsetsAreCheckedAgainstTheLength) {
  // Nothing is read beyond the bytes (AddressSanitizer watches).
  KrTest::Bytes names = KrTest::NameTable(KrTest::FamilyAndStyle("Short", "Regular"));
  // Receives the place of the naming table in the file, which lets the loop below stop exactly at
  // the table's last byte.
  uint32_t nameAt = 0;
  KrTest::Bytes file = KrTest::PlainFont({{"name", names}}, &nameAt);
  std::vector<ZQ::FontNamePair> pairs;
  ZQ::MemoryFontBytes whole(file.data(), file.size());
  ASSERT_TRUE(ZQ::ReadFontNames(whole, pairs));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].family, u"Short");
  // The style comes back in lower case while the family keeps its spelling.
  EXPECT_EQ(pairs[0].style, u"regular");
  // Every cut inside the header, the directory or the naming table.
  for (size_t cut = 0; cut < nameAt + names.size(); ++cut) {
    // A copy of exactly the kept bytes, not the full buffer with a smaller length: a read past the
    // cut then leaves the allocation, where AddressSanitizer can see it.
    std::vector<uint8_t> shorter(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    ZQ::MemoryFontBytes bytes(shorter.data(), shorter.size());
    std::vector<ZQ::FontNamePair> none;
    EXPECT_FALSE(ZQ::ReadFontNames(bytes, none)) << "cut at " << cut;
    EXPECT_TRUE(none.empty());
  }
}

}  // namespace
