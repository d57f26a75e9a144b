// String tables: the language fallback over the application's and the
// framework's documents, read from files, and LStringTable itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "ControlBase/ControlFactory.h"
#include "ObjectBase/Exception.h"

namespace {

namespace fs = std::filesystem;
using ZQ::LControlFactory;
using ZQ::RCPtr;
using ZQ::WString;

// An application document in English only (as shipped) with one control
// table, and a framework document in English and German and in the two
// Chinese forms the fallback reaches.
const char kApp[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kelvra_StringTable_Definitions><Application Name=\"App\">"
    "<StringTable ID=\"|App\"><String ID=\"HELLO\"><Locale LCID=\"0x0009\">Hello</Locale></String>"
    "<String ID=\"TWICE\"><Locale LCID=\"9\">one</Locale><Locale LCID=\"0x0009\"> two</Locale></String>"
    "<String ID=\"SPACED\"><Locale LCID=\"9\">\n  kept  \n</Locale></String></StringTable>"
    "<StringTable ID=\"Framework\"><String ID=\"FROM_APP\"><Locale "
    "LCID=\"9\">app</Locale></String></StringTable>"
    "<StringTable ID=\"Framework.Panel|label\"><String ID=\"LABEL\"><Locale LCID=\"9\">A label</Locale>"
    "</String></StringTable></Application></Kelvra_StringTable_Definitions>";

const char kFramework[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kelvra_StringTable_Definitions><StringTable ID=\"Framework\">"
    "<String ID=\"UNDO\"><Locale LCID=\"0x0009\">Undo</Locale><Locale LCID=\"0x0007\">Rueckgaengig</Locale>"
    "<Locale LCID=\"0x7C04\">Undo-7C04</Locale><Locale LCID=\"0x0004\">Undo-0004</Locale>"
    "<Locale>no LCID</Locale></String></StringTable></Kelvra_StringTable_Definitions>";

// Application documents in one language only.
std::string AppIn(const char* lcid) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kelvra_StringTable_Definitions>"
             "<Application Name=\"App\"><StringTable ID=\"|App\"><String ID=\"HELLO\"><Locale LCID=\"") +
         lcid + "\">in " + lcid +
         "</Locale></String></StringTable></Application></Kelvra_StringTable_Definitions>";
}

class StringTables : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("kr-strings-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    Write("app.xml", kApp);
    Write("framework.xml", kFramework);
  }
  void TearDown() override { fs::remove_all(folder_); }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  WString Path(const std::string& name) const { return WString((folder_ / name).string().c_str()); }

  static std::string Text(const RCPtr<ZQ::LStringTable>& table, const char16_t* key) {
    WString text;
    if (!table || !table->GetString(key, text)) return "<none>";
    return text.ToNarrow().GetString();
  }

  fs::path folder_;
};

TEST_F(StringTables, LanguageFallsBackToWhatTheApplicationDocumentHas) {
  struct Row {
    int32_t given;
    const char* appLcid;  // the application document's one language
    int32_t ended;        // the language the texts end in
    const char* hello;    // the application's text
    const char* undo;     // the framework's text
  } rows[] = {
      {0x0407, "0x0009", 9, "Hello", "Undo"},  // no German in the application: 7, then English, for both
      {0x0409, "0x0009", 9, "Hello", "Undo"},
      {0x0407, "7", 7, "in 7", "Rueckgaengig"},
      {0x0C04, "0x7C04", 0x7C04, "in 0x7C04", "Undo-7C04"},  // the Chinese variants fall to 0x7C04
      {0x1404, "0x7C04", 0x7C04, "in 0x7C04", "Undo-7C04"},
      {0x0804, "0x0004", 4, "in 0x0004", "Undo-0004"},  // others to their low 8 bits
      {0x0411, "0x0009", 9, "Hello", "Undo"},           // Japanese: the framework has it not either
  };
  for (const Row& r : rows) {
    Write("one.xml", r.appLcid == std::string("0x0009") ? std::string(kApp) : AppIn(r.appLcid));
    LControlFactory f;
    ASSERT_EQ(f.LoadStringTables(Path("one.xml"), Path("framework.xml"), r.given), ZQ::ZQ_S_OK);
    ASSERT_TRUE(f.GetCurrentLanguage());
    EXPECT_EQ(*f.GetCurrentLanguage(), r.ended) << std::hex << r.given;
    EXPECT_EQ(Text(f.GetApplicationStringTable(), u"HELLO"), r.hello) << std::hex << r.given;
    EXPECT_EQ(Text(f.GetFrameworkStringTable(), u"UNDO"), r.undo) << std::hex << r.given;
  }
}

