/*
 * Checks the simulated registry and the UTF conversions beside it. The registry tests build keys
 * and values in the one Registry::Instance(), then read them back through queries, enumeration,
 * saved text or a file; the fixture clears the store around each test so none sees another's keys.
 * A value can be set on an existing key, so CreateKey or LoadText comes first. Paths start at a
 * root such as Machine or User, and the view argument decides whether a path is redirected before
 * lookup.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "SimRegistry.h"
#include "SimUtf.h"

namespace {

using Sim::Registry;
using Sim::RegStatus;
using Sim::RegValue;
using Sim::RegView;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { reg.Clear(); }
  void TearDown() override { reg.Clear(); }
  Registry& reg = Registry::Instance();
};

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirSpelling) {
  bool created = false;
  ASSERT_EQ(reg.CreateKey("Machine\\Software\\Halvorn\\Audio", RegView::Native, &created), RegStatus::Ok);
  EXPECT_TRUE(created);
  ASSERT_EQ(reg.CreateKey("MACHINE\\software\\HALVORN\\audio", RegView::Native, &created), RegStatus::Ok);
  EXPECT_FALSE(created);
  // The second CreateKey found the existing key, so the spelling given at creation is still the
  // one reported.
  EXPECT_EQ(reg.KeyName("machine\\software\\halvorn"), "Halvorn");

  ASSERT_EQ(reg.SetDword("Machine\\Software\\Halvorn", RegView::Native, "Count", 3), RegStatus::Ok);
  ASSERT_EQ(reg.SetDword("machine\\SOFTWARE\\halvorn", RegView::Native, "COUNT", 7), RegStatus::Ok);
  EXPECT_EQ(reg.GetDword("Machine\\Software\\Halvorn", RegView::Native, "count"), 7u);
  std::string name;
  ASSERT_EQ(reg.EnumValue("Machine\\Software\\Halvorn", RegView::Native, 0, &name, nullptr), RegStatus::Ok);
  EXPECT_EQ(name, "Count");  // the first spelling stays
  // Index 1 is past the end because "COUNT" overwrote "Count" and did not add a second value.
  EXPECT_EQ(reg.EnumValue("Machine\\Software\\Halvorn", RegView::Native, 1, &name, nullptr),
            RegStatus::NoMoreItems);
}

TEST_F(RegistryTest, SubKeysEnumerateByNameValuesByFirstSet) {
  for (const char* k : {"delta", "Alpha", "charlie", "Bravo"})
    ASSERT_EQ(reg.CreateKey(Registry::Join("Machine\\K", k)), RegStatus::Ok);
  // Creation order was delta, Alpha, charlie, Bravo; subkeys come back sorted by name, unlike
  // values, which keep the order in which they were first set.
  EXPECT_EQ(reg.SubKeys("Machine\\K"), (std::vector<std::string>{"Alpha", "Bravo", "charlie", "delta"}));
  std::string name;
  EXPECT_EQ(reg.EnumSubKey("Machine\\K", RegView::Native, 2, &name), RegStatus::Ok);
  EXPECT_EQ(name, "charlie");
  // An index past the last of the four subkeys gives NoMoreItems, while a missing parent key gives
  // NotFound, so a caller can tell the end of a list from a wrong path.
  EXPECT_EQ(reg.EnumSubKey("Machine\\K", RegView::Native, 4, &name), RegStatus::NoMoreItems);
  EXPECT_EQ(reg.EnumSubKey("Machine\\None", RegView::Native, 0, &name), RegStatus::NotFound);

  for (const char* v : {"z", "a", "m"}) reg.SetDword("Machine\\K", RegView::Native, v, 1);
  reg.SetDword("Machine\\K", RegView::Native, "a", 2);  // rewriting keeps the place
  std::vector<std::string> order;
  // Enumerates until the first status other than Ok, the usual way to walk values when their
  // number is not known.
  for (size_t i = 0; reg.EnumValue("Machine\\K", RegView::Native, i, &name, nullptr) == RegStatus::Ok; ++i)
    order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "m"}));

  Registry::KeyInfo info;
  ASSERT_EQ(reg.QueryKeyInfo("Machine\\K", RegView::Native, &info), RegStatus::Ok);
  EXPECT_EQ(info.subKeys, 4u);
  EXPECT_EQ(info.values, 3u);
  // The longest subkey name is "charlie" with 7 characters, and the largest value is a dword of 4
  // bytes.
  EXPECT_EQ(info.maxSubKeyLength, 7u);
  EXPECT_EQ(info.maxValueSize, 4u);
}

// The Wow32 view inserts WOW6432Node right after Machine\Software, whatever the case of those two
// parts, and leaves the rest of the path as spelled. A path that already holds the node is not
// redirected twice, and other roots or branches pass through unchanged. MapView works on the text
// alone, so the keys need not exist.
TEST_F(RegistryTest, ViewsRedirectOnlyMachineSoftware) {
  struct Case {
    const char* path;
    RegView view;
    const char* mapped;
  } cases[] = {
      {"Machine\\Software\\Halvorn", RegView::Native, "Machine\\Software\\Halvorn"},
      {"Machine\\Software\\Halvorn", RegView::Wow32, "Machine\\Software\\WOW6432Node\\Halvorn"},
      {"machine\\software\\Halvorn\\A", RegView::Wow32, "machine\\software\\WOW6432Node\\Halvorn\\A"},
      {"Machine\\Software", RegView::Wow32, "Machine\\Software\\WOW6432Node"},
      {"Machine\\Software\\Wow6432Node\\X", RegView::Wow32, "Machine\\Software\\Wow6432Node\\X"},
      {"Machine\\Software\\Classes\\CLSID", RegView::Wow32, "Machine\\Software\\WOW6432Node\\Classes\\CLSID"},
      {"Machine\\System\\CurrentControlSet", RegView::Wow32, "Machine\\System\\CurrentControlSet"},
      {"User\\.Default\\Software\\X", RegView::Wow32, "User\\.Default\\Software\\X"},
      {"Machine", RegView::Wow32, "Machine"},
      {"", RegView::Wow32, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Registry::MapView(c.path, c.view), c.mapped) << c.path;

  // The two views are distinct keys of the one store.
  const char* key = "Machine\\Software\\Halvorn\\Audio";
  // Both keys have to be created, since creating one view's key does not create the other's and
  // SetDword refuses a missing key.
  reg.CreateKey(key, RegView::Native);
  reg.CreateKey(key, RegView::Wow32);
  reg.SetDword(key, RegView::Native, "V", 64);
  reg.SetDword(key, RegView::Wow32, "V", 32);
  EXPECT_EQ(reg.GetDword(key, RegView::Native, "V"), 64u);
  EXPECT_EQ(reg.GetDword(key, RegView::Wow32, "V"), 32u);
  // The Wow32 value is also reachable in the Native view by spelling out the node, which shows
  // where the redirected key really lives.
  EXPECT_EQ(reg.GetDword("Machine\\Software\\WOW6432Node\\Halvorn\\Audio", RegView::Native, "V"), 32u);
}

// A path part must have 1 to 255 characters: a doubled, leading or trailing backslash leaves an
// empty part, and 256 characters are one too many. Lookups on a missing key report NotFound and do
// not create it.
TEST_F(RegistryTest, BadNamesAndMissingKeysAreRefused) {
  std::string longName(256, 'x');
  struct Case {
    std::string path;
    RegStatus status;
  } cases[] = {
      {"Machine\\\\Software", RegStatus::InvalidName},
      {"\\Machine", RegStatus::InvalidName},
      {"Machine\\", RegStatus::InvalidName},
      {"Machine\\" + longName, RegStatus::InvalidName},
      {"Machine\\" + std::string(255, 'x'), RegStatus::Ok},
  };
  for (const Case& c : cases) EXPECT_EQ(reg.CreateKey(c.path), c.status) << c.path;

  RegValue v;
  EXPECT_EQ(reg.QueryValue("Machine\\Nothing", RegView::Native, "", &v), RegStatus::NotFound);
  EXPECT_EQ(reg.SetDword("Machine\\Nothing", RegView::Native, "x", 1), RegStatus::NotFound);
  // The refused SetDword above must not have created the key as a side effect.
  EXPECT_FALSE(reg.KeyExists("Machine\\Nothing"));
  reg.CreateKey("Machine\\K");
  // The key exists here, so the refusal comes from the length of the value name and not from a
  // missing key.
  EXPECT_EQ(reg.SetDword("Machine\\K", RegView::Native, std::string(16384, 'n'), 1), RegStatus::InvalidName);
  EXPECT_EQ(reg.QueryValue("Machine\\K", RegView::Native, "absent", &v), RegStatus::NotFound);
  EXPECT_EQ(reg.DeleteValue("Machine\\K", RegView::Native, "absent"), RegStatus::NotFound);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubKeysDeleteTreeTakesAll) {
  reg.CreateKey("Machine\\A\\B\\C");
  reg.SetDword("Machine\\A\\B", RegView::Native, "v", 1);
  EXPECT_EQ(reg.DeleteKey("Machine\\A\\B"), RegStatus::HasSubKeys);
  EXPECT_EQ(reg.DeleteKey("Machine\\A\\B\\C"), RegStatus::Ok);
  // B still holds the value "v" at this point: subkeys block DeleteKey, values do not. The
  // lower-case path also shows that deletion ignores case.
  EXPECT_EQ(reg.DeleteKey("machine\\a\\b"), RegStatus::Ok);
  EXPECT_FALSE(reg.KeyExists("Machine\\A\\B"));
  reg.CreateKey("Machine\\A\\B\\C");
  EXPECT_EQ(reg.DeleteTree("Machine\\A"), RegStatus::Ok);
  EXPECT_FALSE(reg.KeyExists("Machine\\A"));
  // DeleteTree removes the named key and all below it, but not its parent.
  EXPECT_TRUE(reg.KeyExists("Machine"));
  EXPECT_EQ(reg.DeleteKey("Machine\\A"), RegStatus::NotFound);
  // The empty path names no key that could be deleted, so it is an invalid name and not a missing
  // key.
  EXPECT_EQ(reg.DeleteKey(""), RegStatus::InvalidName);
}

TEST_F(RegistryTest, ValuesKeepTheirBytesExactly) {
  reg.CreateKey("Machine\\K");
  const uint8_t odd[] = {'a', 0, 'b'};  // a REG_SZ without terminator, odd length
  // The size is passed in bytes and the data is stored as given: no terminator is added and the
  // odd length is not rounded, even though the type says string.
  ASSERT_EQ(reg.SetValue("Machine\\K", RegView::Native, "S", Sim::kRegSz, odd, sizeof odd), RegStatus::Ok);
  RegValue v;
  ASSERT_EQ(reg.QueryValue("Machine\\K", RegView::Native, "S", &v), RegStatus::Ok);
  EXPECT_EQ(v.type, Sim::kRegSz);
  EXPECT_EQ(v.data, std::vector<uint8_t>(odd, odd + 3));
  // An empty value name is a valid name, the key's default value, and a null pointer is accepted
  // together with size 0.
  ASSERT_EQ(reg.SetValue("Machine\\K", RegView::Native, "", Sim::kRegBinary, nullptr, 0), RegStatus::Ok);
  ASSERT_EQ(reg.QueryValue("Machine\\K", RegView::Native, "", &v), RegStatus::Ok);
  EXPECT_TRUE(v.data.empty());
  reg.SetString("Machine\\K", RegView::Native, "T", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB5");
  EXPECT_EQ(reg.GetString("Machine\\K", RegView::Native, "T"), "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x8E\xB5");
  ASSERT_EQ(reg.QueryValue("Machine\\K", RegView::Native, "T", &v), RegStatus::Ok);
  // Strings are stored as UTF-16: four letters, a space, two units for the character outside the
  // basic plane and a terminator make 8 units, or 16 bytes.
  EXPECT_EQ(v.data.size(), (4 + 1 + 2 + 1) * 2u);  // surrogate pair and terminator
  // A value of another type gives no dword at all, rather than its first four bytes.
  EXPECT_FALSE(reg.GetDword("Machine\\K", RegView::Native, "T").has_value());
}

TEST_F(RegistryTest, TextRoundTripOfEveryValueForm) {
  // HKEY_LOCAL_MACHINE and HKLM both stand for the root Machine. Lines starting with ; or # are
  // comments, @ names the default value, and hex(1) gives raw bytes with an explicit type number,
  // here that of REG_SZ, which is how a string without a proper terminator can be written down.
  const char* text =
      "; prepared machine\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}]\n"
      "\"SoftwarePath\"=sz:\"C:\\\\Program Files\\\\Halvorn\"\n"
      "\"Quoted\"=sz:\"say \\\"hi\\\"\"\n"
      "\"Expand\"=expand_sz:\"%SystemRoot%\"\n"
      "\"List\"=multi_sz:\"one\",\"two\"\n"
      "\"Empty\"=multi_sz:\n"
      "\"Count\"=dword:0000000a\n"
      "\"Big\"=qword:0000000100000002\n"
      "\"Blob\"=hex:01,02,ff\n"
      "\"Odd\"=hex(1):61,00,62\n"
      "@=sz:\"default\"\n"
      "\n"
      "# a key of its own\n"
      "[HKLM\\Software\\Empty]\n";
  std::string error;
  ASSERT_TRUE(reg.LoadText(text, &error)) << error;
  const std::string key = "Machine\\Software\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}";
  EXPECT_EQ(reg.GetString(key, RegView::Native, "SoftwarePath"), "C:\\Program Files\\Halvorn");
  EXPECT_EQ(reg.GetString(key, RegView::Native, "Quoted"), "say \"hi\"");
  EXPECT_EQ(reg.GetString(key, RegView::Native, ""), "default");
  // Dword digits are hexadecimal, so 0000000a reads as 10.
  EXPECT_EQ(reg.GetDword(key, RegView::Native, "Count"), 10u);
  RegValue v;
  reg.QueryValue(key, RegView::Native, "List", &v);
  EXPECT_EQ(v.type, Sim::kRegMultiSz);
  // Each string ends in a zero unit and one more zero unit closes the list: 4 + 4 + 1 units of 2
  // bytes are 18 bytes.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{'o', 0, 'n', 0, 'e', 0, 0, 0, 't', 0, 'w', 0, 'o', 0, 0, 0, 0, 0}));
  reg.QueryValue(key, RegView::Native, "Empty", &v);
  // A list without strings is just the closing zero unit, 2 bytes, and not an empty value.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{0, 0}));
  reg.QueryValue(key, RegView::Native, "Big", &v);
  // The text shows the number with its highest digits first, while the stored bytes start with the
  // lowest: 00000002 comes first, then 00000001.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0}));
  reg.QueryValue(key, RegView::Native, "Odd", &v);
  EXPECT_EQ(v.type, Sim::kRegSz);
  EXPECT_EQ(v.data.size(), 3u);
  EXPECT_TRUE(reg.KeyExists("Machine\\Software\\Empty"));

  // Saving and loading the saved text gives the same store, and the same text.
  std::string saved = reg.SaveText();
  // The store is emptied first, so the comparison below sees nothing but what the saved text
  // brought back.
  reg.Clear();
  ASSERT_TRUE(reg.LoadText(saved, &error)) << error << "\n" << saved;
  EXPECT_EQ(reg.SaveText(), saved);
  reg.QueryValue(key, RegView::Native, "Odd", &v);
  // The 3 bytes must survive the save; written as an ordinary string they could not keep their odd
  // length.
  EXPECT_EQ(v.data.size(), 3u);

  // Through a file as well.
  std::string file = ::testing::TempDir() + "registry_roundtrip.txt";
  ASSERT_TRUE(reg.SaveFile(file));
  reg.Clear();
  ASSERT_TRUE(reg.LoadFile(file, &error)) << error;
  EXPECT_EQ(reg.SaveText(), saved);
  std::remove(file.c_str());
  // The file has just been removed, so loading must report failure.
  EXPECT_FALSE(reg.LoadFile(file, &error));
}

// Every change moves the count, reads do not: whoever keeps the store in a
// file saves it exactly when it changed.
TEST_F(RegistryTest, ChangesMoveTheChangeCountAndReadsDoNot) {
  const std::string key = "Machine\\Software\\Kr";
  struct Step {
    const char* what;
    std::function<void()> run;
    bool changes;
  };
  RegValue v;
  std::string name;
  // The steps run in this order on one store and build on each other: the value must be set before
  // it is queried, and the key must still exist when its tree is deleted. Setting a value to what
  // it already holds counts as a change, while an operation that fails or finds nothing to do does
  // not.
  const Step steps[] = {
      {"create a key", [&] { reg.CreateKey(key); }, true},
      {"create it again", [&] { reg.CreateKey(key); }, false},
      {"set a value", [&] { reg.SetDword(key, RegView::Native, "A", 1); }, true},
      {"set it to the same", [&] { reg.SetDword(key, RegView::Native, "A", 1); }, true},
      {"query", [&] { reg.QueryValue(key, RegView::Native, "A", &v); }, false},
      {"enumerate", [&] { reg.EnumValue(key, RegView::Native, 0, &name, &v); }, false},
      {"save", [&] { (void)reg.SaveText(); }, false},
      {"delete a missing value", [&] { reg.DeleteValue(key, RegView::Native, "B"); }, false},
      {"delete the value", [&] { reg.DeleteValue(key, RegView::Native, "A"); }, true},
      {"set on a missing key", [&] { reg.SetDword(key + "\\No", RegView::Native, "A", 1); }, false},
      {"load text", [&] { reg.LoadText("[HKLM\\Software\\Kr\\Sub]\n\"X\"=dword:00000002\n"); }, true},
      {"load malformed text", [&] { reg.LoadText("[HKLM\\Software\\Kr\n"); }, false},
      {"delete a tree", [&] { reg.DeleteTree(key); }, true},
      {"delete it again", [&] { reg.DeleteTree(key); }, false},
      {"clear", [&] { reg.Clear(); }, true},
  };
  for (const Step& step : steps) {
    uint64_t before = reg.ChangeCount();
    step.run();
    // Compares for a difference and not for a step of one, because the size of the move is not
    // part of the rule; loading text, for example, creates a key and sets a value.
    EXPECT_EQ(reg.ChangeCount() != before, step.changes) << step.what;
  }
}

// A save replaces the file in one step: a reader that opened the old file
// keeps reading all of the old text, the new name holds all of the new
// text, nothing else is left in the folder; a save that cannot be made
// leaves the old file as it was.
TEST_F(RegistryTest, SavingReplacesTheFileInOneStep) {
  // The process id keeps test runs going on at the same time out of each other's folder;
  // remove_all clears what an earlier run with the same id may have left.
  std::string folder = ::testing::TempDir() + "registry_save_" + std::to_string(::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::string file = folder + "/machine.reg";
  reg.CreateKey("Machine\\Software\\Kr");
  reg.SetDword("Machine\\Software\\Kr", RegView::Native, "A", 1);
  ASSERT_TRUE(reg.SaveFile(file));
  std::string oldText = reg.SaveText();
  // Opened before the second save and read after it. A save that wrote into the same file would
  // show this reader new or cut-off text.
  std::ifstream oldReader(file, std::ios::binary);
  ASSERT_TRUE(oldReader);

  // Adds 200 values, so that the new text differs clearly from the old in length and content.
  for (int i = 0; i < 200; ++i) reg.SetDword("Machine\\Software\\Kr", RegView::Native, "V" + std::to_string(i), i);
  ASSERT_TRUE(reg.SaveFile(file));
  std::stringstream seenByOld;
  seenByOld << oldReader.rdbuf();
  EXPECT_EQ(seenByOld.str(), oldText);
  std::ifstream newReader(file, std::ios::binary);
  std::stringstream seenByNew;
  seenByNew << newReader.rdbuf();
  EXPECT_EQ(seenByNew.str(), reg.SaveText());
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  // One entry means that no temporary file stays behind next to the saved one.
  EXPECT_EQ(entries, 1u);
  // Saved only by the owner.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A folder that does not exist: refused, and the old file is untouched.
  EXPECT_FALSE(reg.SaveFile(folder + "/missing/machine.reg"));
  std::ifstream again(file, std::ios::binary);
  std::stringstream still;
  still << again.rdbuf();
  EXPECT_EQ(still.str(), seenByNew.str());
  std::filesystem::remove_all(folder);
}

TEST_F(RegistryTest, TextWithWindowsLineEndsAndBlanks) {
  std::string error;
  // One text covers several liberties: CRLF line ends, blanks around a value line, an empty line
  // that does not close the current key, and a last line without a line end. HKCU is read as
  // User\.Default.
  ASSERT_TRUE(reg.LoadText("[HKCU\\Software\\Kr]\r\n  \"A\"=dword:00000001  \r\n\r\n@=sz:\"x\"", &error)) << error;
  EXPECT_EQ(reg.GetDword("User\\.Default\\Software\\Kr", RegView::Native, "A"), 1u);
  EXPECT_EQ(reg.GetString("User\\.Default\\Software\\Kr", RegView::Native, ""), "x");
}

TEST_F(RegistryTest, MalformedTextChangesNothingAndNamesTheLine) {
  reg.CreateKey("Machine\\Keep");
  // The text of the whole store serves as its fingerprint; any key or value added by a rejected
  // text would change it.
  const std::string before = reg.SaveText();
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"\"v\"=dword:1\n", "line 1"},                       // value before any key
      {"[Machine\\A]\n\"v\"=dword:123456789\n", "line 2"},  // nine digits
      {"[Machine\\A]\n\"v\"=hex:01,\n", "line 2"},          // trailing comma
      {"[Machine\\A]\n\"v\"=hex:1\n", "line 2"},            // half a byte
      {"[Machine\\A]\n\"v\"=sz:\"open\n", "line 2"},        // unterminated string
      {"[Machine\\A]\n\"v\"=word:1\n", "line 2"},           // unknown type
      {"[Machine\\A]\n\"v\"=hex(99999999999):00\n", "line 2"},
      {"[Machine\\A]\nv=dword:1\n", "line 2"},              // unquoted name
      {"[Machine\\A\n", "line 1"},
      {"[Machine\\\\A]\n", "line 1"},
      {"[Machine\\A]\n\n\n\"v\"=multi_sz:\"a\",\n", "line 4"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(reg.LoadText(c.text, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.line, 0), 0u) << c.text << " -> " << error;
    // Many cases open with a valid [Machine\A] and fail one line later, so the key must not have
    // been created before the whole text was found to be good.
    EXPECT_EQ(reg.SaveText(), before) << c.text;
  }
}

// Four threads each create 200 keys below a parent of their own, but all of them share Machine,
// which they may try to create at the same moment and which they list while others add to it. The
// counts are checked after the join, when no writer is left.
TEST_F(RegistryTest, ConcurrentWritersAllLand) {
  constexpr int kThreads = 4, kKeys = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        std::string path = "Machine\\T" + std::to_string(t) + "\\K" + std::to_string(k);
        reg.CreateKey(path);
        reg.SetDword(path, RegView::Native, "v", static_cast<uint32_t>(k));
        reg.SubKeys("Machine");
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reg.SubKeys("Machine\\T" + std::to_string(t)).size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(reg.GetDword("Machine\\T" + std::to_string(t) + "\\K77", RegView::Native, "v"), 77u);
  }
}

TEST(SimUtf, ConvertsAndReplacesMalformedText) {
  // Covers UTF-8 sequences of one, two, three and four bytes; the last becomes a surrogate pair.
  EXPECT_EQ(Sim::Utf8ToUtf16("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"), u"A\u00e9\u20ac\U0001F3B5");
  EXPECT_EQ(Sim::Utf16ToUtf8(u"A\u00e9\u20ac\U0001F3B5"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5");
  // The length counts UTF-16 units, not characters: two for the pair and one for x.
  EXPECT_EQ(Sim::Utf16Length("\xF0\x9F\x8E\xB5x"), 3u);
  // Truncated, overlong, surrogate-coded and stray continuation bytes.
  EXPECT_EQ(Sim::Utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");
  // Each byte of a malformed sequence gets its own replacement character, so these two bytes give
  // two and the surrogate-coded three below give three.
  EXPECT_EQ(Sim::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
  EXPECT_EQ(Sim::Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(Sim::Utf8ToUtf16("\x80z"), u"\uFFFDz");
  // Holds a high surrogate followed by a letter and a low one with no partner before it; the final
  // 0 ends the text, as it is passed by pointer.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(Sim::Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
