// Test and simulation hooks of the kernel stand-in: bug checks, the pool
// ledger and fault injection, idle waits, device properties of a bus's
// devices, driver objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wdm.h"

namespace KrKernel {

// ---- Bug checks ------------------------------------------------------------
// Every violation of a kernel rule comes here. Without a hook the process
// prints the bug check and aborts (a death test sees it). With a hook the
// hook is called and the offending call returns without doing its work
// (KeBugCheckEx itself still aborts after the hook returns).
struct BugCheck {
  ULONG code;
  ULONG_PTR parameter1, parameter2, parameter3, parameter4;
  std::string routine;  // the routine that detected it
};
using BugCheckHook = std::function<void(const BugCheck&)>;
// Returns the previous hook.
BugCheckHook SetBugCheckHook(BugCheckHook hook);
// Bug checks seen since the process started (hooked or not).
uint64_t BugCheckCount();

// ---- Debugger output -----------------------------------------------------------
// Messages given with DbgPrint since the process started, and the latest one.
uint64_t DebugPrintCount();
std::string LastDebugPrint();

// ---- Pool ledger ------------------------------------------------------------
struct PoolUsage {
  size_t blocks = 0;
  size_t bytes = 0;
  bool operator==(const PoolUsage&) const = default;
};
// Live pool blocks and bytes of one tag, of every tag, and by tag.
PoolUsage PoolUsageOfTag(ULONG tag);
PoolUsage PoolUsageTotal();
std::map<ULONG, PoolUsage> PoolLedger();
// Live contiguous blocks and bytes.
PoolUsage ContiguousUsage();

// Tags of the blocks the kernel allocates for the drivers (they show in
// the ledger and are subject to fault injection like the drivers' own).
constexpr ULONG kIrpTag = 0x20707249;       // "Irp "
constexpr ULONG kWorkItemTag = 0x6b57496f;  // "oIWk"

// Tag from its text as it reads in memory ("Irp " -> 0x20707249); a driver
// writes the same value as the character constant ' prI'.
constexpr ULONG TagFromText(const char (&text)[5]) {
  return ULONG(uint8_t(text[0])) | ULONG(uint8_t(text[1])) << 8 | ULONG(uint8_t(text[2])) << 16 |
         ULONG(uint8_t(text[3])) << 24;
}

// Fault injection: the nth allocation from now (1 = the next one) fails.
// With tag 0 every pool and contiguous allocation counts; with a tag, only
// pool allocations of that tag count. Several injections may be pending.
constexpr ULONG kAnyTag = 0;
void FailNthAllocation(uint64_t nth, ULONG tag = kAnyTag);
// Removes every pending injection.
void ClearAllocationFailures();
// Allocations refused by injection so far.
uint64_t InjectedFailureCount();
// Contiguous blocks are whole, page-aligned pages. With the tail guard on,
// under AddressSanitizer, the rest of a block's last page is poisoned: the
// block ends where its page ends, so a write past its end is caught instead
// of landing in the page's rounding. On by default in an AddressSanitizer
// build; KR_POOL_TAIL_GUARD=0 or 1 in the environment decides otherwise.
// Returns the previous setting (blocks already allocated keep theirs).
bool SetContiguousTailGuard(bool on);

// ---- Executors ---------------------------------------------------------------
// Waits until the machine is idle: no DPC queued or running, no work item
// queued or running (one blocked in a wait counts as idle), no other
// activity of the clock (Sim::Clock::WaitIdle).
void WaitIdle();
// Holding work items, for a test that runs them in an order of its own:
// while held, a queued work item waits aside (it counts as no activity of
// the clock) until the test releases it. Ending the hold releases every
// held item, oldest first.
void HoldWorkItems(bool hold);
size_t HeldWorkItemCount();
// Hands the held item at `index` (0: the oldest) to the workers; false when
// there is no such item.
bool ReleaseHeldWorkItem(size_t index);
// Number of DPC threads (fixed, at least two).
int DpcThreadCount();
// Index of the DPC thread the caller runs on, or -1 on any other thread.
int CurrentDpcThread();
// True on a system worker thread.
bool OnWorkerThread();

// ---- Devices and drivers -----------------------------------------------------
// A driver object as the system builds it for a driver about to be loaded:
// every MajorFunction entry answers STATUS_INVALID_DEVICE_REQUEST.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name);
void DeleteDriverObject(PDRIVER_OBJECT driver);
// Live device objects (a test sees a device it forgot to delete).
size_t LiveDeviceCount();
// A bus driver supplies the properties of its physical devices.
void SetDeviceProperty(PDEVICE_OBJECT physicalDevice, DEVICE_REGISTRY_PROPERTY property,
                       const void* data, size_t length);
// A bus driver names its physical device's instance, as it answers the
// instance-ID query (a USB device with a serial number: the serial). The
// device's interface paths then carry it in place of a running number, so a
// device plugged again keeps its paths; while another physical device still
// holds paths with that instance, the new one gets a running number.
void SetDeviceInstanceId(PDEVICE_OBJECT physicalDevice, const std::u16string& instanceId);
// Where IoOpenDeviceRegistryKey finds a physical device's keys
// (PLUGPLAY_REGKEY_DEVICE or PLUGPLAY_REGKEY_DRIVER), as a path of the
// machine's registry store ("Machine\\System\\...", see SimRegistry.h).
void SetDeviceRegistryKey(PDEVICE_OBJECT physicalDevice, ULONG keyType, const std::string& storePath);
// Open registry handles of the kernel (a test sees a handle it forgot to close).
size_t OpenRegistryHandleCount();
// The bottom device of the stack DeviceObject is in.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT device);

// ---- Device interfaces and file objects ------------------------------------------
struct DeviceInterfaceRecord {
  std::u16string symbolicLink;  // "\??\..." as the kernel hands it out
  std::string userPath;         // "\\?\..." (UTF-8), what user mode opens
  GUID classGuid{};
  std::u16string referenceString;
  PDEVICE_OBJECT physicalDevice = nullptr;
  bool enabled = false;
};
// Registered interfaces, of one class or (classGuid NULL) of all, in
// registration order; enabledOnly leaves out the disabled ones.
std::vector<DeviceInterfaceRecord> DeviceInterfaces(const GUID* classGuid, bool enabledOnly);
// The store path of an interface's own key, the "Device Parameters" key
// IoOpenDeviceInterfaceRegistryKey opens (in the machine's DeviceClasses
// key), from its class and its user-mode path; empty when the path is not
// a user-mode one ("\\?\...").
std::string InterfaceKeyPath(const GUID& classGuid, const std::string& userPath);
// Called (outside the kernel's locks) whenever an interface is enabled or
// disabled; a physical device's deletion disables its interfaces first.
using DeviceInterfaceHook = std::function<void(const DeviceInterfaceRecord& record)>;
// Returns the previous hook.
DeviceInterfaceHook SetDeviceInterfaceHook(DeviceInterfaceHook hook);
// Forgets every interface of a physical device (disabling the enabled ones);
// the bus calls it when the device object goes.
void ForgetDeviceInterfaces(PDEVICE_OBJECT physicalDevice);

// A file object the I/O manager creates for an open of a device stack
// (the device it is opened on, the name after the device's path, the
// related file for an open relative to another). Freed by DeleteFileObject
// once its IRP_MJ_CLOSE is done.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName, PFILE_OBJECT related);
void DeleteFileObject(PFILE_OBJECT file);
// Files open on the stack of a physical device.
size_t OpenFileCount(PDEVICE_OBJECT physicalDevice);
// Called (outside the kernel's locks, at PASSIVE_LEVEL) when the last file
// open on a physical device's stack is deleted. Returns the previous hook.
using LastFileClosedHook = std::function<void(PDEVICE_OBJECT physicalDevice)>;
LastFileClosedHook SetLastFileClosedHook(LastFileClosedHook hook);

// ---- Remove locks -------------------------------------------------------------
// Outstanding acquisitions of a remove lock (without the lock's own bias).
LONG RemoveLockCount(const IO_REMOVE_LOCK* lock);

// ---- The user process --------------------------------------------------------
// Which memory a user-mode caller may hand the kernel. By default any range
// that lies wholly in the user half of the address space (above the first
// 64 KiB, below 0x7FFFFFFF0000) counts as valid user memory. Once a test
// registers ranges, only registered ranges count.
void AddUserRange(const void* base, size_t length, bool writable = true);
void RemoveUserRange(const void* base);
void ClearUserRanges();
bool IsValidUserRange(const void* base, size_t length, bool write);
// The bitness of the user process (IoIs32bitProcess); default 64-bit.
void SetProcessIs32Bit(bool is32Bit);

// Another user process than the machine's own: a client process of the
// machine service, for which the service's threads make requests. While a
// thread acts for such a process (ProcessScope), IoIs32bitProcess answers
// its bitness, and the only user memory there is: the ranges the service
// registered for the request (its copies of the caller's buffers, valid as
// they are) and the process's shared regions, named by the process's own
// addresses, which a memory descriptor locked over them maps to where the
// service sees them. Any other address fails a probe (STATUS_ACCESS_VIOLATION).
class UserProcess;
std::shared_ptr<UserProcess> CreateUserProcess(bool is32Bit);
void AddProcessRange(UserProcess& process, const void* base, size_t length, bool writable = true);
void RemoveProcessRange(UserProcess& process, const void* base);
// A region of the process at its own address clientBase, seen by this
// process at mapped.
void AddSharedRegion(UserProcess& process, uintptr_t clientBase, size_t length, void* mapped);
void RemoveSharedRegion(UserProcess& process, uintptr_t clientBase);
// The calling thread acts for the process from construction to destruction.
class ProcessScope {
 public:
  explicit ProcessScope(UserProcess* process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  UserProcess* previous_;
};

// How ObReferenceObjectByHandle finds the dispatcher object behind a user
// handle (eventsOnly: only an event counts), holding a reference, and how
// ObDereferenceObject gives such a reference back (false: not one of its
// objects). The user-mode layer installs it; without it every user handle
// is invalid.
struct UserHandleTable {
  std::function<PVOID(HANDLE handle, bool eventsOnly)> reference;
  std::function<bool(PVOID object)> dereference;
};
void SetUserHandleTable(UserHandleTable table);

// Tag of the memory descriptors the kernel allocates.
constexpr ULONG kMdlTag = 0x206c644d;  // "Mdl "

// ---- System version -----------------------------------------------------------
// What RtlGetVersion reports: a setting of the simulated machine (default
// 10.0, build 19045, no service pack).
struct SystemVersion {
  ULONG major = 10;
  ULONG minor = 0;
  ULONG build = 19045;
  USHORT servicePackMajor = 0;
  USHORT servicePackMinor = 0;
};
void SetSystemVersion(const SystemVersion& version);
SystemVersion GetSystemVersion();

// ---- Time -----------------------------------------------------------------------
// System time (100 ns since 1601) at clock time 0; KeQuerySystemTime
// answers it plus the clock's time. Default: 2026-01-01 00:00:00 UTC.
void SetBootSystemTime(LONGLONG systemTime);
LONGLONG BootSystemTime();
// Performance counter frequency (Hz, default 10 MHz) and the time increment
// (100 ns, default 156250).
constexpr LONGLONG kPerformanceFrequency = 10000000;
constexpr ULONG kTimeIncrement = 156250;

}  // namespace KrKernel
