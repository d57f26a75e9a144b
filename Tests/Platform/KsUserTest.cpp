// A user-mode client of the KS stand-in: finding the filter's interface,
// opening it by path, property requests with their size rules, events
// enabled, generated and disabled, and an unplug while a handle is open.
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "KsTestDriver.h"
#include "KsUserInternal.h"
#include "kr_ks_user.h"
#include "kr_win32.h"
#include "setupapi.h"
#include "windows.h"

namespace KsTest {
namespace {

// Fixture for tests that reach the driver as an application does. Each test starts with the device
// plugged and an empty driver log, so log comparisons see only what the test itself caused.
// Handles opened through it are remembered and closed before the device goes away, even when an
// assertion leaves a test early.
class KsUser : public KsFixture {
 protected:
  void SetUp() override {
    KsFixture::SetUp();
    KrKsUser::Connect();
    // The plug must follow Connect and the base setup, which creates the node. It runs the
    // driver's add and start, after which the interfaces can be found.
    ASSERT_EQ(node->Plug(), STATUS_SUCCESS);
    // Drops the entries of add and start; the tests compare the whole log, so leftovers would fail
    // them.
    State().TakeLog();
  }
  void TearDown() override {
    // Handles go first: the base teardown destroys the node and the bus and then expects no filter
    // blocks and no live devices, which an open handle would keep alive. Failed opens and handles
    // already closed are stored as INVALID_HANDLE_VALUE and skipped.
    for (HANDLE h : opened)
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    KsFixture::TearDown();
  }

  // Gives the path only when exactly one topology interface is enabled. With none or several it
  // returns an empty string, so the open that follows fails instead of picking one at random.
  std::string ControlPath() {
    auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
    return paths.size() == 1 ? paths[0] : std::string();
  }
  // The result is recorded even when the open fails; callers check it themselves.
  HANDLE OpenControl() {
    HANDLE h = CreateFileA(ControlPath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    opened.push_back(h);
    return h;
  }
  void Close(HANDLE& h) {
    CloseHandle(h);
    // The recorded copy is overwritten before h is reset, since h is the value searched for.
    // Without this, teardown would close the handle a second time.
    std::replace(opened.begin(), opened.end(), h, INVALID_HANDLE_VALUE);
    h = INVALID_HANDLE_VALUE;
  }

  // Handles still to be closed at teardown. A test that opens one without OpenControl adds it here
  // itself.
  std::vector<HANDLE> opened;
};

TEST_F(KsUser, SetupApiListsTheInterfaceAndTheFilterOpensByItsPath) {
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_TOPOLOGY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_TOPOLOGY, 0, &data));
  EXPECT_EQ(data.Flags, DWORD(SPINT_ACTIVE));
  DWORD required = 0;
  // The first call passes no buffer and fails on purpose; its only result is the byte count in
  // required.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  std::vector<uint8_t> buffer(required);
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
  // cbSize is the size of the fixed structure, not of the allocated buffer, which is longer
  // because the path follows in it.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // Two bytes short is one UTF-16 unit too few and must fail. The call also stores into required,
  // and the next line relies on the full size still being there.
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required - 2, &required, nullptr) == FALSE);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, &required, nullptr));
  // Index 1 is past the end: only the control filter is in the topology category, the wave factory
  // being registered under audio and render.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_TOPOLOGY, 1, &data));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
  std::u16string path = detail->DevicePath;
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The first destroy ended the list, so the same handle is refused now.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));

  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  opened.push_back(h);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // Exactly one create reached the driver, and listing the interface caused no callbacks.
  EXPECT_EQ(State().TakeLog(), (std::vector<std::string>{"FilterCreate"}));
  // The filter is a child of the descriptor's factory, with its context.
  PKSDEVICE ks = KsDevice();
  // The device is held while its factories and filters are walked, so that the hierarchy cannot
  // change underneath.
  KsAcquireDevice(ks);
  PKSFILTER filter = KsFilterFactoryGetFirstChildFilter(KsDeviceGetFirstChildFilterFactory(ks));
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Context, ks->Context);
  EXPECT_EQ(KsFilterGetNextSiblingFilter(filter), nullptr);
  EXPECT_EQ(KsFilterGetParentFilterFactory(filter), KsDeviceGetFirstChildFilterFactory(ks));
  KsReleaseDevice(ks);
  EXPECT_EQ(KrKernel::OpenFileCount(bus->PhysicalDevice()), 1u);
  Close(h);
  // The 16-byte marker FilterCreate put in the filter's bag is freed with the filter, without any
  // code in FilterClose; the pool count below relies on that.
  EXPECT_EQ(State().TakeLog(), (std::vector<std::string>{"FilterClose"}));
  EXPECT_EQ(KrKernel::OpenFileCount(bus->PhysicalDevice()), 0u);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(kContextTag).blocks, 1u);  // the device's context only: the bag freed the rest
}

