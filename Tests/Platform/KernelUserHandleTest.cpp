// The kernel's references to user-mode handles, over the user-mode layer's
// handle table.
#include "kr_win32.h"
#include "windows.h"
// The kernel's view comes after the user-mode headers, as in a simulation module.
#include "KernelTestSupport.h"

using namespace KernelTest;

namespace {

// Gives the kernel a way to resolve user-mode handles for the length of one test:
// ObReferenceObjectByHandle can then turn a handle from CreateEventW or CreateThread into an
// object that the Ke functions work on.
class UserHandleTest : public KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    KrKernel::SetUserHandleTable({KrWin32::ReferenceDispatcherObject, KrWin32::DereferenceDispatcherObject});
  }
  void TearDown() override {
    // An empty table takes both functions away again, so no handle lookup of a later test depends
    // on this one.
    KrKernel::SetUserHandleTable({});
    KernelFixture::TearDown();
  }
};

TEST_F(UserHandleTest, DriverSetsAUserEventThroughItsReference) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  PVOID object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
            STATUS_SUCCESS);
  CloseHandle(event);  // the reference keeps the event alive
  KeSetEvent(static_cast<PKEVENT>(object), IO_SOUND_INCREMENT, FALSE);
  // An auto-reset event with nobody waiting keeps its signal, so the state reads 1 although the
  // only handle is closed.
  EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
  ObDereferenceObject(object);
}

TEST_F(UserHandleTest, UserWaitSeesTheKernelsSignal) {
  // Manual reset, so the successful wait below does not depend on who takes the signal.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PVOID object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
            STATUS_SUCCESS);
  // The time-out first shows that the event starts unset; the later WAIT_OBJECT_0 can then only
  // come from KeSetEvent.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  KeSetEvent(static_cast<PKEVENT>(object), IO_SOUND_INCREMENT, FALSE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ObDereferenceObject(object);
  CloseHandle(event);
}

TEST_F(UserHandleTest, WrongKindsAndBadHandlesAreRefused) {
  HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // An ended thread still has a valid handle until CloseHandle, so the first refusal below is
  // about the object's type alone.
  WaitForSingleObject(thread, INFINITE);
  // Starts non-null so that the check for nullptr proves the failed call cleared it.
  PVOID object = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(ObReferenceObjectByHandle(thread, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(object, nullptr);
  // Without a type to compare against, the same thread handle is accepted.
  EXPECT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, UserMode, &object, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(object);
  CloseHandle(thread);
  EXPECT_EQ(ObReferenceObjectByHandle(thread, SYNCHRONIZE, nullptr, UserMode, &object, nullptr),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(ObReferenceObjectByHandle(nullptr, SYNCHRONIZE, nullptr, UserMode, &object, nullptr),
            STATUS_INVALID_HANDLE);
  // With the table gone even an open event handle is refused. TearDown clears the table once more,
  // which changes nothing.
  KrKernel::SetUserHandleTable({});
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
            STATUS_INVALID_HANDLE);
  CloseHandle(event);
}

}  // namespace
