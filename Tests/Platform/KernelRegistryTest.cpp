/*
 * Checks that the kernel registry calls and the Sim::Registry store are two views of the same
 * data. Tests write on one side and read on the other, and also pin down the statuses and buffer
 * rules a driver depends on. The helpers wrap the Zw calls by building the counted strings and
 * object attributes these need. The store and the count of open handles are global, so the fixture
 * empties the store around each test and expects the handle count to return to its starting value.
 */
#include <string>
#include <vector>

#include "KernelTestSupport.h"
#include "SimRegistry.h"

using namespace KernelTest;

namespace {

class RegistryTest : public KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    Sim::Registry::Instance().Clear();
    handlesBefore = KrKernel::OpenRegistryHandleCount();
  }
  // Runs even when an ASSERT has ended the test early, in which case a key still open at that
  // point is reported as a leak on top of the first failure.
  void TearDown() override {
    EXPECT_EQ(KrKernel::OpenRegistryHandleCount(), handlesBefore) << "a key handle leaked";
    Sim::Registry::Instance().Clear();
    KernelFixture::TearDown();
  }

  // Opens a key, or creates it when create is set. With a root handle the path is taken relative
  // to that key, otherwise it must be a full path. The disposition is filled in only on the create
  // route.
  NTSTATUS Open(const char16_t* path, HANDLE* key, ACCESS_MASK access = KEY_READ, bool create = false,
                HANDLE root = nullptr, ULONG* disposition = nullptr) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    if (create) return ZwCreateKey(key, access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, disposition);
    return ZwOpenKey(key, access, &attributes);
  }

  // The cast is needed because ZwSetValueKey takes a non-const pointer. The size is in bytes, and
  // for strings it has to include the terminator if one is to be stored.
  static NTSTATUS Set(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return ZwSetValueKey(key, &value, 0, type, const_cast<void*>(data), size);
  }

  // The vector's current size is passed as the capacity, so callers must size it beforehand; an
  // empty one asks only for the needed length.
  static NTSTATUS Query(HANDLE key, const char16_t* name, KEY_VALUE_INFORMATION_CLASS cls,
                        std::vector<UCHAR>& buffer, ULONG* result) {
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return ZwQueryValueKey(key, &value, cls, buffer.data(), ULONG(buffer.size()), result);
  }

  // Taken in SetUp after the store is cleared, as the baseline for the leak check.
  size_t handlesBefore = 0;
};

TEST_F(RegistryTest, KernelAndStoreSeeTheSameKeysAndValues) {
  HANDLE key;
  ULONG disposition = 0;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\Software\\Halvorn\\Audio", &key, KEY_ALL_ACCESS, true, nullptr,
                 &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
  ULONG count = 3;
  EXPECT_EQ(Set(key, u"Buffers", REG_DWORD, &count, sizeof(count)), STATUS_SUCCESS);
  EXPECT_EQ(Sim::Registry::Instance().GetDword("Machine\\Software\\Halvorn\\Audio", Sim::RegView::Native,
                                               "Buffers"),
            3u);
  ZwClose(key);

  Sim::Registry::Instance().SetString("Machine\\Software\\Halvorn\\Audio", Sim::RegView::Native, "Name", "Deck");
  // Spelled in different case from the path used to create the key, since lookups must ignore
  // case.
  ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\software\\halvorn\\audio", &key), STATUS_SUCCESS);
  std::vector<UCHAR> buffer(64);
  ULONG result = 0;
  ASSERT_EQ(Query(key, u"Name", KeyValuePartialInformation, buffer, &result), STATUS_SUCCESS);
  auto* partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
  EXPECT_EQ(partial->Type, ULONG(REG_SZ));
  EXPECT_EQ(partial->DataLength, 10u);  // "Deck" and its terminator in UTF-16
  // Builds the string up to the first zero character, so it relies on the terminator having been
  // stored with the data.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(partial->Data)), u"Deck");
  ZwClose(key);
  // The two failures differ: a missing key below the registry root is a name not found, while a
  // path outside the registry is a path not found. Neither may leave a handle open.
  EXPECT_EQ(Open(u"\\Registry\\Machine\\Software\\Nobody", &key), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Open(u"\\Device\\Something", &key), STATUS_OBJECT_PATH_NOT_FOUND);
}