// An application reads what the driver wrote under an interface's key (its
// friendly name) through the setup API's key of that interface.
TEST_F(KsUser, SetupApiOpensTheKeyTheDriverWritesForTheInterface) {
  // The lock covers only the walk to the factory; the link is used after the release.
  KsAcquireDevice(KsDevice());
  PUNICODE_STRING link = KsFilterFactoryGetSymbolicLink(KsDeviceGetFirstChildFilterFactory(KsDevice()));
  KsReleaseDevice(KsDevice());
  ASSERT_NE(link, nullptr);
  HANDLE written = nullptr;
  ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &written), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"FriendlyName");
  const char16_t text[] = u"Control Filter";
  // sizeof text counts the terminator: 14 characters and a null make 15 units, 30 bytes. REG_SZ
  // data is stored with its terminator, and the reader below builds a string from it.
  ASSERT_EQ(ZwSetValueKey(written, &name, 0, REG_SZ, const_cast<char16_t*>(text), sizeof text),
            STATUS_SUCCESS);
  ZwClose(written);

  HDEVINFO set =
      SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_TOPOLOGY, 0, &data));
  // This call reports failure as INVALID_HANDLE_VALUE and not as null, so a null check would miss
  // it.
  const HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  HKEY key = SetupDiOpenDeviceInterfaceRegKey(set, &data, 0, KEY_READ);
  ASSERT_NE(key, invalid) << GetLastError();
  char16_t value[64] = {};
  DWORD size = sizeof value, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(std::u16string(value), u"Control Filter");
  RegCloseKey(key);
  // Refused: a reserved word set, a record of the wrong size, a list that is
  // not one.
  EXPECT_EQ(SetupDiOpenDeviceInterfaceRegKey(set, &data, 1, KEY_READ), invalid);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SP_DEVICE_INTERFACE_DATA wrong = data;
  // Only cbSize differs from the valid record, so the refusal can come from nothing else.
  wrong.cbSize = sizeof wrong + 4;
  EXPECT_EQ(SetupDiOpenDeviceInterfaceRegKey(set, &wrong, 0, KEY_READ), invalid);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(SetupDiOpenDeviceInterfaceRegKey(&data, &data, 0, KEY_READ), invalid);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(KsUser, OpensOfUnknownReferenceStringsOrRemovedInterfacesFail) {
  std::string path = ControlPath();
  // The reference string ends the path, so the extra letter still names this device but matches
  // none of its create items.
  HANDLE h = CreateFileA((path + "x").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // No handle is open at this point, so the removal is granted and the path that was valid before
  // stops resolving.
  ASSERT_EQ(node->RequestRemove(), STATUS_SUCCESS);
  h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY).empty());
}

// One row of the property table: the request to send and the outcome expected. The returned count
// is checked for failures too.
struct PropertyCase {
  const char* name;
  GUID set;
  ULONG id;
  ULONG flags;
  // 24 is a plain KSPROPERTY, 32 a whole KSP_PIN; smaller values cut the same buffer short.
  DWORD propertySize;  // of the request sent (a KSP_PIN buffer)
  DWORD dataSize;
  DWORD error;     // ERROR_SUCCESS for success
  DWORD returned;  // bytes returned
};

class KsProperty : public KsUser, public ::testing::WithParamInterface<PropertyCase> {};