TEST_F(StringTables, TablesKeysAndTexts) {
  LControlFactory f;
  ASSERT_EQ(f.LoadStringTables(Path("app.xml"), Path("framework.xml"), 9), ZQ::ZQ_S_OK);
  RCPtr<ZQ::LStringTable> app = f.GetApplicationStringTable();
  EXPECT_EQ(Text(app, u"TWICE"), "one two");  // a key repeated in one table appends
  EXPECT_EQ(Text(app, u"SPACED"), "\n  kept  \n");
  // A table ID in both documents is one table with the keys of both.
  RCPtr<ZQ::LStringTable> fw = f.GetFrameworkStringTable();
  EXPECT_EQ(Text(fw, u"FROM_APP"), "app");
  EXPECT_EQ(Text(fw, u"UNDO"), "Undo");
  EXPECT_EQ(fw->GetCount(), 2);  // the Locale without LCID matched nothing
  // Control tables by the parent's class, or the application name.
  RCPtr<ZQ::LControlDescriptor> panel(new ZQ::LControlDescriptor(u"Framework.Panel", u"p", nullptr));
  EXPECT_EQ(Text(f.GetControlStringTable(panel.Get(), u"label"), u"LABEL"), "A label");
  EXPECT_FALSE(f.GetControlStringTable(nullptr, u"label"));
  // Every call makes a copy of its own.
  app->SetString(u"HELLO", u"changed");
  EXPECT_EQ(Text(f.GetApplicationStringTable(), u"HELLO"), "Hello");
}