// Every information class answers with the platform's rules for short
// buffers: below the fixed part nothing is written, below the whole the fixed
// part only; the needed size is always returned.
TEST_F(RegistryTest, QueryAnswersShortBuffersByTheRules) {
  HANDLE key;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\Software\\T", &key, KEY_ALL_ACCESS, true), STATUS_SUCCESS);
  const UCHAR data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(Set(key, u"Blob", REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);
  struct Case {
    KEY_VALUE_INFORMATION_CLASS cls;
    // Bytes before the variable part, the smallest buffer that gets anything written to it.
    ULONG fixed;
    ULONG full;
  };
  // Four characters of two bytes each; names in these structures carry no terminator.
  const ULONG name = 8;  // "Blob" in UTF-16
  // The full sizes come to 17, 20 and 33. In the last one the data starts at 20 + 8 = 28, already
  // a multiple of 4, so no padding is added.
  const std::vector<Case> cases = {
      {KeyValuePartialInformation, 12, 12 + 5},
      {KeyValueBasicInformation, 12, 12 + name},
      {KeyValueFullInformation, 20, 20 + name + 5},  // data after the name, 4-byte aligned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.cls));
    // Tries both sides of each limit. For the partial class these are 0, 11, 12, 16 and 17 bytes.
    for (ULONG length : {ULONG(0), c.fixed - 1, c.fixed, c.full - 1, c.full}) {
      // One byte more than the call is told about, filled with a marker. It catches a write past
      // the end, and it keeps buffer[0] valid when length is 0.
      std::vector<UCHAR> buffer(length + 1, 0xAB);
      UNICODE_STRING value;
      RtlInitUnicodeString(&value, u"Blob");
      ULONG result = 0;
      // A length of zero goes with a null buffer, the usual way to ask for the needed size.
      NTSTATUS status = ZwQueryValueKey(key, &value, c.cls, length ? buffer.data() : nullptr, length, &result);
      EXPECT_EQ(result, c.full) << length;
      if (length < c.fixed) {
        EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL) << length;
        EXPECT_EQ(buffer[0], 0xAB);
      } else if (length < c.full) {
        EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW) << length;
        // The cast suits all three classes because each begins with the title index followed by
        // the type.
        EXPECT_EQ(reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data())->Type, ULONG(REG_BINARY));
      } else {
        EXPECT_EQ(status, STATUS_SUCCESS) << length;
      }
      EXPECT_EQ(buffer[length], 0xAB) << "written past the buffer";
    }
  }
  std::vector<UCHAR> full(64);
  ULONG result;
  ASSERT_EQ(Query(key, u"Blob", KeyValueFullInformation, full, &result), STATUS_SUCCESS);
  auto* info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(full.data());
  EXPECT_EQ(info->DataLength, 5u);
  // DataOffset counts from the start of the structure, not from the end of the name.
  EXPECT_EQ(std::memcmp(full.data() + info->DataOffset, data, 5), 0);
  // NameLength is in bytes, so it is halved to get characters. The explicit count matters because
  // no terminator follows the name.
  EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), u"Blob");
  EXPECT_EQ(Query(key, u"Missing", KeyValuePartialInformation, full, &result), STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST_F(RegistryTest, EnumerationDeletionAndRelativeOpens) {
  HANDLE root;
  ASSERT_EQ(Open(u"\\Registry\\Machine\\Software\\E", &root, KEY_ALL_ACCESS, true), STATUS_SUCCESS);
  // Created in the reverse of the order expected later. Ordering by raw character code would put
  // "Beta" before "alpha", so the enumeration has to sort without regard to case.
  for (const char16_t* sub : {u"Beta", u"alpha"}) {
    HANDLE child;
    // A bare name together with the root handle creates the child directly below that key.
    ASSERT_EQ(Open(sub, &child, KEY_ALL_ACCESS, true, root), STATUS_SUCCESS);
    ZwClose(child);
  }
  ULONG one = 1, two = 2;
  Set(root, u"First", REG_DWORD, &one, 4);
  Set(root, u"Second", REG_DWORD, &two, 4);

  std::vector<std::u16string> keys;
  std::vector<UCHAR> buffer(128);
  ULONG result;
  // The index rises until the call reports no more entries. Any other failure ends the test
  // through the ASSERT, so the loop cannot run forever.
  for (ULONG i = 0;; ++i) {
    NTSTATUS status = ZwEnumerateKey(root, i, KeyBasicInformation, buffer.data(), ULONG(buffer.size()), &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
    keys.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"alpha", u"Beta"}));

  std::vector<std::u16string> values;
  for (ULONG i = 0;; ++i) {
    NTSTATUS status =
        ZwEnumerateValueKey(root, i, KeyValueBasicInformation, buffer.data(), ULONG(buffer.size()), &result);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ASSERT_EQ(status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer.data());
    values.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"First", u"Second"}));

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"First");
  EXPECT_EQ(ZwDeleteValueKey(root, &name), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(root, &name), STATUS_OBJECT_NAME_NOT_FOUND);
  // Subkey 0 exists, so the refusal is about the information class: KeyFullInformation is not
  // accepted for enumeration here.
  EXPECT_EQ(ZwEnumerateKey(root, 0, KeyFullInformation, buffer.data(), ULONG(buffer.size()), &result),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
  // No key is opened between these calls, so the old handle value cannot have been given to
  // another key, and both uses must be recognised as stale.
  EXPECT_EQ(ZwClose(root), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwSetValueKey(root, &name, 0, REG_DWORD, &one, 4), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, ThirtyTwoBitViewIsRedirected) {
  HANDLE key;
  // The view is chosen by a flag in the access mask; the path itself stays the ordinary one.
  ASSERT_EQ(Open(u"\\Registry\\Machine\\Software\\Halvorn", &key, KEY_ALL_ACCESS | KEY_WOW64_32KEY, true),
            STATUS_SUCCESS);
  ULONG v = 7;
  Set(key, u"V", REG_DWORD, &v, 4);
  ZwClose(key);
  // Reading the native view shows where the value really went: below WOW6432Node, and not under
  // the path that was asked for.
  EXPECT_EQ(Sim::Registry::Instance().GetDword("Machine\\Software\\WOW6432Node\\Halvorn", Sim::RegView::Native, "V"),
            7u);
  EXPECT_FALSE(Sim::Registry::Instance().GetDword("Machine\\Software\\Halvorn", Sim::RegView::Native, "V"));
}

TEST_F(RegistryTest, WriteRegistryValueRelativeToControlNeedsTheKey) {
  const char16_t text[] = u"Speakers";
  // The path is relative to the Control key. A missing key makes the write fail instead of being
  // created on the way. The size of 18 bytes covers eight characters and the terminator.
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"MediaCategories\\{X}", u"Name", REG_SZ,
                                  const_cast<char16_t*>(text), sizeof(text)),
            STATUS_OBJECT_NAME_NOT_FOUND);
  Sim::Registry::Instance().CreateKey("Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\{X}");
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"MediaCategories\\{X}", u"Name", REG_SZ,
                                  const_cast<char16_t*>(text), sizeof(text)),
            STATUS_SUCCESS);
  EXPECT_EQ(Sim::Registry::Instance().GetString("Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\{X}",
                                                Sim::RegView::Native, "Name"),
            "Speakers");
}