// Runs once per row. The request is always built as a full KSP_PIN and only the size passed along
// varies, so a short request is a truncated valid one.
TEST_P(KsProperty, SizesSetsAndOperationsAreChecked) {
  const PropertyCase& c = GetParam();
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  KSP_PIN request{};
  request.Property.Set = c.set;
  request.Property.Id = c.id;
  request.Property.Flags = c.flags;
  // Only kDoubled reads this field, and answers 21 * 2 = 42.
  request.PinId = 21;
  uint8_t data[16];
  // The fill pattern shows which bytes the call wrote; a zeroed buffer could hide a stray write of
  // zeros.
  std::memset(data, 0xAB, sizeof data);
  // No row expects 99, so a call that leaves the count untouched is noticed.
  DWORD returned = 99;
  BOOL ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, &request, c.propertySize, c.dataSize ? data : nullptr, c.dataSize,
                            &returned, nullptr);
  EXPECT_EQ(ok != FALSE, c.error == ERROR_SUCCESS);
  if (!ok) {
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(data[0], 0xAB);  // nothing written back
  }
  EXPECT_EQ(returned, c.returned);
  if (ok && c.id == kDoubled) {
    EXPECT_EQ(*reinterpret_cast<ULONGLONG*>(data), 42u);
  }
  if (ok && c.id == kValue && c.flags == KSPROPERTY_TYPE_GET) {
    EXPECT_EQ(*reinterpret_cast<ULONG*>(data), 7u);
    EXPECT_EQ(data[4], 0xAB);  // past the answer: the caller's bytes
  }
}

// The sizes follow the driver's property items. A 24-byte request for kDoubled is a complete
// KSPROPERTY but below that item's 32-byte minimum, and gets the same error as a 20-byte one. An
// item without a handler for the direction asked is reported like an unknown id: not found. With
// no data buffer a GET is a size query, which ends differently from a buffer that is merely too
// small. The row's name becomes part of the test's name, so it must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Ks, KsProperty,
    ::testing::Values(
        PropertyCase{"Get", kTestSet, kValue, KSPROPERTY_TYPE_GET, 24, 4, ERROR_SUCCESS, 4},
        PropertyCase{"GetIntoALargerBuffer", kTestSet, kValue, KSPROPERTY_TYPE_GET, 24, 16, ERROR_SUCCESS, 4},
        PropertyCase{"SizeQuery", kTestSet, kValue, KSPROPERTY_TYPE_GET, 24, 0, ERROR_MORE_DATA, 0},
        PropertyCase{"DataTooSmall", kTestSet, kValue, KSPROPERTY_TYPE_GET, 24, 2, ERROR_INSUFFICIENT_BUFFER, 2},
        PropertyCase{"RequestShorterThanAProperty", kTestSet, kValue, KSPROPERTY_TYPE_GET, 20, 4, 1784, 0},
        PropertyCase{"RequestShorterThanTheItemsMinimum", kTestSet, kDoubled, KSPROPERTY_TYPE_GET, 24, 8, 1784, 0},
        PropertyCase{"ItemWithItsOwnRequest", kTestSet, kDoubled, KSPROPERTY_TYPE_GET, 32, 8, ERROR_SUCCESS, 8},
        PropertyCase{"UnknownSet", kUnknownSet, kValue, KSPROPERTY_TYPE_GET, 24, 4, ERROR_NOT_FOUND, 0},
        PropertyCase{"UnknownId", kTestSet, 9, KSPROPERTY_TYPE_GET, 24, 4, ERROR_NOT_FOUND, 0},
        PropertyCase{"SetOfAGetOnlyItem", kTestSet, kDoubled, KSPROPERTY_TYPE_SET, 32, 8, ERROR_NOT_FOUND, 0},
        PropertyCase{"GetOfASetOnlyItem", kTestSet, kStarted, KSPROPERTY_TYPE_GET, 24, 4, ERROR_NOT_FOUND, 0},
        PropertyCase{"SetWithoutData", kTestSet, kStarted, KSPROPERTY_TYPE_SET, 24, 0, ERROR_SUCCESS, 0},
        PropertyCase{"NeitherGetNorSet", kTestSet, kValue, KSPROPERTY_TYPE_BASICSUPPORT, 24, 4,
                     ERROR_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<PropertyCase>& info) { return std::string(info.param.name); });

