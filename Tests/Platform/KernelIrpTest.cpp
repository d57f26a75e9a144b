/*
 * Sends I/O requests down a stack of three small drivers and checks how completion, pending,
 * cancellation and misuse are handled. A request enters at the upper device, each dispatch routine
 * passes it on with a completion routine attached, and the lower driver's outcome travels back up
 * to the originator. The routines are plain functions, so they reach the running test's settings
 * and trace through gWorld, which is set only between SetUp and TearDown. TearDown also compares
 * the pool use of requests with its starting value, so a test has to leave no request behind.
 * Built control requests, device properties, device names and remove locks are tested as well.
 */
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"

using namespace KernelTest;

namespace {

// A stack of three devices of three drivers: upper -> middle -> lower. The
// lower driver completes requests, fails them, or keeps them pending with a
// cancel routine. Each layer's behaviour and the trace of what ran live in
// the fixture (one test at a time uses them).
enum class LowerMode { Complete, Fail, Pend };

// State shared by a test and the driver routines. It is a member of the fixture, so each test
// starts with an empty trace and a lower driver that completes at once. The held request is set by
// LowerDispatch when it pends and cleared by LowerCancel.
struct World {
  std::vector<std::string> trace;
  LowerMode lowerMode = LowerMode::Complete;
  PIRP held = nullptr;
  bool middleWaits = false;  // middle forwards, takes the request back, then completes it
  KEVENT middleBack;
};
World* gWorld = nullptr;

void Trace(const std::string& s) { gWorld->trace.push_back(s); }

// Declared ahead because the routines below call it, while its definition compares against those
// same routines.
const char* Name(PDEVICE_OBJECT device);

void LowerCancel(PDEVICE_OBJECT device, PIRP irp) {
  Trace(std::string("cancel dev=") + Name(device));
  // A cancel routine is entered with the cancel spin lock held and the level to return to in
  // CancelIrql. The lock must be released before completion, which runs the other drivers'
  // routines.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // Cleared first, because completing the request leads to the originator's routine, which frees
  // it.
  gWorld->held = nullptr;
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Each completing branch returns a constant rather than reading the status back from the request,
// which may already be freed once IoCompleteRequest returns.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  Trace("lower");
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  switch (gWorld->lowerMode) {
    case LowerMode::Complete:
      // Requests from NewRequest are internal control requests without a system buffer, so they
      // must not enter this branch.
      if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
          METHOD_FROM_CTL_CODE(sp->Parameters.DeviceIoControl.IoControlCode) == METHOD_BUFFERED) {
        // Reverse the input in place and claim more reply than the caller's
        // buffer holds: the copy back must stop at the buffer's end.
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
        // An input of {1, 2, 3, 4} takes two swaps and becomes {4, 3, 2, 1}. An empty input takes
        // none.
        for (ULONG i = 0; i < in / 2; ++i) std::swap(buffer[i], buffer[in - 1 - i]);
        irp->IoStatus.Information = sp->Parameters.DeviceIoControl.OutputBufferLength + 100;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    case LowerMode::Fail:
      irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_DEVICE_NOT_CONNECTED;
    case LowerMode::Pend:
      // The mark goes with the STATUS_PENDING returned below. It comes before the cancel routine
      // is set, because from then on a cancel may complete and free the request, so the request is
      // not touched again.
      IoMarkIrpPending(irp);
      gWorld->held = irp;
      IoSetCancelRoutine(irp, LowerCancel);
      return STATUS_PENDING;
  }
  return STATUS_UNSUCCESSFUL;
}

// Has two outcomes. If middle waits, the routine signals the event and stops the walk, which hands
// the request back to MiddleDispatch. Otherwise it passes the pending state on and lets completion
// continue to the upper driver.
NTSTATUS MiddleCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  Trace(std::string("middle-completion dev=") + Name(device) + " pending=" +
        (irp->PendingReturned ? "1" : "0"));
  if (gWorld->middleWaits) {
    KeSetEvent(&gWorld->middleBack, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // MiddleDispatch returned the STATUS_PENDING it got from below, so its own stack location must
  // be marked too. Without this the upper routine would see pending=0 for a request that did pend.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_CONTINUE_COMPLETION;
}

// Both are filled in by SetUp with the device that each attach returned, which is where the
// dispatch routines send requests.
PDEVICE_OBJECT gLowerOfMiddle = nullptr;
PDEVICE_OBJECT gLowerOfUpper = nullptr;

NTSTATUS MiddleDispatch(PDEVICE_OBJECT, PIRP irp) {
  Trace("middle");
  // The copy has to come first. The completion routine is kept in the next stack location, and the
  // copy resets that location's control flags, which say when the routine is to run.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, MiddleCompletion, nullptr, TRUE, TRUE, TRUE);
  if (!gWorld->middleWaits) return IoCallDriver(gLowerOfMiddle, irp);
  // Made ready before the request is sent, since the lower driver may complete it, and so signal
  // the event, inside IoCallDriver.
  KeInitializeEvent(&gWorld->middleBack, NotificationEvent, FALSE);
  NTSTATUS status = IoCallDriver(gLowerOfMiddle, irp);
  // For any other status the completion routine has already run within the call, so there is
  // nothing to wait for.
  if (status == STATUS_PENDING) KeWaitForSingleObject(&gWorld->middleBack, Executive, KernelMode, FALSE, nullptr);
  Trace("middle-resumes");
  // Read before the second completion, which resumes the walk at the upper driver and ends with
  // the originator freeing the request.
  status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS UpperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID) {
  Trace(std::string("upper-completion dev=") + Name(device) + " pending=" +
        (irp->PendingReturned ? "1" : "0"));
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT, PIRP irp) {
  Trace("upper");
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, UpperCompletion, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(gLowerOfUpper, irp);
}

// The originator of a request it allocated takes it back and frees it.
NTSTATUS OriginatorCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  // The device is null here because the originator has no stack location, and so no device, of its
  // own.
  Trace(std::string("originator dev=") + Name(device) + " status=" +
        std::to_string(irp->IoStatus.Status));
  *static_cast<NTSTATUS*>(context) = irp->IoStatus.Status;
  // Freeing is allowed only together with the status returned below, which stops the walk so that
  // nothing touches the request afterwards.
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpTest : public KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    gWorld = &world;
    lowerDriver = KrKernel::CreateDriverObject(u"\\Driver\\Lower");
    middleDriver = KrKernel::CreateDriverObject(u"\\Driver\\Middle");
    upperDriver = KrKernel::CreateDriverObject(u"\\Driver\\Upper");
    // Every slot gets the routine, including slot 0, which Name uses to tell the layers apart.
    for (auto& f : lowerDriver->MajorFunction) f = LowerDispatch;
    for (auto& f : middleDriver->MajorFunction) f = MiddleDispatch;
    for (auto& f : upperDriver->MajorFunction) f = UpperDispatch;
    ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    // Only the middle device asks for an extension, so the stack test can compare it with the null
    // pointer of a device that asked for 0 bytes.
    ASSERT_EQ(IoCreateDevice(middleDriver, 64, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &middle),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(upperDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
    gLowerOfMiddle = IoAttachDeviceToDeviceStack(middle, lower);
    gLowerOfUpper = IoAttachDeviceToDeviceStack(upper, lower);  // lands on the middle device
    // Taken at the end of the setup, so the comparison in TearDown covers what the test body
    // allocated.
    irpsBefore = KrKernel::PoolUsageOfTag(KrKernel::kIrpTag);
  }
  void TearDown() override {
    EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kIrpTag), irpsBefore) << "a request leaked";
    // IoDetachDevice takes the device below the one to be detached: the first call takes upper off
    // middle, the second takes middle off lower.
    IoDetachDevice(middle);
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(middle);
    IoDeleteDevice(lower);
    KrKernel::DeleteDriverObject(upperDriver);
    KrKernel::DeleteDriverObject(middleDriver);
    KrKernel::DeleteDriverObject(lowerDriver);
    gWorld = nullptr;
    KernelFixture::TearDown();
  }

