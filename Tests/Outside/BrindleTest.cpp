#include "Brindle.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class BrindleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brindle-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (ULONG h : open_) CloseIniFile(h);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  ULONG Open(const std::string& name) {
    ULONG h = OpenIniFile(PathOf(name).c_str(), "1_0_0", "KR4400");
    if (h != 0) open_.push_back(h);
    return h;
  }

  void Close(ULONG h) {
    EXPECT_EQ(CloseIniFile(h), BRINDLE_OK);
    std::erase(open_, h);
  }

  std::string Text(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void WriteText(const std::string& name, const std::string& text) const {
    std::ofstream out(PathOf(name), std::ios::binary);
    out << text;
  }

  // Reads text the way the framework's proxy does: 1024 bytes first, then the
  // size the library asks for.
  template <typename Get>
  static std::pair<LONG, std::string> ReadText(Get get) {
    std::vector<char> buffer(1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    LONG r = get(buffer.data(), &size);
    if (r == BRINDLE_E_BUFFER_TOO_SMALL) {
      buffer.assign(size, 'x');
      r = get(buffer.data(), &size);
    }
    if (r < 0) return {r, ""};
    EXPECT_EQ(buffer[size - 1], '\0');
    return {r, std::string(buffer.data(), size - 1)};
  }

  static std::pair<LONG, std::string> Str(ULONG h, const char* key, const char* def = "") {
    return ReadText([&](char* b, ULONG* s) { return GetIniValueStr(h, key, def, b, s); });
  }
  static std::pair<LONG, std::string> Item(ULONG h, const char* array, ULONG index) {
    return ReadText([&](char* b, ULONG* s) { return GetArrayItemAt(h, array, index, b, s); });
  }
  static std::vector<std::string> Items(ULONG h, const char* array) {
    ULONG count = 0;
    GetArrayCount(h, array, &count);
    std::vector<std::string> items;
    for (ULONG i = 0; i < count; ++i) items.push_back(Item(h, array, i).second);
    return items;
  }
  static LONG Int(ULONG h, const char* key, LONG def, LONG* value) { return GetIniValueInt(h, key, def, value); }

  fs::path dir_;
  std::vector<ULONG> open_;
};

// Runs body in a child process that ends with _exit, as a program that quits
// without closing its files; returns the child's exit status.
template <typename Body>
int RunAsProgram(Body body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BrindleTest, SettingsSurviveAProgramThatExitsWithoutClosing) {
  std::string app = PathOf("AppSettings.ini"), user = PathOf("UserSettings.ini");
  int first = RunAsProgram([&] {
    ULONG a = OpenIniFile(app.c_str(), "1_0_0", "KR4400");
    ULONG u = OpenIniFile(user.c_str(), "1_0_0", "KR4400");
    if (a == 0 || u == 0 || a == u) return 1;
    LONG renderer = -1, skin = -1;
    if (GetIniValueInt(a, "RendererType", 1, &renderer) != BRINDLE_NOT_FOUND || renderer != 1) return 2;
    if (GetIniValueInt(u, "CurrentSkinIndex", 0, &skin) != BRINDLE_NOT_FOUND || skin != 0) return 3;
    if (SetIniValueInt(a, "RendererType", 0) != BRINDLE_OK) return 4;
    if (SetIniValueInt(u, "CurrentSkinIndex", 2) != BRINDLE_OK) return 5;
    if (SetIniValueStr(u, "Window\\Placement", "10 20 800 600") != BRINDLE_OK) return 6;
    return 0;  // no CloseIniFile
  });
  ASSERT_EQ(first, 0);

  int second = RunAsProgram([&] {
    ULONG a = OpenIniFile(app.c_str(), "1_0_0", "KR4400");
    ULONG u = OpenIniFile(user.c_str(), "1_0_0", "KR4400");
    LONG renderer = -1, skin = -1;
    if (GetIniValueInt(a, "RendererType", 1, &renderer) != BRINDLE_OK || renderer != 0) return 1;
    if (GetIniValueInt(u, "CurrentSkinIndex", 0, &skin) != BRINDLE_OK || skin != 2) return 2;
    if (Str(u, "window/placement").second != "10 20 800 600") return 3;
    if (Str(a, "CurrentSkinIndex", "none") != std::make_pair(LONG{BRINDLE_NOT_FOUND}, std::string("none")))
      return 4;
    return 0;
  });
  EXPECT_EQ(second, 0);

  EXPECT_EQ(Text("AppSettings.ini"), "; KR4400 settings, version 1_0_0\nRendererType=0\n");
  EXPECT_EQ(Text("UserSettings.ini"),
            "; KR4400 settings, version 1_0_0\nCurrentSkinIndex=2\n[Window]\nPlacement=10 20 800 600\n");
  for (auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().extension(), ".ini") << "left behind: " << entry.path();
}

TEST_F(BrindleTest, OpenFailsWhereNoFileCanBeKept) {
  EXPECT_EQ(OpenIniFile(nullptr, "1_0_0", "KR4400"), 0u);
  EXPECT_EQ(OpenIniFile("", "1_0_0", "KR4400"), 0u);
  EXPECT_EQ(Open("missing-folder/AppSettings.ini"), 0u);
  fs::create_directory(dir_ / "folder.ini");
  EXPECT_EQ(Open("folder.ini"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
  // Windows separators name the same file as "/" does.
  ULONG back = OpenIniFile((dir_.string() + "\\UserSettings.ini").c_str(), "1_0_0", "KR4400");
  ASSERT_NE(back, 0u);
  open_.push_back(back);
  EXPECT_TRUE(fs::exists(dir_ / "UserSettings.ini"));
  ASSERT_EQ(SetIniValueInt(back, "CurrentSkinIndex", 1), BRINDLE_OK);
  ULONG forward = Open("UserSettings.ini");
  LONG v = 0;
  EXPECT_EQ(GetIniValueInt(forward, "CurrentSkinIndex", 0, &v), BRINDLE_OK);
  EXPECT_EQ(v, 1);
}

TEST_F(BrindleTest, TwoHandlesToOneFileShareItsContents) {
  ULONG a = Open("Shared.ini"), b = Open("Shared.ini");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(a, b);
  ASSERT_EQ(SetIniValueInt(a, "Count", 7), BRINDLE_OK);
  LONG v = 0;
  EXPECT_EQ(Int(b, "count", 0, &v), BRINDLE_OK);
  EXPECT_EQ(v, 7);
  Close(a);
  ASSERT_EQ(SetIniValueInt(b, "Count", 8), BRINDLE_OK);
  EXPECT_EQ(Int(a, "Count", 0, &v), BRINDLE_E_HANDLE);
  Close(b);
  ULONG c = Open("Shared.ini");
  EXPECT_EQ(Int(c, "Count", 0, &v), BRINDLE_OK);
  EXPECT_EQ(v, 8);
}

TEST_F(BrindleTest, ArraysCountSetGetRemoveAndReload) {
  ULONG h = Open("Arrays.ini");
  ASSERT_NE(h, 0u);
  ULONG count = 99;
  EXPECT_EQ(GetArrayCount(h, "Recent", &count), BRINDLE_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SetArrayItemAt(h, "Recent", 0, "x"), BRINDLE_E_INDEX);

  ASSERT_EQ(SetArrayCount(h, "Recent", 3), BRINDLE_OK);
  EXPECT_EQ(Items(h, "Recent"), (std::vector<std::string>{"", "", ""}));
  ASSERT_EQ(SetArrayItemAt(h, "Recent", 0, "a"), BRINDLE_OK);
  ASSERT_EQ(SetArrayItemAt(h, "Recent", 1, "b=c"), BRINDLE_OK);
  ASSERT_EQ(SetArrayItemAt(h, "Recent", 2, "d"), BRINDLE_OK);
  EXPECT_EQ(SetArrayItemAt(h, "Recent", 3, "e"), BRINDLE_E_INDEX);
  ASSERT_EQ(SetArrayCount(h, "Skins\\Paths", 1), BRINDLE_OK);
  ASSERT_EQ(SetArrayItemAt(h, "Skins\\Paths", 0, "C:\\Skins\\Dark"), BRINDLE_OK);

  ASSERT_EQ(RemoveArrayItemAt(h, "Recent", 1), BRINDLE_OK);
  EXPECT_EQ(Items(h, "Recent"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(RemoveArrayItemAt(h, "Recent", 2), BRINDLE_E_INDEX);
  EXPECT_EQ(Item(h, "Recent", 2).first, BRINDLE_E_INDEX);

  Close(h);
  EXPECT_EQ(Text("Arrays.ini"),
            "; KR4400 settings, version 1_0_0\nRecent[]=2\nRecent[0]=a\nRecent[1]=d\n"
            "[Skins]\nPaths[]=1\nPaths[0]=C:\\Skins\\Dark\n");
  h = Open("Arrays.ini");
  EXPECT_EQ(Items(h, "recent"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(Items(h, "Skins/Paths"), (std::vector<std::string>{"C:\\Skins\\Dark"}));

  // Shrinking drops the last items; a count of 0 removes the array.
  ASSERT_EQ(SetArrayCount(h, "Recent", 1), BRINDLE_OK);
  EXPECT_EQ(Items(h, "Recent"), (std::vector<std::string>{"a"}));
  ASSERT_EQ(SetArrayCount(h, "Recent", 0), BRINDLE_OK);
  EXPECT_EQ(GetArrayCount(h, "Recent", &count), BRINDLE_NOT_FOUND);
  EXPECT_EQ(Text("Arrays.ini").find("Recent"), std::string::npos);
}

TEST_F(BrindleTest, LongValueIsReadWholeAfterTheBufferTooSmallAnswer) {
  ULONG h = Open("Long.ini");
  std::string value;
  for (int i = 0; i < 3000; ++i) value += static_cast<char>('a' + i % 26);
  ASSERT_EQ(SetIniValueStr(h, "Long", value.c_str()), BRINDLE_OK);

  std::vector<char> buffer(1024, 'x');
  ULONG size = 1024;
  EXPECT_EQ(GetIniValueStr(h, "Long", "", buffer.data(), &size), BRINDLE_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3001u);
  EXPECT_EQ(buffer[0], 'x');  // nothing copied
  size = 0;
  EXPECT_EQ(GetIniValueStr(h, "Long", "", nullptr, &size), BRINDLE_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3001u);
  buffer.assign(3000, 'x');  // one short: no room for the terminator
  size = 3000;
  EXPECT_EQ(GetIniValueStr(h, "Long", "", buffer.data(), &size), BRINDLE_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(Str(h, "Long"), std::make_pair(LONG{BRINDLE_OK}, value));

  // The same answer for a long default, a long array item and a long key name.
  EXPECT_EQ(Str(h, "Missing", value.c_str()), std::make_pair(LONG{BRINDLE_NOT_FOUND}, value));
  ASSERT_EQ(SetArrayCount(h, "List", 1), BRINDLE_OK);
  ASSERT_EQ(SetArrayItemAt(h, "List", 0, value.c_str()), BRINDLE_OK);
  EXPECT_EQ(Item(h, "List", 0), std::make_pair(LONG{BRINDLE_OK}, value));
  ASSERT_EQ(SetIniValueInt(h, ("Node\\" + value).c_str(), 1), BRINDLE_OK);
  EXPECT_EQ(ReadText([&](char* b, ULONG* s) { return GetKeyNameAt(h, "Node", 0, b, s); }).second, value);

  Close(h);
  h = Open("Long.ini");
  EXPECT_EQ(Str(h, "Long").second, value);
}

TEST_F(BrindleTest, NodesAndKeyNames) {
  ULONG h = Open("Nodes.ini");
  ASSERT_EQ(SetIniValueInt(h, "Top", 1), BRINDLE_OK);
  ASSERT_EQ(SetIniValueStr(h, "Audio\\Devices/Name", "KR4400"), BRINDLE_OK);
  ASSERT_EQ(SetIniValueInt(h, "Audio\\Rate", 48000), BRINDLE_OK);
  ASSERT_EQ(SetIniValueInt(h, "Audio\\Buffer", 256), BRINDLE_OK);
  ASSERT_EQ(SetIniValueInt(h, "audio\\RATE", 44100), BRINDLE_OK);  // the same key
  ASSERT_EQ(SetArrayCount(h, "Audio\\List", 2), BRINDLE_OK);      // arrays are not keys

  struct Case {
    const char* node;
    LONG exists;
  } cases[] = {{nullptr, 1}, {"", 1}, {"Audio", 1}, {"AUDIO\\devices", 1}, {"Audio/Devices", 1},
               {"Aud", 0},   {"Video", 0}, {"Audio\\Devices\\Name", 0}};
  for (auto& c : cases) EXPECT_EQ(DoesNodeExist(h, c.node), c.exists) << (c.node ? c.node : "(null)");

  ULONG count = 0;
  EXPECT_EQ(GetKeyCount(h, "Audio", &count), BRINDLE_OK);
  EXPECT_EQ(count, 2u);
  std::vector<std::string> names;
  for (ULONG i = 0; i < count; ++i)
    names.push_back(ReadText([&](char* b, ULONG* s) { return GetKeyNameAt(h, "audio", i, b, s); }).second);
  EXPECT_EQ(names, (std::vector<std::string>{"Rate", "Buffer"}));
  EXPECT_EQ(GetKeyCount(h, "", &count), BRINDLE_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(GetKeyCount(h, "Video", &count), BRINDLE_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  LONG rate = 0;
  EXPECT_EQ(Int(h, "Audio\\Rate", 0, &rate), BRINDLE_OK);
  EXPECT_EQ(rate, 44100);
}

TEST_F(BrindleTest, HandWrittenFileIsRead) {
  WriteText("Hand.ini",
            "\xEF\xBB\xBF; made by hand\r\n"
            "  Volume = 12 \r\n"
            "Name= two  spaces \r\n"
            "junk line\r\n"
            "Volume=13\r\n"
            "[ Audio/Devices ]\r\n"
            "# another comment\r\n"
            "Files[1]=second\r\n"
            "Files[0]=first\r\n"
            "Fixed[]=2\r\n"
            "Fixed[5]=beyond the count\r\n"
            "Fixed[1]=kept\r\n"
            "[bad=section]\r\n"
            "Lost=1\r\n"
            "[Empty]\r\n"
            "Tail=no line end");
  ULONG h = Open("Hand.ini");
  ASSERT_NE(h, 0u);
  LONG v = 0;
  EXPECT_EQ(Int(h, "volume", 0, &v), BRINDLE_OK);
  EXPECT_EQ(v, 13);  // the last line of a key wins
  EXPECT_EQ(Str(h, "Name").second, " two  spaces ");
  EXPECT_EQ(Items(h, "Audio\\Devices\\Files"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Items(h, "Audio\\Devices\\Fixed"), (std::vector<std::string>{"", "kept"}));
  EXPECT_EQ(Str(h, "Empty\\Tail").second, "no line end");
  EXPECT_EQ(DoesNodeExist(h, "bad=section"), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(Str(h, "Lost", "-").first, BRINDLE_NOT_FOUND);

  ASSERT_EQ(WriteIniFile(h), BRINDLE_OK);  // nothing changed: the file stays as it is
  EXPECT_NE(Text("Hand.ini").find("junk line"), std::string::npos);
  ASSERT_EQ(SetIniValueInt(h, "Volume", 14), BRINDLE_OK);
  EXPECT_EQ(Text("Hand.ini"),
            "; KR4400 settings, version 1_0_0\n"
            "Volume=14\n"
            "Name= two  spaces \n"
            "[Audio\\Devices]\n"
            "Files[]=2\nFiles[0]=first\nFiles[1]=second\n"
            "Fixed[]=2\nFixed[0]=\nFixed[1]=kept\n"
            "[Empty]\n"
            "Tail=no line end\n");
}

TEST_F(BrindleTest, IntegersAreReadOnlyWhenTheWholeValueIsOne) {
  ULONG h = Open("Ints.ini");
  struct Case {
    const char* stored;
    LONG result;
    LONG value;
  } cases[] = {{"42", BRINDLE_OK, 42},
               {" -7 ", BRINDLE_OK, -7},
               {"-2147483648", BRINDLE_OK, INT32_MIN},
               {"2147483647", BRINDLE_OK, INT32_MAX},
               {"2147483648", BRINDLE_E_FORMAT, 5},
               {"12abc", BRINDLE_E_FORMAT, 5},
               {"0x10", BRINDLE_E_FORMAT, 5},
               {"", BRINDLE_E_FORMAT, 5}};
  for (auto& c : cases) {
    ASSERT_EQ(SetIniValueStr(h, "Value", c.stored), BRINDLE_OK);
    LONG v = 0;
    EXPECT_EQ(Int(h, "Value", 5, &v), c.result) << c.stored;
    EXPECT_EQ(v, c.value) << c.stored;
  }
}

TEST_F(BrindleTest, BadHandlesIndicesLengthsAndNamesAreRefused) {
  ULONG h = Open("Checks.ini");
  ASSERT_EQ(SetIniValueStr(h, "Key", "value"), BRINDLE_OK);
  ASSERT_EQ(SetArrayCount(h, "List", 1), BRINDLE_OK);
  std::string before = Text("Checks.ini");

  ULONG closed = Open("Other.ini");
  Close(closed);
  ULONG reused = Open("Third.ini");  // takes the closed handle's slot
  ASSERT_NE(reused, closed);
  char buffer[16];
  ULONG size = sizeof buffer;
  ULONG count = 5;
  LONG value = 3;
  for (ULONG bad : {0u, closed, 0x12345u, 0xffffffffu, h + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(WriteIniFile(bad), BRINDLE_E_HANDLE);
    EXPECT_EQ(CloseIniFile(bad), BRINDLE_E_HANDLE);
    EXPECT_EQ(DoesNodeExist(bad, ""), BRINDLE_E_HANDLE);
    EXPECT_EQ(GetIniValueInt(bad, "Key", 9, &value), BRINDLE_E_HANDLE);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(SetIniValueInt(bad, "Key", 1), BRINDLE_E_HANDLE);
    EXPECT_EQ(GetIniValueStr(bad, "Key", "", buffer, &size), BRINDLE_E_HANDLE);
    EXPECT_EQ(SetIniValueStr(bad, "Key", "v"), BRINDLE_E_HANDLE);
    EXPECT_EQ(GetKeyCount(bad, "", &count), BRINDLE_E_HANDLE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetKeyNameAt(bad, "", 0, buffer, &size), BRINDLE_E_HANDLE);
    EXPECT_EQ(GetArrayCount(bad, "List", &count), BRINDLE_E_HANDLE);
    EXPECT_EQ(SetArrayCount(bad, "List", 1), BRINDLE_E_HANDLE);
    EXPECT_EQ(GetArrayItemAt(bad, "List", 0, buffer, &size), BRINDLE_E_HANDLE);
    EXPECT_EQ(SetArrayItemAt(bad, "List", 0, "v"), BRINDLE_E_HANDLE);
    EXPECT_EQ(RemoveArrayItemAt(bad, "List", 0), BRINDLE_E_HANDLE);
  }

  // Lengths and pointers.
  EXPECT_EQ(GetIniValueStr(h, "Key", "", buffer, nullptr), BRINDLE_E_ARGUMENT);
  size = 8;
  EXPECT_EQ(GetIniValueStr(h, "Key", "", nullptr, &size), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(GetKeyNameAt(h, "", 0, nullptr, &size), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(GetArrayItemAt(h, "List", 0, buffer, nullptr), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(GetIniValueInt(h, "Key", 0, nullptr), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(GetKeyCount(h, "", nullptr), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(GetArrayCount(h, "List", nullptr), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(SetIniValueStr(h, "Key", nullptr), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(SetArrayItemAt(h, "List", 0, nullptr), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(SetArrayCount(h, "List", BRINDLE_MAX_ARRAY_COUNT + 1), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(SetArrayCount(h, "List", 0xffffffffu), BRINDLE_E_ARGUMENT);

  // Indices.
  EXPECT_EQ(GetKeyNameAt(h, "", 1, buffer, &size), BRINDLE_E_INDEX);
  EXPECT_EQ(GetArrayItemAt(h, "List", 1, buffer, &size), BRINDLE_E_INDEX);
  EXPECT_EQ(GetArrayItemAt(h, "List", 0xffffffffu, buffer, &size), BRINDLE_E_INDEX);
  EXPECT_EQ(SetArrayItemAt(h, "List", 1, "v"), BRINDLE_E_INDEX);
  EXPECT_EQ(RemoveArrayItemAt(h, "List", 1), BRINDLE_E_INDEX);

  // Names and values the format cannot hold.
  for (const char* name : {(const char*)nullptr, "", "a=b", "a[0]", "Key[]", ";Key", "#Key", " Key", "Key ",
                           "Node\\", "\\Key", "A\\\\Key", "Tab\tKey", "Line\nKey"}) {
    SCOPED_TRACE(name ? name : "(null)");
    EXPECT_EQ(SetIniValueStr(h, name, "v"), BRINDLE_E_ARGUMENT);
    EXPECT_EQ(SetIniValueInt(h, name, 1), BRINDLE_E_ARGUMENT);
    EXPECT_EQ(GetIniValueInt(h, name, 4, &value), BRINDLE_E_ARGUMENT);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(SetArrayCount(h, name, 1), BRINDLE_E_ARGUMENT);
  }
  EXPECT_EQ(DoesNodeExist(h, "A\\\\B"), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(SetIniValueStr(h, "Key", "two\nlines"), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(SetIniValueStr(h, "Key", "cr\r"), BRINDLE_E_ARGUMENT);
  EXPECT_EQ(SetArrayItemAt(h, "List", 0, "two\nlines"), BRINDLE_E_ARGUMENT);

  EXPECT_EQ(Text("Checks.ini"), before);  // nothing refused reached the file
  EXPECT_EQ(Str(h, "Key").second, "value");
}

TEST_F(BrindleTest, FailedWriteIsReportedAndRetried) {
  ULONG h = Open("Retry.ini");
  ASSERT_EQ(SetIniValueInt(h, "A", 1), BRINDLE_OK);
  // A folder where the temporary file would go makes the write fail.
  fs::path blocker = PathOf("Retry.ini." + std::to_string(getpid()) + ".tmp");
  fs::create_directory(blocker);
  EXPECT_EQ(SetIniValueInt(h, "A", 2), BRINDLE_E_WRITE);
  EXPECT_EQ(WriteIniFile(h), BRINDLE_E_WRITE);
  EXPECT_EQ(Text("Retry.ini"), "; KR4400 settings, version 1_0_0\nA=1\n");  // the old file is whole
  LONG v = 0;
  EXPECT_EQ(Int(h, "A", 0, &v), BRINDLE_OK);
  EXPECT_EQ(v, 2);  // kept in memory
  fs::remove(blocker);
  EXPECT_EQ(WriteIniFile(h), BRINDLE_OK);
  EXPECT_EQ(Text("Retry.ini"), "; KR4400 settings, version 1_0_0\nA=2\n");
}

TEST_F(BrindleTest, ConcurrentWritersToTwoFiles) {
  constexpr int kWrites = 200;
  ULONG files[2] = {Open("One.ini"), Open("Two.ini")};
  ULONG second = Open("Two.ini");  // another handle to the second file, used at the same time
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    ULONG h = w < 2 ? files[w] : second;
    writers.emplace_back([h, w] {
      for (int i = 0; i < kWrites; ++i) {
        std::string key = "Writer" + std::to_string(w) + "\\Key" + std::to_string(i);
        EXPECT_EQ(SetIniValueInt(h, key.c_str(), i * 10 + w), BRINDLE_OK);
        if (i % 10 == 0) {
          std::string array = "Writer" + std::to_string(w) + "\\List";
          EXPECT_EQ(SetArrayCount(h, array.c_str(), i / 10 + 1), BRINDLE_OK);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (ULONG h : {files[0], files[1], second}) Close(h);

  ULONG one = Open("One.ini"), two = Open("Two.ini");
  for (int w = 0; w < 3; ++w) {
    ULONG h = w == 0 ? one : two;
    for (int i = 0; i < kWrites; ++i) {
      std::string key = "Writer" + std::to_string(w) + "\\Key" + std::to_string(i);
      LONG v = -1;
      ASSERT_EQ(Int(h, key.c_str(), -1, &v), BRINDLE_OK) << key;
      EXPECT_EQ(v, i * 10 + w);
    }
    ULONG count = 0;
    EXPECT_EQ(GetArrayCount(h, ("Writer" + std::to_string(w) + "\\List").c_str(), &count), BRINDLE_OK);
    EXPECT_EQ(count, static_cast<ULONG>(kWrites / 10));
  }
  ULONG keys = 0;
  EXPECT_EQ(GetKeyCount(one, "Writer1", &keys), BRINDLE_NOT_FOUND);  // nothing crossed over
}

TEST(BrindleModule, LoadsByPathWithAllFunctionsBoundByName) {
  void* module = dlopen(BRINDLE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  for (const char* name : {"OpenIniFile", "WriteIniFile", "CloseIniFile", "DoesNodeExist", "GetIniValueInt",
                           "SetIniValueInt", "GetIniValueStr", "SetIniValueStr", "GetKeyCount", "GetKeyNameAt",
                           "GetArrayCount", "SetArrayCount", "GetArrayItemAt", "SetArrayItemAt",
                           "RemoveArrayItemAt"})
    EXPECT_NE(dlsym(module, name), nullptr) << name;
  EXPECT_EQ(std::string(BRINDLE_MODULE_PATH).substr(std::string(BRINDLE_MODULE_PATH).size() - 10),
            "Brindle.so");
  auto open = reinterpret_cast<PFN_OpenIniFile>(dlsym(module, "OpenIniFile"));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open(nullptr, "1_0_0", "KR4400"), 0u);
  dlclose(module);
}

}  // namespace
