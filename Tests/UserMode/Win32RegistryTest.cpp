// The Reg calls over the machine's store: views, value round trips in both
// text forms, buffer sizes, enumeration and access rights.
#include <gtest/gtest.h>

#include <cstring>

#include "SimRegistry.h"
#include "windows.h"

namespace {

using Sim::Registry;
using Sim::RegView;

// Runs the Reg calls in their narrow and wide forms against the simulated Registry singleton.
// Tests fill the store directly or through the calls and often read it back by the other way, so
// both sides have to agree on paths, views and text. A handle keeps the view and the rights it was
// opened with, and later calls are judged by these. The fixture empties the store around each
// test, so no test may rely on keys left by another.
const char* kDriverKey = "Software\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}";

// Registry is one instance for the whole process. Clearing before a test removes what other code
// left, and clearing after it leaves nothing behind, even when an ASSERT ends the test early.
class Win32Registry : public ::testing::Test {
 protected:
  void SetUp() override { Registry::Instance().Clear(); }
  void TearDown() override { Registry::Instance().Clear(); }
};

TEST_F(Win32Registry, ViewsTable) {
  Registry& reg = Registry::Instance();
  // In the store's own paths "Machine" stands where the calls use HKEY_LOCAL_MACHINE.
  std::string key = std::string("Machine\\") + kDriverKey;
  // The same path exists once in each view with a different value, so the text read back tells
  // which view a call reached.
  reg.CreateKey(key, RegView::Native);
  reg.CreateKey(key, RegView::Wow32);
  reg.SetString(key, RegView::Native, "DriverName", "native");
  reg.SetString(key, RegView::Wow32, "DriverName", "wow32");
  struct Case {
    HKEY root;
    const char* subKey;
    // Combined with the access rights in the open call; 0 asks for no particular view and gets the
    // native one.
    REGSAM view;
    const char* expected;  // null: the key does not open
  } cases[] = {
      {HKEY_LOCAL_MACHINE, kDriverKey, 0, "native"},
      {HKEY_LOCAL_MACHINE, kDriverKey, KEY_WOW64_64KEY, "native"},
      {HKEY_LOCAL_MACHINE, kDriverKey, KEY_WOW64_32KEY, "wow32"},
      {HKEY_LOCAL_MACHINE, "Software\\WOW6432Node\\Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}", 0,
       "wow32"},
      {HKEY_LOCAL_MACHINE, "SOFTWARE\\halvorn\\AUDIO\\drivers\\{F4032BC1-5036-4556-A305-7022AD85A20F}\\",
       KEY_WOW64_32KEY, "wow32"},
      {HKEY_CURRENT_USER, kDriverKey, 0, nullptr},
      {HKEY_LOCAL_MACHINE, "Software\\Halvorn\\Nothing", KEY_WOW64_32KEY, nullptr},
  };
  // The rows also show that a WOW6432Node path reaches the 32-bit keys without a view flag, that
  // case and a trailing backslash do not matter, and that keys under one root are not found under
  // another.
  for (const Case& c : cases) {
    HKEY h = nullptr;
    LSTATUS status = RegOpenKeyExA(c.root, c.subKey, 0, KEY_QUERY_VALUE | c.view, &h);
    if (!c.expected) {
      EXPECT_EQ(status, ERROR_FILE_NOT_FOUND) << c.subKey;
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_EQ(status, ERROR_SUCCESS) << c.subKey << " view " << c.view;
    char value[64] = {};
    // The size goes in as the buffer's capacity in bytes and comes out as the bytes of the value,
    // so it is set anew for each query.
    DWORD size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExA(h, "DriverName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(value, c.expected) << c.subKey << " view " << c.view;
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  }

  // A key opened in the 32-bit view stays there for relative opens.
  HKEY software = nullptr, sub = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ | KEY_WOW64_32KEY, &software), ERROR_SUCCESS);
  // No view flag is given here, so the 32-bit view can only come from the parent handle.
  ASSERT_EQ(RegOpenKeyExA(software, "Halvorn\\Audio\\Drivers\\{f4032bc1-5036-4556-a305-7022ad85a20f}", 0,
                          KEY_READ, &sub),
            ERROR_SUCCESS);
  char value[16] = {};
  DWORD size = sizeof value;
  RegQueryValueExA(sub, "DriverName", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  EXPECT_STREQ(value, "wow32");
  RegCloseKey(sub);
  RegCloseKey(software);
}

TEST_F(Win32Registry, StringValuesInBothForms) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  // The parent key Kr does not exist yet either; the call creates the whole path.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kr\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // Written wide (UTF-16 with terminator), read narrow (UTF-8).
  const char16_t wide[] = u"Gr\u00fc\u00dfe";
  // The size is in bytes and counts the terminator: 6 units of 2 bytes make 12.
  ASSERT_EQ(RegSetValueExW(h, u"Greeting", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide), sizeof wide),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks only for the size. It is the narrow size, not the 12 bytes written,
  // and the next query passes it on as its buffer size.
  ASSERT_EQ(RegQueryValueExA(h, "Greeting", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);  // "Gr" + 2 x 2 bytes + terminator
  char narrow[8];
  // Value names, like key names, match without regard to case.
  ASSERT_EQ(RegQueryValueExA(h, "greeting", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size), ERROR_SUCCESS);
  EXPECT_STREQ(narrow, "Gr\xC3\xBC\xC3\x9F" "e");
  // Written narrow, read wide.
  const char multi[] = "one\0two\0";
  ASSERT_EQ(RegSetValueExA(h, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  char16_t back[16] = {};
  size = sizeof back;
  ASSERT_EQ(RegQueryValueExW(h, u"List", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // The same 9 characters take 18 bytes in the wide form.
  EXPECT_EQ(size, sizeof(u"one\0two\0"));
  // Compared as memory because a string comparison would stop at the zero after "one".
  EXPECT_EQ(std::memcmp(back, u"one\0two\0", size), 0);
  // Binary and DWORD values pass as they are in both forms.
  DWORD count = 3;
  ASSERT_EQ(RegSetValueExA(h, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), 4), ERROR_SUCCESS);
  DWORD read = 0;
  size = sizeof read;
  ASSERT_EQ(RegQueryValueExW(h, u"Count", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  RegCloseKey(h);
  // Read straight from the store, the text written wide comes back as UTF-8.
  EXPECT_EQ(Registry::Instance().GetString("Machine\\Software\\Kr\\Test", RegView::Native, "Greeting"),
            "Gr\xC3\xBC\xC3\x9F" "e");
}

TEST_F(Win32Registry, QueryBufferSizes) {
  Registry::Instance().CreateKey("Machine\\Software\\Kr");
  Registry::Instance().SetString("Machine\\Software\\Kr", RegView::Native, "Path", "C:\\Kr");
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kr", 0, KEY_QUERY_VALUE, &h), ERROR_SUCCESS);
  BYTE buf[32];
  // The stored text C:\Kr has 5 characters; with the terminator that is 6 units or 12 bytes in the
  // wide form. The rows go from a plain size query through one byte too few to an exact and a
  // larger buffer.
  struct Case {
    bool withData;
    DWORD size;
    LSTATUS status;
    // The needed size comes back in every row, also on ERROR_MORE_DATA, so a caller can allocate
    // and try again.
    DWORD sizeAfter;
  } cases[] = {
      {false, 0, ERROR_SUCCESS, 12},  // size query
      {true, 11, ERROR_MORE_DATA, 12},
      {true, 12, ERROR_SUCCESS, 12},
      {true, 32, ERROR_SUCCESS, 12},
  };
  for (const Case& c : cases) {
    // A known fill in each round makes any write to the buffer visible.
    std::memset(buf, 0x5a, sizeof buf);
    DWORD size = c.size;
    EXPECT_EQ(RegQueryValueExW(h, u"Path", nullptr, nullptr, c.withData ? buf : nullptr, &size), c.status) << c.size;
    EXPECT_EQ(size, c.sizeAfter) << c.size;
    if (c.status == ERROR_MORE_DATA) {
      EXPECT_EQ(buf[0], 0x5a);  // nothing written
    }
  }
  // A data buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExW(h, u"Path", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(h, u"Missing", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // A null name means the key's default value, which this key was never given.
  EXPECT_EQ(RegQueryValueExW(h, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);  // no default
  RegCloseKey(h);
}

TEST_F(Win32Registry, EnumerateSubKeys) {
  Registry& reg = Registry::Instance();
  // Created out of order and in mixed case. Plain byte order would put "Beta" before "alpha", so
  // the expected list shows sorting without regard to case.
  for (const char* k : {"Beta", "alpha", "Gamma-Long-Name"}) reg.CreateKey(std::string("Machine\\Software\\Kr\\") + k);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kr", 0, KEY_READ, &h), ERROR_SUCCESS);
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // Set again in each round, because the call replaces the capacity with the length of the name,
    // without its terminator.
    DWORD length = sizeof name;
    LSTATUS status = RegEnumKeyExA(h, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    // This status is the normal end of the loop; any other failure stops the test at the ASSERT
    // below.
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(length, std::strlen(name));
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Gamma-Long-Name"}));
  char16_t wide[16];
  DWORD length = 15;  // "Gamma-Long-Name" is 15 units: no room for the terminator
  EXPECT_EQ(RegEnumKeyExW(h, 2, wide, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // One more unit makes room for the terminator, yet the length returned is 15 again.
  length = 16;
  EXPECT_EQ(RegEnumKeyExW(h, 2, wide, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(std::u16string(wide), u"Gamma-Long-Name");
  EXPECT_EQ(RegEnumKeyExW(h, 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // Added to the store while the handle is open; the query below sees it, so the handle holds no
  // old copy of the key.
  reg.SetString("Machine\\Software\\Kr", RegView::Native, "LongerValueName", "12345");
  DWORD subKeys = 0, maxSubKey = 0, values = 0, maxValueName = 0, maxValue = 0;
  EXPECT_EQ(RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, &maxValueName,
                             &maxValue, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 3u);
  EXPECT_EQ(maxSubKey, 15u);
  EXPECT_EQ(values, 1u);
  // Name lengths are in characters without the terminator, and "LongerValueName" has 15.
  EXPECT_EQ(maxValueName, 15u);
  // Data is measured in bytes with the terminator: "12345" takes 6 units of 2 bytes.
  EXPECT_EQ(maxValue, 12u);
  RegCloseKey(h);
}

TEST_F(Win32Registry, RightsHandlesAndDeletedKeys) {
  Registry& reg = Registry::Instance();
  reg.CreateKey("Machine\\Software\\Kr");
  HKEY readOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kr", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
  DWORD v = 1;
  // KEY_READ does not include the right to set values, and the handle's rights decide, whatever
  // the key itself would allow.
  EXPECT_EQ(RegSetValueExA(readOnly, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  HKEY created = nullptr;
  // Asking for KEY_ALL_ACCESS on the child does not help: the parent handle needs the right to
  // create subkeys.
  EXPECT_EQ(RegCreateKeyExA(readOnly, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
            ERROR_ACCESS_DENIED);
  HKEY queryOnly = nullptr;
  // KEY_QUERY_VALUE covers reading values only; listing subkeys needs a right of its own.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kr", 0, KEY_QUERY_VALUE, &queryOnly), ERROR_SUCCESS);
  char name[8];
  DWORD length = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(queryOnly, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  HKEY writable = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kr", 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &writable),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(writable, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  // Null data is refused when the size says that 4 bytes should follow.
  EXPECT_EQ(RegSetValueExA(writable, "v", 0, REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
  // The key goes away under an open handle.
  reg.DeleteTree("Machine\\Software\\Kr");
  DWORD size = 4;
  // A handle to a deleted key gives its own error, so a caller can tell it from a value that is
  // missing.
  EXPECT_EQ(RegQueryValueExA(writable, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExA(writable, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
  // Handles outlive their key and still have to be closed.
  for (HKEY h : {readOnly, queryOnly, writable}) EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(writable), ERROR_INVALID_HANDLE);  // twice
  // Closing a predefined root succeeds and does not invalidate it, as the calls below go on using
  // it.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Starts out non-null so that the check below proves the failed open wrote null.
  HKEY out = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(writable, "x", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A leading backslash is refused, unlike the trailing one accepted in ViewsTable.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &out), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
            ERROR_INVALID_PARAMETER);
  // A created key that existed already reports so.
  DWORD disposition = 0;
  // DeleteTree removed Kr above, so this creates it again together with A.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kr\\A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  RegCloseKey(out);
  // The other spelling finds the same key, so nothing new is created and the handle opens the
  // existing one.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\kr\\a", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(out);
}

}  // namespace