  // Allocates a request for the top of the stack with the originator's
  // completion routine.
  PIRP NewRequest(NTSTATUS* final) {
    // Three locations, one for each driver. The next location is the upper driver's, and it also
    // holds the originator's completion routine. That routine writes to final, which therefore has
    // to live until the request completes.
    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OriginatorCompletion, final, TRUE, TRUE, TRUE);
    return irp;
  }

  World world;
  PDRIVER_OBJECT lowerDriver, middleDriver, upperDriver;
  PDEVICE_OBJECT lower, middle, upper;
  KrKernel::PoolUsage irpsBefore;
};

// Recognises a layer by the routine in slot 0 of its driver's table. The null check comes first
// because the originator's routine is called without a device.
const char* Name(PDEVICE_OBJECT device) {
  if (!device) return "null";
  if (device->DriverObject->MajorFunction[0] == LowerDispatch) return "lower";
  if (device->DriverObject->MajorFunction[0] == MiddleDispatch) return "middle";
  if (device->DriverObject->MajorFunction[0] == UpperDispatch) return "upper";
  return "?";
}

TEST_F(IrpTest, StackSizesGrowWithTheStack) {
  EXPECT_EQ(gLowerOfMiddle, lower);
  EXPECT_EQ(gLowerOfUpper, middle);
  // Attaching makes a device one larger than the device it lands on, hence 1, 2 and 3.
  EXPECT_EQ(lower->StackSize, 1);
  EXPECT_EQ(middle->StackSize, 2);
  EXPECT_EQ(upper->StackSize, 3);
  EXPECT_EQ(lower->AttachedDevice, middle);
  EXPECT_EQ(middle->AttachedDevice, upper);
  EXPECT_EQ(KrKernel::BottomOfStack(upper), lower);
  EXPECT_NE(middle->DeviceExtension, nullptr);
  EXPECT_EQ(upper->DeviceExtension, nullptr);
}