TEST_F(KsUser, SetThenGetAndTheHandlersStatusComesBack) {
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  KSPROPERTY p{};
  p.Set = kTestSet;
  p.Id = kValue;
  p.Flags = KSPROPERTY_TYPE_SET;
  ULONG value = 1234;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &returned, nullptr));
  // SetValue leaves the information count alone, so a successful SET returns no bytes.
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(State().value, 1234u);
  p.Flags = KSPROPERTY_TYPE_GET;
  // Cleared so that the 1234 read back can only come from the driver.
  value = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &returned, nullptr));
  EXPECT_EQ(value, 1234u);
  // A handler's failure reaches the caller: stop the device, then ask.
  ASSERT_EQ(node->QueryStop(), STATUS_SUCCESS);
  // DeviceStop clears the started flag while the handle stays open. SetStarted then answers
  // STATUS_UNSUCCESSFUL, which the caller sees as ERROR_GEN_FAILURE.
  ASSERT_EQ(node->Stop(), STATUS_SUCCESS);
  p.Id = kStarted;
  p.Flags = KSPROPERTY_TYPE_SET;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
  ASSERT_EQ(node->Start(), STATUS_SUCCESS);
  // The same handle works again after the restart, so a stop and start does not invalidate opens.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, nullptr, 0, &returned, nullptr));
}

// A request the handler keeps pending: the caller's thread waits until the
// driver completes it, a cancel ends it, or the filter's close completes it;
// only a successful completion writes back, and never beyond the answer. The
// request's copy goes with it (the fixture checks the "KsRq" blocks). A
// handle's close waits for the requests still running on it, so the close
// case sends the filter's close from the kernel half directly, as it would
// once the last reference to the open has gone.
TEST_F(KsUser, APendedRequestEndsWithItsCompletionItsCancelOrTheClose) {
  // How the pended request is brought to its end in each case.
  enum class End { Completed, Cancelled, Closed };
  struct Case {
    const char* name;
    End end;
    DWORD error;
    DWORD returned;
    ULONG first;  // the caller's first ULONG afterwards
  };
  // The 0xABABABAB rows expect the caller's buffer untouched. The closed row succeeds and still
  // returns nothing, because FilterClose completes what is left with success and a count of 0.
  const Case cases[] = {
      {"completed", End::Completed, ERROR_SUCCESS, 4, 0x55667788u},
      {"cancelled", End::Cancelled, 995 /* ERROR_OPERATION_ABORTED */, 0, 0xABABABABu},
      {"closed", End::Closed, ERROR_SUCCESS, 0, 0xABABABABu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* open = nullptr;
    // The open is made through the internal call, once per case, because the closed case needs the
    // raw open to close it directly and uses it up.
    ASSERT_EQ(KrKsUser::Internal::Open(ControlPath(), GENERIC_READ | GENERIC_WRITE, 0, &open), 0u);
    KSPROPERTY p{};
    p.Set = kTestSet;
    p.Id = kPended;
    p.Flags = KSPROPERTY_TYPE_GET;
    // Two ULONGs where the handler answers one, so the second shows whether anything is written
    // past the answer.
    ULONG data[2];
    std::memset(data, 0xAB, sizeof data);
    uint32_t returned = 99;
    // The initial ~0u means no result yet. It is atomic because this thread reads it while the
    // caller may still be running; returned and data are read only after the join.
    std::atomic<uint32_t> error{~0u};
    std::thread caller([&] {
      error = KrKsUser::Internal::Control(open, IOCTL_KS_PROPERTY, &p, sizeof p, data, sizeof data, &returned);
    });
    while (!PeekPended()) std::this_thread::yield();
    // The loop above ended because the request is on the driver's queue, so the caller must be
    // blocked inside its call.
    EXPECT_EQ(error.load(), ~0u);  // still waiting
    switch (c.end) {
      case End::Completed:
        EXPECT_TRUE(CompletePended(STATUS_SUCCESS, 0x55667788u));
        break;
      case End::Cancelled:
        // IoCancelIrp returns TRUE only if the request had a cancel routine to call. GetPended
        // passes none of its own, so this relies on the one the cancelable queue supplies.
        EXPECT_TRUE(IoCancelIrp(PeekPended()));
        break;
      case End::Closed:
        // The exchange leaves open null, so the close at the end of the loop does not run a second
        // time for this case.
        KrKsUser::Internal::Close(std::exchange(open, nullptr));
        break;
    }
    caller.join();
    EXPECT_EQ(error.load(), c.error);
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(data[0], c.first);
    EXPECT_EQ(data[1], 0xABABABABu);  // past the answer: the caller's bytes
    EXPECT_EQ(PeekPended(), nullptr);
    // The request's copy must be gone while the open still exists in the first two cases, not
    // merely after the close.
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsRq")).blocks, 0u);
    if (open) KrKsUser::Internal::Close(open);
  }
  // Through the system's own call the same request waits and completes.
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  KSPROPERTY p{};
  p.Set = kTestSet;
  p.Id = kPended;
  p.Flags = KSPROPERTY_TYPE_GET;
  ULONG value = 0;
  DWORD returned = 0;
  BOOL ok = FALSE;
  std::thread caller([&] { ok = DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &returned, nullptr); });
  while (!PeekPended()) std::this_thread::yield();
  // 31 differs from the initial 0, so the value checked below must be the driver's answer.
  EXPECT_TRUE(CompletePended(STATUS_SUCCESS, 31));
  caller.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 31u);
  EXPECT_EQ(returned, sizeof value);
}

