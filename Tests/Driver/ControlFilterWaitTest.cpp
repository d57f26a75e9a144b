// The stream client's WAIT request over the whole driver and the plugged
// simulated controller: it stays pending in the caller's thread until a
// RELEASE_WAIT, the open's close or the device's surprise removal completes
// it with success and no data; the caller's buffer is left as it was. And
// the device's walks over its open control filters while opens come and go.
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "ControlFilter.h"
#include "DriverControlProtocol.h"
#include "KsDeviceTestRig.h"
// The user-mode side's kernel half, reached directly (see Open).
#include "../../Platform/Ks/user/src/KsUserInternal.h"
#include "kr_ks_user.h"
#include "windows.h"

namespace {

using namespace DriverControl;

class ControlFilterWait : public KsDeviceTest::KsDeviceFixture {
 protected:
  void SetUp() override {
    KsDeviceFixture::SetUp();
    KrKsUser::Connect();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(paths.size(), 1u);
    path = paths[0];
  }
  void TearDown() override {
    for (void* open : opens) KrKsUser::Internal::Close(open);
    if (reset) CloseHandle(reset);
    UsbTest::Step(5 * Sim::kMillisecond);
    KsDeviceFixture::TearDown();
  }
  // Opens the control filter as the user-mode side's kernel half does: a
  // handle's close would wait for the request still running on it, the
  // close request itself does not.
  void* Open() {
    void* open = nullptr;
    EXPECT_EQ(KrKsUser::Internal::Open(path, GENERIC_READ | GENERIC_WRITE, 0, &open), 0u);
    if (open) opens.push_back(open);
    return open;
  }
  void Close(void* open) {
    std::erase(opens, open);
    KrKsUser::Internal::Close(open);
  }
  uint32_t Call(void* open, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size,
                uint32_t* returned = nullptr) {
    PropertyHeader header{set, id, flags};
    uint32_t got = 0;
    uint32_t error = KrKsUser::Internal::Control(open, IOCTL_KS_PROPERTY, &header, sizeof header, data, size, &got);
    if (returned) *returned = got;
    return error;
  }
  DirectClientStream* Direct() {
    DeviceObject* self = Self();
    if (!self || IsListEmpty(&self->controlClients)) return nullptr;
    auto* node = CONTAINING_RECORD(self->controlClients.Flink, ControlClient, link);
    ControlFilterContext* context = ControlFilterContext::FromFilter(node->filter);
    return context ? context->Direct() : nullptr;
  }

  std::string path;
  std::vector<void*> opens;
  HANDLE reset = nullptr;
};

TEST_F(ControlFilterWait, AWaitEndsWithItsReleaseTheCloseOrTheDevicesRemoval) {
  enum class End { Released, Closed, Removed };
  for (End end : {End::Released, End::Closed, End::Removed}) {
    SCOPED_TRACE(int(end));
    void* open = Open();
    ASSERT_NE(open, nullptr);
    if (end == End::Removed) {
      // What the host learns the removal from besides its ended wait.
      reset = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      ULONG64 handle = reinterpret_cast<ULONG_PTR>(reset);
      ASSERT_EQ(Call(open, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RESET_EVENT, KSPROPERTY_TYPE_SET,
                     &handle, sizeof handle),
                0u);
    }
    BYTE data[24];
    std::memset(data, 0xAB, sizeof data);
    uint32_t returned = 99;
    std::atomic<uint32_t> error{~0u};
    std::thread waiter([&] {
      error = Call(open, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_WAIT, KSPROPERTY_TYPE_GET, data,
                   sizeof data, &returned);
    });
    while (!Direct() || !Direct()->HasPendedWaits()) std::this_thread::yield();
    EXPECT_EQ(error.load(), ~0u);
    switch (end) {
      case End::Released: {
        ULONG one = 1;
        EXPECT_EQ(Call(open, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_WAIT, KSPROPERTY_TYPE_SET,
                       &one, sizeof one),
                  0u);
        break;
      }
      case End::Closed:
        Close(open);
        break;
      case End::Removed:
        KsDeviceTest::RunDriver([&] { node->SurpriseRemove(); });
        EXPECT_EQ(WaitForSingleObject(reset, 0), DWORD(WAIT_OBJECT_0));
        break;
    }
    waiter.join();
    EXPECT_EQ(error.load(), 0u);
    EXPECT_EQ(returned, 0u);
    for (BYTE b : data) ASSERT_EQ(b, 0xAB);
    if (end == End::Released) {
      // None pended: the release succeeds all the same.
      ULONG one = 1;
      EXPECT_EQ(Call(open, KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_WAIT, KSPROPERTY_TYPE_SET, &one,
                     sizeof one),
                0u);
      Close(open);
    }
  }
}

// The device signals and reads its opens (events, reset events, the direct
// clients' records) from any thread while clients open, register and
// release a reset event, and close: no walk reads a node that is gone (run
// under AddressSanitizer).
TEST_F(ControlFilterWait, OpensComeAndGoWhileTheDeviceWalksThem) {
  std::atomic<bool> done{false};
  std::thread walker([&] {
    DeviceObject* self = Self();
    while (!done) {
      self->RaiseDriverEvent(KSEVENTSETID_DriverControl);
      self->SignalClientResetEvents();
      self->IsDirectClientActive();
    }
  });
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < 300; ++i) {
    void* open = Open();
    ASSERT_NE(open, nullptr);
    ULONG64 handle = reinterpret_cast<ULONG_PTR>(event);
    EXPECT_EQ(Call(open, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RESET_EVENT, KSPROPERTY_TYPE_SET,
                   &handle, sizeof handle),
              0u);
    if (i % 2) {
      ULONG one = 1;
      EXPECT_EQ(Call(open, KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RELEASE_RESET_EVENT,
                     KSPROPERTY_TYPE_SET, &one, sizeof one),
                0u);
    }
    Close(open);
  }
  done = true;
  walker.join();
  CloseHandle(event);
}

}  // namespace