TEST_F(IrpTest, CompletionRoutinesRunBottomUpEachWithItsOwnDevice) {
  NTSTATUS final = -1;
  // The lower driver completes inside this call, so the whole trace exists when it returns and no
  // layer sees the request as pending.
  EXPECT_EQ(IoCallDriver(upper, NewRequest(&final)), STATUS_SUCCESS);
  const std::vector<std::string> expected = {
      "upper", "middle", "lower", "middle-completion dev=middle pending=0",
      "upper-completion dev=upper pending=0", "originator dev=null status=0"};
  EXPECT_EQ(world.trace, expected);
  EXPECT_EQ(final, STATUS_SUCCESS);
}

TEST_F(IrpTest, MoreProcessingRequiredStopsTheWalkUntilTheDriverCompletesAgain) {
  world.middleWaits = true;
  world.lowerMode = LowerMode::Fail;
  NTSTATUS final = -1;
  // The failure is completed before the inner IoCallDriver returns, so middle resumes without
  // waiting. Its second completion then runs the upper routine, which is why "middle-resumes"
  // stands before "upper-completion".
  EXPECT_EQ(IoCallDriver(upper, NewRequest(&final)), STATUS_DEVICE_NOT_CONNECTED);
  const std::vector<std::string> expected = {
      "upper", "middle", "lower", "middle-completion dev=middle pending=0", "middle-resumes",
      "upper-completion dev=upper pending=0",
      "originator dev=null status=" + std::to_string(STATUS_DEVICE_NOT_CONNECTED)};
  EXPECT_EQ(world.trace, expected);
  EXPECT_EQ(final, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(IrpTest, PendingTravelsUpAndCancelRunsTheCancelRoutine) {
  world.lowerMode = LowerMode::Pend;
  NTSTATUS final = -1;
  PIRP irp = NewRequest(&final);
  EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
  ASSERT_EQ(world.held, irp);
  // The cancel routine and the whole walk up run inside this call. The originator has freed the
  // request by the time it returns, so irp is not used after it.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(world.held, nullptr);
  const std::vector<std::string> expected = {
      "upper", "middle", "lower", "cancel dev=lower", "middle-completion dev=middle pending=1",
      "upper-completion dev=upper pending=1",
      "originator dev=null status=" + std::to_string(STATUS_CANCELLED)};
  EXPECT_EQ(world.trace, expected);
  EXPECT_EQ(final, STATUS_CANCELLED);
}

TEST_F(IrpTest, CancelWithoutACancelRoutineOnlyMarksTheRequest) {
  world.lowerMode = LowerMode::Pend;
  NTSTATUS final = -1;
  PIRP irp = NewRequest(&final);
  IoCallDriver(upper, irp);
  // The lower driver takes its request off the cancelable state first.
  ASSERT_NE(IoSetCancelRoutine(irp, nullptr), nullptr);
  // Without a cancel routine the call can only set the Cancel flag, and it returns FALSE to say
  // that nobody was told. The request stays uncompleted, so the test completes it in the lower
  // driver's place.
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(final, STATUS_CANCELLED);
}

TEST_F(IrpTest, CompletionRoutineFlagsSelectTheOutcomes) {
  // One row holds the three flags given to IoSetCompletionRoutine, the lower driver's outcome,
  // whether the request is marked cancelled, and whether the routine must run. In the second row,
  // for example, the request fails but only success was asked for, so the routine is skipped.
  struct Case {
    bool onSuccess, onError, onCancel;
    LowerMode mode;
    bool cancelled;
    bool invoked;
  };
  const std::vector<Case> cases = {
      {true, false, false, LowerMode::Complete, false, true},
      {true, false, false, LowerMode::Fail, false, false},
      {false, true, false, LowerMode::Fail, false, true},
      {false, true, false, LowerMode::Complete, false, false},
      {false, false, true, LowerMode::Complete, true, true},  // cancelled, though it succeeded
      {false, false, true, LowerMode::Complete, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    world.lowerMode = c.mode;
    // Two locations: the top one holds a catcher that takes the request
    // back whatever happened below; the lower driver's holds the routine
    // under test.
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr, TRUE,
        TRUE, TRUE);
    // Makes the top location, with its catcher, the current one. The lines that follow then fill
    // the lower driver's location.
    IoSetNextIrpStackLocation(irp);
    // A read keeps LowerDispatch out of its branch for buffered control requests, as this request
    // has no system buffer.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    struct Seen {
      bool invoked = false;
    } seen;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) {
          static_cast<Seen*>(context)->invoked = true;
          return STATUS_CONTINUE_COMPLETION;
        },
        &seen, c.onSuccess, c.onError, c.onCancel);
    // The flag alone matters for the choice, so it is set directly and no cancel routine is
    // involved.
    irp->Cancel = c.cancelled;
    IoCallDriver(lower, irp);
    EXPECT_EQ(seen.invoked, c.invoked) << "case " << i;
    // The catcher stopped the walk in every case, so the request still belongs to the test.
    IoFreeIrp(irp);
  }
}