TEST_F(KsUser, MethodsAnswerDataOnlyWhenTheyRead) {
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  KSMETHOD m{};
  m.Set = kTestMethods;
  m.Id = kDouble;
  m.Flags = KSMETHOD_TYPE_MODIFY;
  ULONG value = 21;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_KS_METHOD, &m, sizeof m, &value, sizeof value, &returned, nullptr));
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(returned, sizeof value);
  // Both ids run DoubleIt, which doubles its data and reports 4 bytes. The request's flags still
  // say MODIFY, so it is the item's WRITE type that discards the answer: value stays 42 rather
  // than 84, and the count is 0.
  m.Id = kForget;  // only writes: nothing comes back
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_KS_METHOD, &m, sizeof m, &value, sizeof value, &returned, nullptr));
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(returned, 0u);
  // Two bytes are below the 4 the method item asks for.
  uint8_t small[2] = {};
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_KS_METHOD, &m, sizeof m, small, sizeof small, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // The method set holds only ids 0 and 1.
  m.Id = 5;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_KS_METHOD, &m, sizeof m, &value, sizeof value, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
}

TEST_F(KsUser, RequestsWithUnusableUserBuffersAreRefused) {
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  KSPROPERTY p{};
  p.Set = kTestSet;
  p.Id = kValue;
  p.Flags = KSPROPERTY_TYPE_GET;
  ULONG value = 0;
  DWORD returned = 0;
  // Once ranges are registered, only they are the process's memory.
  KrKernel::AddUserRange(&p, sizeof p, false);
  // Only the request is registered so far. The answer's buffer lies outside the known ranges, so
  // the call fails although the pointer is valid in this process.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(998)  /* ERROR_NOACCESS */);
  KrKernel::AddUserRange(&value, sizeof value, true);
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &returned, nullptr));
  // The ranges are state shared by the whole test program and the fixture's setup does not reset
  // them; left in place, they would make later requests fail.
  KrKernel::ClearUserRanges();
  // A control code the filter does not serve.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_KS_RESET_STATE, &p, sizeof p, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
}

// An application's side of one enabled event. The driver's entry is found again through data, so
// the object must stay where it is between the enable and the disable.
struct ClientEvent {
  HANDLE event;
  KSEVENT request{};
  KSEVENTDATA data{};
};