TEST_F(StringTables, MissingAndBrokenSources) {
  // No application resource: no language is chosen, so the framework is
  // read in English on its second pass.
  LControlFactory f;
  ASSERT_EQ(f.LoadStringTables(u"::NO_SUCH_TABLES", Path("framework.xml"), 0x0407), ZQ::ZQ_S_OK);
  EXPECT_EQ(Text(f.GetFrameworkStringTable(), u"UNDO"), "Undo");
  EXPECT_FALSE(f.GetApplicationStringTable());

  // A file that cannot be opened passes its error on.
  LControlFactory g;
  EXPECT_THROW(g.LoadStringTables(Path("absent.xml"), Path("framework.xml"), 9), std::runtime_error);

  // A malformed application document keeps what was read and goes on.
  Write("broken.xml", std::string(kApp).substr(0, 200));
  Write("empty.xml", "");
  LControlFactory h;
  ASSERT_EQ(h.LoadStringTables(Path("broken.xml"), Path("empty.xml"), 9), ZQ::ZQ_S_OK);
  EXPECT_EQ(Text(h.GetApplicationStringTable(), u"HELLO"), "Hello");
  EXPECT_FALSE(h.GetFrameworkStringTable());

  // Skins from a missing file or an empty one fail; the index is 0 after.
  EXPECT_EQ(h.LoadSkins(Path("absent.xml")), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(h.LoadSkins(Path("empty.xml")), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(h.LoadSkins(u"::NO_SUCH_SKIN"), ZQ::ZQ_E_FAIL);
  EXPECT_EQ(h.GetCurrentSkinIndex(), 0);
}

TEST_F(StringTables, FontSubstitutionsFollowTheLanguage) {
  LControlFactory f;
  ASSERT_EQ(f.LoadStringTables(Path("app.xml"), Path("framework.xml"), 9), ZQ::ZQ_S_OK);
  const std::string doc =
      "<r><Application Name=\"App\"><Skins><Skin Name=\"S\" FontName=\"Arial\">"
      "<FontXLat Name=\"Arial\" XLat=\"NoLocaleYet\"/>"
      "<FontLocale LCID=\"0x0007\"/><FontXLat Name=\"Arial\" XLat=\"German\"/>"
      "<FontLocale LCID=\"0x0009\"/><FontXLat Name=\"Arial\" XLat=\"Tahoma\"/>"
      "<FontXLat Name=\"Arial\" XLat=\"Second\"/>"
      "<SubControl Class=\"C\" Name=\"a\" FontName=\"Arial\"><Skin Name=\"s\"/></SubControl>"
      "<SubControl Class=\"C\" Name=\"b\" FontName=\"Courier\"><Skin Name=\"s\"/></SubControl></Skin>"
      "<Skin Name=\"T\" FontName=\"Arial\"><SubControl Class=\"C\" Name=\"c\" FontName=\"Arial\">"
      "<Skin Name=\"s\"/></SubControl></Skin></Skins></Application></r>";
  ASSERT_EQ(f.ParseXML(doc.data(), doc.size()), ZQ::ZQ_S_OK);
  ASSERT_EQ(f.GetSkinCount(), 2);
  auto font = [&](int skin, int child) {
    RCPtr<ZQ::LControlDescriptor> d = f.GetSkin(skin);
    if (child >= 0) d = *d->children.GetAtConstPtr(child);
    return std::string(d->skin->fontName.ToNarrow().GetString());
  };
  EXPECT_EQ(font(0, -1), "Tahoma");  // the skin's own font, substituted at once
  EXPECT_EQ(font(0, 0), "Tahoma");   // the first substitute of a name stays
  EXPECT_EQ(font(0, 1), "Courier");
  EXPECT_EQ(font(1, -1), "Arial");  // every top-level skin starts without substitutes
  EXPECT_EQ(font(1, 0), "Arial");
}

TEST_F(StringTables, SourcesBeyondTheParsersLengthAreRefused) {
  // A sparse file one byte longer than the parser can take in one call.
  fs::resize_file((Write("huge.xml", ""), folder_ / "huge.xml"), uintmax_t{1} << 31);
  LControlFactory f;
  EXPECT_EQ(f.LoadSkins(Path("huge.xml")), ZQ::ZQ_E_OUTOFMEMORY);
  EXPECT_EQ(f.LoadStringTables(Path("huge.xml"), Path("framework.xml"), 9), ZQ::ZQ_E_OUTOFMEMORY);
  EXPECT_EQ(f.LoadStringTables(Path("app.xml"), Path("huge.xml"), 9), ZQ::ZQ_E_OUTOFMEMORY);
}

TEST(StringTable, SetGetAll) {
  RCPtr<ZQ::LStringTable> t = ZQ::LStringTable::Create();
  EXPECT_EQ(t->SetString(u"", u"x"), ZQ::ZQ_E_INVALIDARG);
  EXPECT_EQ(t->SetString(u"b", u"1"), ZQ::ZQ_S_OK);
  EXPECT_EQ(t->SetString(u"a", u"2"), ZQ::ZQ_S_OK);
  EXPECT_EQ(t->SetString(u"b", u"3"), ZQ::ZQ_S_FALSE);
  WString text(u"kept");
  EXPECT_FALSE(t->GetString(u"c", text));
  EXPECT_EQ(text, u"kept");
  std::vector<ZQ::LStringTable::Entry> all{{WString(u"old"), WString(u"old")}};
  EXPECT_EQ(t->GetAll(all), ZQ::ZQ_S_OK);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, u"a");  // key order
  EXPECT_EQ(all[1].second, u"3");
}

}  // namespace