TEST_F(IrpTest, BuiltControlRequestCopiesTheReplyBackBoundedByTheBuffer) {
  const ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
  UCHAR input[4] = {1, 2, 3, 4};
  UCHAR output[8];
  // The filler makes any byte written beyond the copied reply visible.
  std::memset(output, 0xEE, sizeof(output));
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // The output length is given as 3 although the array holds 8 bytes, so an overrun would land in
  // the filler.
  PIRP irp = IoBuildDeviceIoControlRequest(kCode, lower, input, sizeof(input), output, 3, FALSE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_NE(irp->AssociatedIrp.SystemBuffer, nullptr);
  // Completing a built request signals the event, fills the status block and frees the request, so
  // the test does not free it.
  EXPECT_EQ(IoCallDriver(lower, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u + 100u);  // what the driver claimed
  // The driver claims 103 bytes but the caller allowed 3, so only 4, 3 and 2 of the reversed input
  // arrive. The 1 and everything after it are not copied.
  const UCHAR expected[8] = {4, 3, 2, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(output, expected, sizeof(output)), 0);
}

TEST_F(IrpTest, BuiltRequestsPassNeitherBuffersAndRefuseDirectOnes) {
  UCHAR in[2], out[2];
  IO_STATUS_BLOCK iosb;
  // TRUE asks for an internal control request. With METHOD_NEITHER the caller's own pointers are
  // passed along without a system buffer.
  PIRP neither = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS),
                                               lower, in, 2, out, 2, TRUE, nullptr, &iosb);
  ASSERT_NE(neither, nullptr);
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(neither);
  EXPECT_EQ(sp->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(sp->Parameters.DeviceIoControl.Type3InputBuffer, in);
  EXPECT_EQ(neither->UserBuffer, out);
  // Sending the request also disposes of it, which the leak check in TearDown depends on.
  EXPECT_EQ(IoCallDriver(lower, neither), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_OUT_DIRECT, FILE_ANY_ACCESS),
                                          lower, in, 2, out, 2, FALSE, nullptr, &iosb),
            nullptr);
  // A null input with a length of 2 is refused, as there is nothing to copy from.
  EXPECT_EQ(IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                          lower, nullptr, 2, out, 2, FALSE, nullptr, &iosb),
            nullptr);
  // The first allocation with this tag is the request itself. When the second fails, the request
  // has to be given back, or TearDown reports a leak.
  KrKernel::FailNthAllocation(2, KrKernel::kIrpTag);  // the system buffer
  EXPECT_EQ(IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                          lower, in, 2, out, 2, FALSE, nullptr, &iosb),
            nullptr);
}

