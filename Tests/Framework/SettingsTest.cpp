// Files, directories, registry keys and the ini settings store, on a machine
// root of the test's own (a fresh temporary folder per test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ObjectBase/StringArrayT.h"
#include "ObjectBase/StringT.h"
#include "ObjectBase/Variant.h"
#include "SimRegistry.h"
#include "System/File.h"
#include "System/IniFileManager.h"
#include "System/RegistryKey.h"
#include "kr_win32.h"

namespace {

using namespace ZQ;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Resolved through the running binary's own link, not the current directory, so the helper program
// and libraries that lie beside the test are found wherever it is started from.
std::string ProgramFolder() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

// The text passes as a C string, so it ends at the first NUL in the argument.
WString W(const std::string& utf8) { return WString(utf8.c_str()); }
std::string U(const WString& s) { return AString(s).GetString(); }

// Each test gets a fixture of its own, so a path such as C:\Data maps into a folder no other test
// has touched. Host() gives the place on disk, which lets a test check a result with
// std::filesystem and not with the code under test.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kr-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    KrWin32::SetMachineRoot(root);
    // The registry is one object for the whole process. Without this, keys made by an earlier test
    // would still be there, and the counts of subkeys below would depend on the order of the
    // tests.
    Sim::Registry::Instance().Clear();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, so a leftover folder does
    // not turn a passing test into a failure.
    fs::remove_all(root, ec);
  }
  // A host file below the machine root for a platform path.
  std::string Host(const std::string& platformPath) { return KrWin32::MapPath(platformPath); }

  std::string root;
};

template <class F>
std::string ThrownMessage(F f) {
  // Runs the callable and turns its exception into text for a substring match. Only
  // std::runtime_error is caught; another type goes through to GoogleTest and fails the test
  // there.
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // A marker and not an empty string: a HasSubstr check on it fails and prints the reason.
  return "(nothing thrown)";
}

// ---- ZQ::File

