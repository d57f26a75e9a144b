// Device interfaces of the kernel stand-in: registration and links, state
// changes and their hook, the interface's key, removal with the physical
// device; file objects of opens.
#include "KernelTestSupport.h"

namespace {

// Printed as text, these values give the braced form that ends each link,
// {0a0b0c0d-1111-2222-3344-5566778899aa}. The first two of the eight single bytes make up its
// fourth group.
KR_DEFINE_GUID(kClass, 0x0a0b0c0d, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa);

// Gives each test one driver and one unattached device with a hardware ID, which stands as the
// physical device. A hook logs each state change as "+path" or "-path", so a test can check both
// how many there were and their order.
class KernelInterfaces : public KernelTest::KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    driver = KrKernel::CreateDriverObject(u"\\Driver\\IfTest");
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo), STATUS_SUCCESS);
    // Hardware IDs form a list that ends in an empty string, so the explicit \0 and the literal's
    // own terminator are both needed, and sizeof counts both.
    const char16_t ids[] = u"USB\\VID_1234&PID_5678\0";
    KrKernel::SetDeviceProperty(pdo, DevicePropertyHardwareID, ids, sizeof ids);
    // The hook captures this fixture, so the previous one has to be put back before the fixture
    // goes away.
    previous = KrKernel::SetDeviceInterfaceHook([this](const KrKernel::DeviceInterfaceRecord& r) {
      changes.push_back(std::string(r.enabled ? "+" : "-") + r.userPath);
    });
  }
  void TearDown() override {
    // A test that deletes the device itself sets pdo to null to prevent a second deletion here.
    // The device goes before its driver object, and while the hook is still in place.
    if (pdo) IoDeleteDevice(pdo);
    KrKernel::SetDeviceInterfaceHook(previous);
    KrKernel::DeleteDriverObject(driver);
    KernelFixture::TearDown();
  }
  // Without a reference the call gets a null pointer rather than an empty string. The link starts
  // out zeroed, and the caller frees a returned one with RtlFreeUnicodeString.
  UNICODE_STRING Register(const char16_t* reference, NTSTATUS expected = STATUS_SUCCESS) {
    UNICODE_STRING ref, link{};
    RtlInitUnicodeString(&ref, reference);
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kClass, reference ? &ref : nullptr, &link), expected);
    return link;
  }

  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  KrKernel::DeviceInterfaceHook previous;
  std::vector<std::string> changes;
};

TEST_F(KernelInterfaces, LinksNameTheDeviceTheClassAndTheReference) {
  UNICODE_STRING plain = Register(nullptr), named = Register(u"Out"), again = Register(u"Out");
  // Length counts bytes, so half of it is the number of UTF-16 units.
  std::u16string a(plain.Buffer, plain.Length / 2), b(named.Buffer, named.Length / 2);
  EXPECT_EQ(a.rfind(u"\\??\\USB#VID_1234&PID_5678#", 0), 0u);
  // The tail is 39 units long: the # and the 38 characters of the braced GUID.
  EXPECT_EQ(a.substr(a.size() - 39), u"#{0a0b0c0d-1111-2222-3344-5566778899aa}");
  EXPECT_EQ(b, a + u"\\Out");
  EXPECT_EQ(std::u16string(again.Buffer, again.Length / 2), b);  // registered once
  EXPECT_EQ(KrKernel::DeviceInterfaces(&kClass, false).size(), 2u);
  EXPECT_TRUE(KrKernel::DeviceInterfaces(&kClass, true).empty());
  // A backslash sets the reference off from the rest of the link, so a reference that contains one
  // is refused.
  Register(u"a\\b", STATUS_INVALID_PARAMETER);
  RtlFreeUnicodeString(&plain);
  RtlFreeUnicodeString(&named);
  RtlFreeUnicodeString(&again);
  EXPECT_EQ(again.Buffer, nullptr);
}

TEST_F(KernelInterfaces, StateChangesAreReportedOnceAndGoWithTheDevice) {
  UNICODE_STRING link = Register(u"Out");
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  // Repeating the current state gets a status of its own and does not reach the hook, as the count
  // of changes below confirms.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
  auto enabled = KrKernel::DeviceInterfaces(&kClass, true);
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].userPath.rfind("\\\\?\\USB#VID_1234", 0), 0u);
  EXPECT_EQ(enabled[0].referenceString, u"Out");
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  // Deleting the physical device disables and forgets its interfaces.
  IoDeleteDevice(pdo);
  pdo = nullptr;
  // Enable, disable, enable, and the disable caused by the deletion make four. The two repeated
  // requests add nothing.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], "+" + enabled[0].userPath);
  EXPECT_EQ(changes[1], "-" + enabled[0].userPath);
  EXPECT_EQ(changes[3], "-" + enabled[0].userPath);
  EXPECT_TRUE(KrKernel::DeviceInterfaces(&kClass, false).empty());
  // The link string belongs to the test and outlives the device; it just no longer names an
  // interface.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE key;
  EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
  RtlFreeUnicodeString(&link);
}

TEST_F(KernelInterfaces, RegistrationIsForPhysicalDevicesAtPassiveLevel) {
  PDEVICE_OBJECT upper = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
  ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, pdo), pdo);
  UNICODE_STRING link{};
  // Once attached above pdo, upper is not the bottom of the stack, so it cannot own an interface.
  EXPECT_EQ(IoRegisterDeviceInterface(upper, &kClass, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  EXPECT_EQ(top, upper);
  // IoGetAttachedDeviceReference took a reference on the device it returned, which has to be
  // dropped here.
  ObDereferenceObject(top);
  {
    KernelTest::BugCheckCatcher catcher;
    KIRQL irql = KeRaiseIrqlToDpcLevel();
    // With the catcher in scope the bug check is only counted and the call still returns a status.
    EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kClass, nullptr, &link), STATUS_INVALID_DEVICE_STATE);
    KeLowerIrql(irql);
    EXPECT_EQ(catcher.Count(), 1u);
  }
  IoDetachDevice(pdo);
  IoDeleteDevice(upper);
}

TEST_F(KernelInterfaces, LastFileClosedOnAStackIsReported) {
  std::vector<PDEVICE_OBJECT> reported;
  auto before = KrKernel::SetLastFileClosedHook([&](PDEVICE_OBJECT d) { reported.push_back(d); });
  PFILE_OBJECT a = KrKernel::CreateFileObject(pdo, u"\\x", nullptr);
  PFILE_OBJECT b = KrKernel::CreateFileObject(pdo, u"", a);
  EXPECT_EQ(std::u16string(a->FileName.Buffer, a->FileName.Length / 2), u"\\x");
  EXPECT_EQ(b->RelatedFileObject, a);
  EXPECT_EQ(KrKernel::OpenFileCount(pdo), 2u);
  // One of the two files is still open after this, so the hook must stay silent until b is deleted
  // as well.
  KrKernel::DeleteFileObject(a);
  EXPECT_TRUE(reported.empty());
  KrKernel::DeleteFileObject(b);
  EXPECT_EQ(reported, std::vector<PDEVICE_OBJECT>{pdo});
  EXPECT_EQ(KrKernel::OpenFileCount(pdo), 0u);
  // The installed hook refers to the local vector, so it must not stay in place after the test
  // returns.
  KrKernel::SetLastFileClosedHook(before);
}

}  // namespace