TEST_F(IrpTest, RequestMisuseIsABugCheck) {
  // Records each bug check and lets the faulty call return, so one request can go through all the
  // misuses in turn.
  BugCheckCatcher catcher;
  // Sent further down than it has stack locations.
  PIRP shallow = IoAllocateIrp(1, FALSE);
  IoGetNextIrpStackLocation(shallow)->MajorFunction = IRP_MJ_READ;
  // A pending lower driver keeps the request alive after its only location has been used up.
  world.lowerMode = LowerMode::Pend;
  IoCallDriver(lower, shallow);
  // Takes off the routine that LowerDispatch set when it pended the request.
  IoSetCancelRoutine(shallow, nullptr);
  IoCallDriver(lower, shallow);  // no location left
  // Completed with its cancel routine still set, and with STATUS_PENDING.
  IoSetCancelRoutine(shallow, LowerCancel);
  shallow->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(shallow, IO_NO_INCREMENT);
  IoSetCancelRoutine(shallow, nullptr);
  shallow->IoStatus.Status = STATUS_PENDING;
  IoCompleteRequest(shallow, IO_NO_INCREMENT);
  // Completed to the top with nobody to take it back, then completed again.
  shallow->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(shallow, IO_NO_INCREMENT);
  IoCompleteRequest(shallow, IO_NO_INCREMENT);
  // The codes follow the order of the calls: the send without a location, the completion with a
  // cancel routine, the one with STATUS_PENDING, the one nobody takes back, and the repeated one.
  const std::vector<ULONG> expected = {NO_MORE_IRP_STACK_LOCATIONS, DRIVER_VERIFIER_DETECTED_VIOLATION,
                                       DRIVER_VERIFIER_DETECTED_VIOLATION, DRIVER_VERIFIER_DETECTED_VIOLATION,
                                       MULTIPLE_IRP_COMPLETE_REQUESTS};
  EXPECT_EQ(catcher.Codes(), expected);
  // No completion routine was ever set on this request, so freeing it is left to the test.
  IoFreeIrp(shallow);
}

TEST_F(IrpTest, UnhandledMajorFunctionsAreInvalidRequests) {
  PDRIVER_OBJECT plain = KrKernel::CreateDriverObject(u"\\Driver\\Plain");
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoCreateDevice(plain, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS),
                                           device, nullptr, 0, nullptr, 0, FALSE, nullptr, &iosb);
  // The driver's table is left as CreateDriverObject made it. The status block checked next shows
  // that the request was really completed and not just turned away.
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  IoDeleteDevice(device);
  KrKernel::DeleteDriverObject(plain);
}