TEST_F(SettingsTest, FileOpenReadWriteAndErrors) {
  // With false the last component is itself a folder to make. With true, as in
  // DirectoryAndFileHelpers, it is a file name and only the folders before it are made.
  ASSERT_TRUE(FileUtils::CreateDirectories(u"C:\\Data", false));
  File file;
  EXPECT_EQ(file.Open(u"C:\\Data", u"blob.bin", File::kReadWrite | File::kCreate), 0);
  EXPECT_EQ(file.GetPath(), WString(u"C:\\Data\\blob.bin"));
  EXPECT_EQ(file.GetFolder(), WString(u"C:\\Data"));
  // Opening an open object is no error: it answers 1, where a fresh open answers 0.
  EXPECT_EQ(file.Open(u"C:\\Data", u"blob.bin", File::kReadWrite), 1);  // already open
  EXPECT_EQ(file.Write("abcdef", 6), 6);
  // The third argument is a position in the file. Two bytes at 2 replace "cd", so "abcdef" becomes
  // "abXYef" and the length stays 6.
  EXPECT_EQ(file.Write("XY", 2, 2), 2);
  EXPECT_EQ(file.GetLength(), 6);
  char buffer[8] = {};
  // Eight bytes are asked for and six exist: a read that meets the end returns the shorter count
  // and does not fail.
  EXPECT_EQ(file.Read(buffer, 8, 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "abXYef");
  EXPECT_EQ(file.Seek(1, SEEK_SET), 1);
  // Without a position the read goes on from where Seek left the file: offset 1 of "abXYef" gives
  // "bX".
  EXPECT_EQ(file.Read(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "bX");
  EXPECT_EQ(file.Close(), 0);
  EXPECT_TRUE(fs::exists(Host("C:\\Data\\blob.bin")));

  // A folder given with its separator gets no second one.
  File again;
  // Flags of 0 give read access only, which is what makes the two writes below throw.
  EXPECT_EQ(again.Open(u"C:\\Data\\", u"blob.bin", 0), 0);
  EXPECT_EQ(again.GetPath(), WString(u"C:\\Data\\blob.bin"));
  EXPECT_THAT(ThrownMessage([&] { again.Write("z", 1); }), HasSubstr("file is read only"));
  EXPECT_THAT(ThrownMessage([&] { again.Write("z", 1); }), HasSubstr("ZQ::File::Write"));

  struct Case {
    const char16_t* path;
    const char16_t* name;
    uint32_t flags;
    const char* message;
  };
  // One row per reason to refuse: no path at all, a missing file without kCreate, an existing file
  // with kCreate and kExclusive together, and a missing folder, which shows that kCreate makes the
  // file but not the folders above it.
  for (const Case& c : {Case{u"", u"", 0, "invalid pathname"},
                        Case{u"C:\\Data\\missing.bin", u"", 0, "open"},
                        Case{u"C:\\Data\\blob.bin", u"", File::kCreate | File::kExclusive | File::kReadWrite, "open"},
                        Case{u"C:\\Nowhere", u"x.bin", File::kCreate | File::kReadWrite, "open"}}) {
    SCOPED_TRACE(U(c.path));
    File f;
    const std::string message = ThrownMessage([&] { f.Open(c.path, c.name, c.flags); });
    EXPECT_THAT(message, HasSubstr(c.message));
    EXPECT_THAT(message, HasSubstr("ZQ::File::Open"));
    // A failed open must leave the object closed, so that it can be used for another attempt.
    EXPECT_FALSE(f.IsOpen());
  }

  // Must come before the exclusive open that follows: a share mode of 0 is refused while another
  // handle to the file is open.
  again.Close();
  // The file is the platform's: an open elsewhere that shares nothing keeps
  // it from opening, and an open file keeps another from taking it alone.
  HANDLE alone = CreateFileW(u"C:\\Data\\blob.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(alone, INVALID_HANDLE_VALUE);
  File refused;
  EXPECT_THAT(ThrownMessage([&] { refused.Open(u"C:\\Data\\blob.bin", u"", 0); }), HasSubstr("open"));
  EXPECT_FALSE(refused.IsOpen());
  CloseHandle(alone);
  File held;
  ASSERT_EQ(held.Open(u"C:\\Data\\blob.bin", u"", File::kReadWrite), 0);
  EXPECT_EQ(CreateFileW(u"C:\\Data\\blob.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // The error code belongs to the last failing call of the thread, so it is read straight after
  // the refused CreateFileW.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  // The file holds 6 bytes, so two back from the end is 4. Ten back from there would be -6, which
  // the next call answers with -1.
  EXPECT_EQ(held.Seek(-2, SEEK_END), 4);
  EXPECT_EQ(held.Seek(-10, SEEK_CUR), -1);  // before the start
  held.Close();
}

// The flag belongs to the shared open file and not to one File object: closing a copy gives up its
// share only, and the last close removes the file.
TEST_F(SettingsTest, DeleteOnCloseWaitsForTheLastCopy) {
  ASSERT_TRUE(FileUtils::CreateDirectories(u"C:\\Temp", false));
  const std::string host = Host("C:\\Temp\\scratch.tmp");
  File first;
  first.Open(u"C:\\Temp\\scratch.tmp", u"", File::kReadWrite | File::kCreate | File::kDeleteOnClose);
  // One copy by construction and one by assignment, as each has to take its own share of the open
  // file.
  File second(first);
  File third;
  third = second;
  EXPECT_EQ(third.Write("data", 4), 4);  // one descriptor: the copies share it
  first.Close();
  second.Close();
  EXPECT_TRUE(fs::exists(host));
  // The third copy still works after the other two are closed, so their Close did not shut the
  // shared descriptor.
  EXPECT_EQ(third.GetLength(), 4);
  third.Close();
  EXPECT_FALSE(fs::exists(host));
}

// ---- FileUtils

TEST_F(SettingsTest, DirectoryAndFileHelpers) {
  // More than a query: a missing folder is created with its parents and the answer is 0. An
  // existing one gives 1, and a file at that path, or a path that cannot be made, gives ZQ_E_FAIL.
  EXPECT_EQ(FileUtils::DirectoryExists(u"C:\\A\\B\\C"), 0);  // created
  EXPECT_TRUE(fs::is_directory(Host("C:\\A\\B\\C")));
  EXPECT_EQ(FileUtils::DirectoryExists(u"C:\\A\\B"), 1);
  std::ofstream(Host("C:\\A\\file.txt")) << "x";
  EXPECT_EQ(FileUtils::DirectoryExists(u"C:\\A\\file.txt"), ZQ_E_FAIL);
  EXPECT_TRUE(FileUtils::FileExists(u"C:\\A\\file.txt"));
  EXPECT_FALSE(FileUtils::FileExists(u"C:\\A"));
  EXPECT_FALSE(FileUtils::FileExists(u"C:\\A\\none.txt"));
  EXPECT_EQ(FileUtils::DirectoryExists(u"C:\\A\\file.txt\\below"), ZQ_E_FAIL);  // cannot be created

  // Forward slashes are taken as separators too, and the missing X and Y are both made.
  EXPECT_TRUE(FileUtils::CreateDirectories(u"C:/X/Y/settings.ini", true));
  EXPECT_TRUE(fs::is_directory(Host("C:\\X\\Y")));
  EXPECT_FALSE(fs::exists(Host("C:\\X\\Y\\settings.ini")));

  // Records the protocol of ForEachFile: Begin first, Visit with the full path of a match, and
  // GetResult for the value handed back. The 5 differs from the codes the helper returns itself,
  // so seeing it proves that the visitor's result was passed on.
  struct Visitor : IFileVisitor {
    void Begin() override { ++begun; }
    void Visit(const WString& path) override { seen.push_back(U(path)); }
    ZQRESULT GetResult() override { return 5; }
    int begun = 0;
    std::vector<std::string> seen;
  };
  std::ofstream(Host("C:\\A\\b.ini")) << "x";
  // A folder whose name matches the pattern, there to show that folders are left out: only b.ini
  // is visited.
  fs::create_directory(Host("C:\\A\\dir.ini"));
  Visitor visitor;
  EXPECT_EQ(FileUtils::ForEachFile(u"C:\\A", u"*.ini", visitor), 5);
  EXPECT_EQ(visitor.begun, 1);
  EXPECT_THAT(visitor.seen, ::testing::ElementsAre("C:\\A\\b.ini"));
  Visitor nothing;  // no entry matches: the enumeration fails at its start
  EXPECT_EQ(FileUtils::ForEachFile(u"C:\\A", u"*.none", nothing), ZQ_E_FAIL);
  EXPECT_TRUE(nothing.seen.empty());
  Visitor notFolder;
  // A path that is a file is answered with ZQ_E_NOTIMPL, yet Begin has already run by then. A
  // visitor must therefore cope with Begin and no Visit.
  EXPECT_EQ(FileUtils::ForEachFile(u"C:\\A\\file.txt", u"*", notFolder), ZQ_E_NOTIMPL);
  EXPECT_EQ(notFolder.begun, 1);
  // The same into a list, which keeps what it held.
  std::ofstream(Host("C:\\A\\c.ini")) << "y";
  WStringArray list;
  list.Add(WString(u"kept"));
  EXPECT_EQ(FileUtils::EnumerateFiles(u"C:\\A", u"*.ini", list), 0);
  ASSERT_EQ(list.GetCount(), 3);
  std::vector<std::string> found{U(list.GetData()[1]), U(list.GetData()[2])};
  // The order in which a folder lists its entries is not fixed, so the two new paths are sorted
  // before they are compared.
  std::sort(found.begin(), found.end());
  EXPECT_THAT(found, ::testing::ElementsAre("C:\\A\\b.ini", "C:\\A\\c.ini"));
  EXPECT_EQ(FileUtils::EnumerateFiles(u"C:\\A\\c.ini", u"*", list), ZQ_E_NOTIMPL);
  EXPECT_EQ(FileUtils::EnumerateFiles(u"C:\\A", u"*.none", list), ZQ_E_FAIL);
  // Neither failing call added an entry or removed one.
  EXPECT_EQ(list.GetCount(), 3);

  // Besides the characters Windows forbids in names, the signs & ; , ^ ( ) become underscores as
  // well. One character gives one underscore, and the space is kept.
  EXPECT_EQ(FileUtils::SanitiseFileName(u"a\\b/c:d*e?f\"g<h>i|j&k;l,m^n(o)p q"),
            WString(u"a_b_c_d_e_f_g_h_i_j_k_l_m_n_o_p q"));
  const std::u16string longPath(300, u'p');
  // LongPath cuts at 260 characters: 300 go in and 260 come out. GetLongPathName, at the end of
  // this test, has no such cut and returns all 300.
  EXPECT_EQ(FileUtils::LongPath(longPath.c_str()).GetLength(), 260);
  EXPECT_EQ(FileUtils::LongPath(u"C:\\short"), WString(u"C:\\short"));
  EXPECT_EQ(FileUtils::LongPath(u"C:\\A\\b.ini"), WString(u"C:\\A\\b.ini"));

  // Two spellings of one existing file have one long form; a missing path
  // is its own.
  EXPECT_EQ(FileUtils::GetLongPathName(u"C:/A/./dir.ini/../b.ini"), WString(u"C:\\A\\b.ini"));
  EXPECT_EQ(FileUtils::GetLongPathName(u"C:\\A\\gone.ini"), WString(u"C:\\A\\gone.ini"));
  EXPECT_EQ(FileUtils::GetLongPathName(longPath.c_str()).GetLength(), 300);
}

// ---- LRegistryKey

constexpr const char* kKey = "Machine\\Software\\Corvix\\KR4400";

// The key is made in the 32-bit view and read by a key object created with false as its last
// argument. True selects the native view, which holds separate values under the same path.
TEST_F(SettingsTest, RegistryValuesOfEachKind) {
  Sim::Registry& reg = Sim::Registry::Instance();
  ASSERT_EQ(reg.CreateKey(kKey, Sim::RegView::Wow32), Sim::RegStatus::Ok);
  reg.SetString(kKey, Sim::RegView::Wow32, "Name", "Kontrolle \xc3\xbc");
  reg.SetDword(kKey, Sim::RegView::Wow32, "Rate", 48000);
  const std::u16string noTerminator = u"abc";
  // The size is in bytes: three UTF-16 units make 6, with no room for a terminator. The reader
  // must therefore end the string by the stored size and not search for a NUL.
  reg.SetValue(kKey, Sim::RegView::Wow32, "Bare", Sim::kRegSz, noTerminator.data(), noTerminator.size() * 2);
  const std::string big(3000, 'q');
  // The value is compared whole further down, so a reader that stopped at a shorter buffer would
  // be caught.
  reg.SetString(kKey, Sim::RegView::Wow32, "Big", big);

  RCPtr<LRegistryKey> key = LRegistryKey::Create(2, u"Software\\Corvix\\KR4400", false);
  Variant value;
  ASSERT_EQ(key->GetValue(u"Name", value), 0);
  EXPECT_EQ(value.GetType(), Variant::kString);
  EXPECT_STREQ(value.GetString(), "Kontrolle \xc3\xbc");
  ASSERT_EQ(key->GetValue(u"Rate", value), 0);
  // A number is not converted on reading: it arrives as its 4 raw bytes, and the caller asks for
  // the integer with ToInt32.
  EXPECT_EQ(value.GetType(), Variant::kBytes);
  EXPECT_EQ(value.GetSize(), 4u);
  EXPECT_EQ(value.ToInt32(), 48000);
  // A string stored without its terminator is read to its stored end only.
  ASSERT_EQ(key->GetValue(u"Bare", value), 0);
  EXPECT_STREQ(value.GetString(), "abc");
  ASSERT_EQ(key->GetValue(u"Big", value), 0);
  EXPECT_EQ(std::string(value.GetString()), big);
  EXPECT_EQ(key->GetValue(u"Missing", value), ZQ_E_FAIL);

  // The other view does not see the 32-bit program's key.
  RCPtr<LRegistryKey> native = LRegistryKey::Create(2, u"Software\\Corvix\\KR4400", true);
  EXPECT_EQ(native->GetValue(u"Name", value), ZQ_E_FAIL);
  ASSERT_EQ(reg.CreateKey(kKey), Sim::RegStatus::Ok);
  reg.SetString(kKey, Sim::RegView::Native, "Name", "native");
  // The same object failed a moment ago, before the key existed. It looks the key up anew for each
  // operation, so it succeeds now without being created again.
  ASSERT_EQ(native->GetValue(u"Name", value), 0);
  EXPECT_STREQ(value.GetString(), "native");
}

TEST_F(SettingsTest, RegistrySubKeysAndOpenState) {
  Sim::Registry& reg = Sim::Registry::Instance();
  // The registry is empty at this point, so each call has to make the whole path above the subkey
  // as well.
  for (const char* sub : {"Alpha", "beta", "Gamma"}) reg.CreateKey(std::string(kKey) + "\\" + sub);
  reg.SetString(std::string(kKey) + "\\Alpha", Sim::RegView::Native, "Value", "in alpha");

  RCPtr<LRegistryKey> key = LRegistryKey::Create(2, u"Software\\Corvix\\KR4400", true);
  WStringArray names;
  ASSERT_EQ(key->GetSubKeyNames(names), 0);
  ASSERT_EQ(names.GetCount(), 3);
  std::vector<std::string> got;
  for (int i = 0; i < names.GetCount(); ++i) got.push_back(U(*names.GetAtConstPtr(i)));
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("Alpha", "beta", "Gamma"));
  EXPECT_FALSE(key->IsOpen());  // closed again after each operation

  // The subkey comes back closed. GetValue opens it for the one read and closes it again, so a
  // caller holds no open handle between calls.
  RCPtr<LRegistryKey> alpha = key->OpenSubKey(u"Alpha");
  ASSERT_TRUE(alpha);
  EXPECT_FALSE(alpha->IsOpen());
  Variant value;
  ASSERT_EQ(alpha->GetValue(u"Value", value), 0);
  EXPECT_STREQ(value.GetString(), "in alpha");
  EXPECT_FALSE(alpha->IsOpen());
  EXPECT_FALSE(key->OpenSubKey(u"alpha"));  // names compare with their case
  EXPECT_FALSE(key->OpenSubKey(u"Delta"));

  EXPECT_EQ(alpha->Open(), 0);
  // As with File, a second Open answers 1 and changes nothing. After an explicit Open the value
  // read no longer closes the key.
  EXPECT_EQ(alpha->Open(), 1);
  ASSERT_EQ(alpha->GetValue(u"Value", value), 0);
  EXPECT_TRUE(alpha->IsOpen());  // opened explicitly: stays open

  // A root index beyond the four roots fails everything.
  RCPtr<LRegistryKey> bad = LRegistryKey::Create(7, u"Software\\Corvix\\KR4400", true);
  EXPECT_EQ(bad->Open(), ZQ_E_FAIL);
  EXPECT_EQ(bad->GetValue(u"Value", value), ZQ_E_FAIL);
  EXPECT_EQ(bad->GetSubKeyNames(names), ZQ_E_FAIL);
  EXPECT_FALSE(bad->OpenSubKey(u"Alpha"));
  // A valid root with a path that does not exist: Create still hands out an object, and the
  // failure shows at the first operation.
  RCPtr<LRegistryKey> absent = LRegistryKey::Create(1, u"Software\\Nobody", true);
  EXPECT_EQ(absent->GetSubKeyNames(names), ZQ_E_FAIL);
}

// ---- ini settings

std::string RunProgram(const std::string& root, const char* mode, int* status) {
  // The settings run in a process of their own, so nothing kept in this process can stand in for
  // what was saved. Output is read to its end before pclose, which waits for the child and gives
  // its wait status; 0 means a normal exit with code 0.
  const std::string command = ProgramFolder() + "/Framework_IniRunProgram " + root + " " + mode;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  *status = pipe ? pclose(pipe) : -1;
  return out;
}

// Both runs share one machine root and nothing else. The first prints 1 and 0, the second 0 and 2,
// so the second line cannot come from the values the first started with: it has to be read from
// the two files.
TEST_F(SettingsTest, SettingsSurviveFromOneRunToTheNext) {
  int status = 0;
  EXPECT_EQ(RunProgram(root, "write", &status), "RendererType=1 CurrentSkinIndex=0\n");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(Host("C:\\ProgramData\\Corvix\\KR4400\\AppSettings.ini")));
  EXPECT_TRUE(fs::exists(Host("C:\\Users\\Default\\AppData\\Roaming\\Corvix\\KR4400\\UserSettings.ini")));
  EXPECT_EQ(RunProgram(root, "read", &status), "RendererType=0 CurrentSkinIndex=2\n");
  EXPECT_EQ(status, 0);
}

// The way back from Host(): a host path becomes the platform path that the settings calls expect.
WString PlatformFolder(const std::string& host) { return W(KrWin32::PlatformPath(host)); }

TEST_F(SettingsTest, LongValueComesThroughTheRetry) {
  RCPtr<LIniFileManager> settings = LIniFileManager::Create();
  ASSERT_EQ(settings->Load(u""), 0);
  // A repeated Load answers 1 and is not counted: at the end one Unload releases the library, and
  // the next already answers 1.
  ASSERT_EQ(settings->Load(u""), 1);
  ULONG file = 0;
  ASSERT_EQ(settings->OpenIniFile(PlatformFolder(root) + WString(u"\\Long.ini"), u"1", u"Test", file), 0);
  // Longer than the first text buffer, which holds 1024 characters in
  // TextRetryFollowsTheAskedSizeUpToTheCap, so both the value and the array item have to be
  // fetched a second time.
  const std::string text(3000, 'L');
  ASSERT_EQ(settings->SetIniValueStr(file, u"Skins\\Path", W(text)), 0);
  WString read;
  ASSERT_EQ(settings->GetIniValueStr(file, u"Skins\\Path", u"default", read), 0);
  EXPECT_EQ(U(read), text);
  ASSERT_EQ(settings->SetArrayCount(file, u"Recent", 1), 0);
  ASSERT_EQ(settings->SetArrayItemAt(file, u"Recent", 0, W(text)), 0);
  ASSERT_EQ(settings->GetArrayItemAt(file, u"Recent", 0, read), 0);
  EXPECT_EQ(U(read), text);
  // A missing key is no failure: the call answers 1 and hands out the default.
  EXPECT_EQ(settings->GetIniValueStr(file, u"Skins\\Other", u"default", read), 1);
  EXPECT_EQ(read, WString(u"default"));
  // The node was not made by a call of its own; storing Skins\Path brought it into being.
  EXPECT_TRUE(settings->DoesNodeExist(file, u"Skins"));
  EXPECT_EQ(settings->CloseIniFile(file), 0);
  EXPECT_EQ(settings->Unload(), 0);
  EXPECT_EQ(settings->Unload(), 1);
}

// Every call of a proxy without its library fails and presets its outputs.
void ExpectEveryCallFails(CIniFileManagerProxy& proxy) {
  // Outputs start with values other than the expected ones (99, 5, "stale"), so a call that failed
  // without writing its output would be noticed.
  ULONG file = 99;
  EXPECT_EQ(proxy.OpenIniFile(u"C:\\x.ini", u"1", u"T", file), ZQ_E_FAIL);
  EXPECT_EQ(file, 0u);
  EXPECT_EQ(proxy.WriteIniFile(1), ZQ_E_FAIL);
  EXPECT_EQ(proxy.CloseIniFile(1), ZQ_E_FAIL);
  EXPECT_FALSE(proxy.DoesNodeExist(1, u""));
  LONG number = 0;
  EXPECT_EQ(proxy.GetIniValueInt(1, u"RendererType", 1, number), ZQ_E_FAIL);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(proxy.SetIniValueInt(1, u"RendererType", 0), ZQ_E_FAIL);
  WString text(u"stale");
  EXPECT_EQ(proxy.GetIniValueStr(1, u"Key", u"fallback", text), ZQ_E_FAIL);
  EXPECT_EQ(text, WString(u"fallback"));
  EXPECT_EQ(proxy.SetIniValueStr(1, u"Key", u"v"), ZQ_E_FAIL);
  ULONG count = 5;
  EXPECT_EQ(proxy.GetKeyCount(1, u"", count), ZQ_E_FAIL);
  EXPECT_EQ(count, 0u);
  text = u"stale";
  EXPECT_EQ(proxy.GetKeyNameAt(1, u"", 0, text), ZQ_E_FAIL);
  EXPECT_TRUE(text.IsEmpty());
  count = 5;
  EXPECT_EQ(proxy.GetArrayCount(1, u"A", count), ZQ_E_FAIL);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(proxy.SetArrayCount(1, u"A", 1), ZQ_E_FAIL);
  text = u"stale";
  EXPECT_EQ(proxy.GetArrayItemAt(1, u"A", 0, text), ZQ_E_FAIL);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(proxy.SetArrayItemAt(1, u"A", 0, u"v"), ZQ_E_FAIL);
  EXPECT_EQ(proxy.RemoveArrayItemAt(1, u"A", 0), ZQ_E_FAIL);
}

// Load is all or nothing: if the library or one of its functions is not found, the proxy stays
// unloaded and answers each call with a failure.
TEST_F(SettingsTest, MissingOrIncompleteLibraryFailsEveryCall) {
  fs::create_directories(root + "/empty");
  {
    SCOPED_TRACE("no library in the folder");
    CIniFileManagerProxy proxy;
    EXPECT_EQ(proxy.Load(PlatformFolder(root + "/empty")), ZQ_E_FAIL);
    EXPECT_FALSE(proxy.IsLoaded());
    ExpectEveryCallFails(proxy);
    EXPECT_EQ(proxy.Unload(), 1);
  }
  {
    SCOPED_TRACE("one function missing");
    CIniFileManagerProxy proxy;
    EXPECT_EQ(proxy.Load(PlatformFolder(ProgramFolder() + "/partial-brindle")), ZQ_E_FAIL);
    ExpectEveryCallFails(proxy);
  }
  {
    SCOPED_TRACE("a folder that is not absolute is never searched for");
    const std::string cwd = fs::current_path().string();
    fs::current_path(ProgramFolder());  // a Brindle library lies here
    CIniFileManagerProxy proxy;
    // From the folder made current above, this path leads back to that same folder, where a
    // library would be found. It is refused because it is relative, not because nothing is there.
    EXPECT_EQ(proxy.Load(u"partial-brindle\\..\\"), ZQ_E_FAIL);
    EXPECT_EQ(proxy.Load(u"."), ZQ_E_FAIL);
    // The current directory belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(cwd);
  }
  {
    SCOPED_TRACE("a drive folder of the machine");
    fs::create_directories(Host("C:\\Apps"));
    fs::copy_file(ProgramFolder() + "/Brindle.so", Host("C:\\Apps") + "/Brindle.so");
    // The platform name ends in .dll while the file on disk ends in .so: the resolver maps the
    // drive to the machine root and swaps the ending.
    EXPECT_EQ(KrWin32::ResolveModule("C:\\Apps\\Brindle.dll"), Host("C:\\Apps") + "/Brindle.so");
    CIniFileManagerProxy proxy;
    EXPECT_EQ(proxy.Load(u"C:\\Apps"), 0);
    EXPECT_TRUE(proxy.IsLoaded());
  }
}

TEST_F(SettingsTest, TextRetryFollowsTheAskedSizeUpToTheCap) {
  const WString folder = PlatformFolder(ProgramFolder() + "/fake-brindle");
  CIniFileManagerProxy proxy;
  ASSERT_EQ(proxy.Load(folder), 0);
  // Loading a module that is already loaded gives the same instance, so the counter read here is
  // the one the proxy's calls raise.
  HMODULE same = LoadLibraryW((folder + WString(u"\\Brindle.dll")).GetString());
  ASSERT_NE(same, nullptr);
  auto calls = reinterpret_cast<int (*)()>(GetProcAddress(same, "FakeTextCalls"));
  ASSERT_NE(calls, nullptr);

  struct Case {
    const char* key;
    ZQRESULT result;
    int calls;
    size_t length;  // of the text stored; npos: the default is kept
  };
  constexpr size_t kKept = std::string::npos;
  // The number in "grow" is the size asked for with its terminator, so 3001 leaves 3000
  // characters. 1048576 is the largest size followed; one more fails after the first call, without
  // a retry. "regrow" is too small again on the second call, and its code is returned without a
  // third. "unterminated" is cut at the 1024 characters of the first buffer.
  for (const Case& c : {Case{"small:hello", 0, 1, 5}, Case{"grow:3001", 0, 2, 3000},
                        Case{"grow:1048576", 0, 2, 1048575}, Case{"grow:1048577", ZQ_E_FAIL, 1, kKept},
                        Case{"regrow:5000", BRINDLE_E_BUFFER_TOO_SMALL, 2, kKept},
                        Case{"unterminated", 0, 1, 1024}, Case{"absent", BRINDLE_NOT_FOUND, 1, kKept}}) {
    SCOPED_TRACE(c.key);
    // The three text getters must follow the same retry rules, so each row runs through all of
    // them.
    for (int which = 0; which < 3; ++which) {
      // The library's counter runs on over all rows, so only the difference counts.
      const int before = calls();
      WString out(u"preset");
      ZQRESULT result;
      if (which == 0) {
        result = proxy.GetIniValueStr(7, c.key, u"preset", out);
      } else if (which == 1) {
        result = proxy.GetKeyNameAt(7, c.key, 0, out);
      } else {
        result = proxy.GetArrayItemAt(7, c.key, 0, out);
      }
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(calls() - before, c.calls);
      if (c.length == kKept) {
        // On failure the value getter leaves the caller's default in the output, while the other
        // two, which take no default, empty it.
        EXPECT_EQ(out, which == 0 ? WString(u"preset") : WString());
      } else {
        EXPECT_EQ(static_cast<size_t>(out.GetLength()), c.length);
      }
    }
  }
  // Gives back only the reference taken by LoadLibraryW above; the proxy holds its own.
  FreeLibrary(same);
}

}  // namespace