// Adds the enable, disable and raise steps to the client fixture. Events made here are not
// tracked, so each test closes its own event handles.
class KsEvents : public KsUser {
 protected:
  ClientEvent Make(ULONG id) {
    ClientEvent e;
    // Manual reset and initially unsignalled: a check does not consume the signal, and tests reset
    // the event before the next round.
    e.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    e.request.Set = kTestEvents;
    e.request.Id = id;
    e.request.Flags = KSEVENT_TYPE_ENABLE;
    e.data.NotificationType = KSEVENTF_EVENT_HANDLE;
    e.data.EventHandle.Event = e.event;
    return e;
  }
  // The request goes in the input buffer and the event data in the output buffer. The default size
  // is a plain KSEVENTDATA, which is too small for kWithData.
  BOOL Enable(HANDLE h, ClientEvent& e, DWORD dataSize = sizeof(KSEVENTDATA)) {
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_KS_ENABLE_EVENT, &e.request, sizeof e.request, &e.data, dataSize, &returned,
                           nullptr);
  }
  // Here the event data is the input. A null e sends an empty input, which means all events
  // enabled on this handle.
  BOOL Disable(HANDLE h, ClientEvent* e) {
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_KS_DISABLE_EVENT, e ? &e->data : nullptr, e ? sizeof e->data : 0, nullptr, 0,
                           &returned, nullptr);
  }
  // Raises the event on every open filter of the control factory.
  void Generate(const GUID* set, ULONG id) {
    PKSDEVICE ks = KsDevice();
    // Held over the whole loop so that no filter leaves the list during the walk.
    KsAcquireDevice(ks);
    for (PKSFILTER f = KsFilterFactoryGetFirstChildFilter(KsDeviceGetFirstChildFilterFactory(ks)); f;
         f = KsFilterGetNextSiblingFilter(f)) {
      KIRQL irql = KeRaiseIrqlToDpcLevel();  // as the driver's callbacks do
      // A null set matches any set. With no callback passed to choose among them, every entry with
      // a matching set and id is signalled.
      KsFilterGenerateEvents(f, set, id, 0, nullptr, nullptr, nullptr);
      KeLowerIrql(irql);
    }
    KsReleaseDevice(ks);
  }
  // A timeout of zero only polls, so an unsignalled event does not block the test.
  static bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

TEST_F(KsEvents, EnabledEventIsSignalledUntilDisabled) {
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Two events with the same id on one handle: one raise must signal both, and disabling one must
  // leave the other enabled.
  ClientEvent changed = Make(kChanged), other = Make(kChanged);
  ASSERT_TRUE(Enable(h, changed)) << GetLastError();
  ASSERT_TRUE(Enable(h, other));
  Generate(&kTestEvents, kWithData);  // another id
  Generate(&kUnknownSet, kChanged);   // another set
  EXPECT_FALSE(Signalled(changed.event));
  Generate(&kTestEvents, kChanged);
  EXPECT_TRUE(Signalled(changed.event));
  EXPECT_TRUE(Signalled(other.event));
  ResetEvent(changed.event);
  ResetEvent(other.event);
  // A disable names the event data the enable used.
  ASSERT_TRUE(Disable(h, &changed));
  // The entry is already gone, so the second disable finds nothing and fails.
  EXPECT_FALSE(Disable(h, &changed));
  Generate(nullptr, kChanged);  // any set
  EXPECT_FALSE(Signalled(changed.event));
  EXPECT_TRUE(Signalled(other.event));
  // Closing the event handle leaves the driver's reference: still signalled.
  ResetEvent(other.event);
  HANDLE keep;
  // The duplicate refers to the same event object, so its state can still be read once the
  // original handle is closed.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), other.event, GetCurrentProcess(), &keep, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  CloseHandle(other.event);
  Generate(&kTestEvents, kChanged);
  EXPECT_TRUE(Signalled(keep));
  // A disable without event data drops every event of the handle.
  ResetEvent(keep);
  ASSERT_TRUE(Disable(h, nullptr));
  Generate(&kTestEvents, kChanged);
  EXPECT_FALSE(Signalled(keep));
  CloseHandle(keep);
  CloseHandle(changed.event);
  // The handle h is still open here, so the entries were freed by the disables and not by the
  // filter's close.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsEv")).blocks, 0u);
}