TEST_F(RegistryTest, DeviceKeysAreWhereTheBusPutThem) {
  PDRIVER_OBJECT driver = KrKernel::CreateDriverObject(u"\\Driver\\Reg");
  PDEVICE_OBJECT pdo, fdo;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
  // Stacks fdo on pdo, so that opening a key through the upper device has to find the one
  // registered for the device at the bottom.
  IoAttachDeviceToDeviceStack(fdo, pdo);
  HANDLE key;
  // No key has been registered for the device yet, so the open must fail and leave key without a
  // handle to close.
  EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
  const std::string path = "Machine\\System\\CurrentControlSet\\Enum\\USB\\X\\1\\Device Parameters";
  KrKernel::SetDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, path);
  ASSERT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
  ULONG v = 3;
  Set(key, u"Count", REG_DWORD, &v, 4);
  ZwClose(key);
  EXPECT_EQ(Sim::Registry::Instance().GetDword(path, Sim::RegView::Native, "Count"), 3u);
  // Only the device key was registered, so asking for the driver key fails, with a different
  // status from the one seen before registration.
  EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_PARAMETER);
  // IoDetachDevice takes the lower device. The stack is taken apart before either device is
  // deleted, and the driver object goes last because both devices belong to it.
  IoDetachDevice(pdo);
  IoDeleteDevice(fdo);
  IoDeleteDevice(pdo);
  KrKernel::DeleteDriverObject(driver);
}

}  // namespace