TEST_F(IrpTest, DevicePropertiesComeFromTheBottomOfTheStack) {
  const char16_t id[] = u"USB\\VID_1234&PID_5678\0";
  // Set on the lowest device and queried through the highest, so each lookup has to go down the
  // stack.
  KrKernel::SetDeviceProperty(lower, DevicePropertyHardwareID, id, sizeof(id));
  WCHAR buffer[64];
  ULONG length = 0;
  EXPECT_EQ(IoGetDeviceProperty(upper, DevicePropertyHardwareID, sizeof(buffer), buffer, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, sizeof(id));
  EXPECT_EQ(std::memcmp(buffer, id, sizeof(id)), 0);
  // The value has 23 units of 2 bytes, so 4 bytes are too few and length reports the 46 needed. A
  // null buffer of size 0 is answered in the same way.
  EXPECT_EQ(IoGetDeviceProperty(upper, DevicePropertyHardwareID, 4, buffer, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, sizeof(id));
  EXPECT_EQ(IoGetDeviceProperty(upper, DevicePropertyHardwareID, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(IoGetDeviceProperty(upper, DevicePropertyFriendlyName, sizeof(buffer), buffer, &length),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A null buffer is accepted only with size 0; with any other size the fourth argument is
  // invalid.
  EXPECT_EQ(IoGetDeviceProperty(upper, DevicePropertyHardwareID, sizeof(buffer), nullptr, &length),
            STATUS_INVALID_PARAMETER_4);
}

TEST_F(IrpTest, NamedDevicesAreUniqueAndDeletedDevicesGone) {
  // Counts are compared with this value because the fixture's own devices are already alive.
  size_t live = KrKernel::LiveDeviceCount();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\KrTest0");
  PDEVICE_OBJECT first, second;
  ASSERT_EQ(IoCreateDevice(lowerDriver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &first), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(lowerDriver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
            STATUS_OBJECT_NAME_COLLISION);
  // A driver's device list starts with the newest device, so first comes before lower until it is
  // deleted.
  EXPECT_EQ(lowerDriver->DeviceObject, first);
  EXPECT_EQ(first->NextDevice, lower);
  EXPECT_EQ(KrKernel::LiveDeviceCount(), live + 1);
  IoDeleteDevice(first);
  EXPECT_EQ(lowerDriver->DeviceObject, lower);
  EXPECT_EQ(KrKernel::LiveDeviceCount(), live);
}

// ---- Remove locks --------------------------------------------------------------

class RemoveLockTest : public KernelFixture {
 protected:
  void SetUp() override {
    KernelFixture::SetUp();
    // A limit of 0 minutes means that holding time is not limited, and the high-water mark of 1000
    // is far above what these tests acquire.
    IoInitializeRemoveLock(&lock, KrKernel::TagFromText("EDAM"), 0, 1000);
  }
  IO_REMOVE_LOCK lock;
};

TEST_F(RemoveLockTest, CountsHoldersAndRefusesThemOnceRemovalStarted) {
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 0);
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // the remover's own hold
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);  // another request's
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 2);

  // The call blocks until the other hold is released, so it needs a thread of its own.
  auto remover = std::async(std::launch::async, [&] { IoReleaseRemoveLockAndWait(&lock, nullptr); });
  // Removal must have begun before the next acquire, which could otherwise still succeed. The
  // remover gives up its own hold before it waits, so the count is then 1.
  UntilBlocked(1);  // waits for the other holder
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 1);
  IoReleaseRemoveLock(&lock, nullptr);
  remover.get();
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 0);
  // The refusal is permanent: it remains after the last holder has gone.
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
}

TEST_F(RemoveLockTest, RemoveWithoutOtherHoldersDoesNotWait) {
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
  // Called on the test's own thread, where waiting for a holder would hang the test.
  IoReleaseRemoveLockAndWait(&lock, nullptr);
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 0);
}

TEST_F(RemoveLockTest, UnbalancedUseIsABugCheck) {
  BugCheckCatcher catcher;
  // Reported without starting the removal, since the acquire that follows still succeeds.
  IoReleaseRemoveLockAndWait(&lock, nullptr);  // the caller holds nothing
  EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS);
  IoReleaseRemoveLock(&lock, nullptr);
  IoReleaseRemoveLock(&lock, nullptr);  // one release too many: the bias
  IoReleaseRemoveLock(&lock, nullptr);  // below zero
  // Two codes, from the wait without a hold and from the last release. The release before it only
  // uses up the lock's starting count and is not reported.
  EXPECT_EQ(catcher.Codes(), (std::vector<ULONG>{DRIVER_VERIFIER_DETECTED_VIOLATION,
                                                 DRIVER_VERIFIER_DETECTED_VIOLATION}));
}

}  // namespace