TEST_F(KsEvents, EnableRequestsAreChecked) {
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ClientEvent e = Make(kWithData);
  EXPECT_FALSE(Enable(h, e));  // the item wants 40 bytes of event data
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  e.request.Id = 7;
  EXPECT_FALSE(Enable(h, e));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  // From here on the id is valid again and a single field is wrong in each step, so each error has
  // one possible cause.
  e.request.Id = kChanged;
  e.data.NotificationType = KSEVENTF_SEMAPHORE_HANDLE;
  EXPECT_FALSE(Enable(h, e));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  e.data.NotificationType = KSEVENTF_EVENT_HANDLE;
  e.data.EventHandle.Event = reinterpret_cast<HANDLE>(0x7777);  // no such handle
  EXPECT_FALSE(Enable(h, e));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // None of the refused enables may leave an entry behind.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsEv")).blocks, 0u);
  CloseHandle(e.event);
}

TEST_F(KsEvents, ClosingTheFilterDropsItsEvents) {
  HANDLE h = OpenControl();
  HANDLE second = OpenControl();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ClientEvent first = Make(kChanged), other = Make(kChanged);
  ASSERT_TRUE(Enable(h, first));
  ASSERT_TRUE(Enable(second, other));
  Close(h);
  // One block is left, the entry enabled on the second handle; events belong to the open that
  // enabled them and not to the device.
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::TagFromText("KsEv")).blocks, 1u);
  Generate(&kTestEvents, kChanged);
  EXPECT_FALSE(Signalled(first.event));
  EXPECT_TRUE(Signalled(other.event));
  CloseHandle(first.event);
  CloseHandle(other.event);
}

TEST_F(KsUser, UnplugWithAnOpenHandleRemovesTheDeviceAtTheLastClose) {
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Taken before the unplug, because afterwards the interface is no longer listed.
  std::string path = ControlPath();
  State().TakeLog();
  bus->Unplug();
  node->SurpriseRemove();
  // Only the notice arrives now. Stop and Remove are held back until the last handle closes.
  EXPECT_EQ(State().TakeLog(), (std::vector<std::string>{"SurpriseRemoval"}));
  EXPECT_EQ(node->State(), SimPnp::NodeState::SurpriseRemoved);
  // The interface is gone for new opens; the open handle still reaches the
  // driver.
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  KSPROPERTY p{};
  p.Set = kTestSet;
  p.Id = kValue;
  p.Flags = KSPROPERTY_TYPE_GET;
  ULONG value = 0;
  DWORD returned = 0;
  // GetValue touches no hardware, only the driver's stored value, so it still answers the initial
  // 7.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &value, sizeof value, &returned, nullptr));
  EXPECT_EQ(value, 7u);
  // A removal asked for while it is open is vetoed: the device is not asked.
  EXPECT_EQ(node->RequestRemove(), STATUS_INVALID_DEVICE_STATE);
  Close(h);
  // The close runs the delayed removal. The order matters: the filter closes while the device
  // context exists, and the context, owned by the device's bag, is freed only after the Remove
  // callback.
  EXPECT_EQ(State().TakeLog(), (std::vector<std::string>{"FilterClose", "Stop", "Remove", "FreeContext"}));
  EXPECT_EQ(node->State(), SimPnp::NodeState::Removed);
  // The driver's device object has left the stack, so the bus's own device is on top again.
  EXPECT_EQ(node->Top(), bus->PhysicalDevice());
}

TEST_F(KsUser, OrderlyRemovalIsVetoedWhileAHandleIsOpen) {
  HANDLE h = OpenControl();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  State().TakeLog();
  EXPECT_EQ(node->RequestRemove(), STATUS_DEVICE_BUSY);
  // An empty log shows the refusal came before the driver's QueryRemove callback was reached.
  EXPECT_TRUE(State().TakeLog().empty());
  EXPECT_EQ(node->State(), SimPnp::NodeState::Started);
  Close(h);
  // With the handle closed the same request succeeds, so the open handle was the only obstacle.
  EXPECT_EQ(node->RequestRemove(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace KsTest
