/*
 * Checks how the simulated kernel treats a process's user memory: building descriptors, probing
 * and locking pages, mapping them, and raising a status when an access is refused. Tests describe
 * the process through KrKernel, by registering address ranges or setting its bitness, and then
 * make the driver-side calls against that model. A descriptor goes through allocate, lock,
 * optional map, unlock and free in that order, and leaving the order is reported as a bug check.
 * The model is global, so the fixture puts it back after each test.
 */
#include <vector>

#include "KernelTestSupport.h"

using namespace KernelTest;

namespace {

class ProcessTest : public KernelFixture {
 protected:
  // Ranges and bitness outlive a test object, so they are reset here; a range left registered
  // would make later probes of other buffers fail.
  void TearDown() override {
    KrKernel::ClearUserRanges();
    KrKernel::SetProcessIs32Bit(false);
    KernelFixture::TearDown();
  }

  // Probes and locks a user buffer the way a driver does; the raised status
  // or STATUS_SUCCESS.
  static NTSTATUS Lock(PMDL mdl, LOCK_OPERATION operation) {
    // MmProbeAndLockPages returns nothing and reports a bad buffer by raising, so the handler
    // turns that into a value the tests can compare.
    __try {
      MmProbeAndLockPages(mdl, UserMode, operation);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
      return GetExceptionCode();
    }
    return STATUS_SUCCESS;
  }
};

TEST_F(ProcessTest, LockedUserBufferMapsToItsOwnBytes) {
  std::vector<UCHAR> host(10000, 0);
  KrKernel::PoolUsage before = KrKernel::PoolUsageOfTag(KrKernel::kMdlTag);
  // The odd offset of 5 makes the start unaligned, so the descriptor must keep the page start and
  // the offset into the page apart and add them up again for the virtual address.
  PMDL mdl = IoAllocateMdl(host.data() + 5, 4000, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), host.data() + 5);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 4000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mdl->StartVa) % PAGE_SIZE, 0u);
  ASSERT_EQ(Lock(mdl, IoWriteAccess), STATUS_SUCCESS);
  EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
  auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
  ASSERT_NE(system, nullptr);
  // Index 3999 is the last byte described. With the offset of 5 it must land in host[4004], which
  // fails if the mapping starts at the page instead of the buffer.
  system[3999] = 0x5A;  // the driver writes through its mapping...
  EXPECT_EQ(host[5 + 3999], 0x5A);  // ...into the host's buffer
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), system);  // mapped once
  MmUnlockPages(mdl);
  // Unlocking also removes the system mapping, so the system pointer must not be used from here
  // on.
  EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
  IoFreeMdl(mdl);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kMdlTag), before);
}

TEST_F(ProcessTest, ProbeRefusesWhatIsNotTheProcesssMemory) {
  std::vector<UCHAR> valid(256), readOnly(256), elsewhere(256);
  struct Case {
    const char* name;
    void* address;
    ULONG length;
    LOCK_OPERATION operation;
    // When false, no range is registered and only the fixed limits of user space apply; when true,
    // an address must also lie within a registered range.
    bool registered;  // the process model knows its ranges
    NTSTATUS expected;
  };
  // Two rows test the end of a buffer, not its start: 0x7FFFFFFEF000 + 0x2000 runs to
  // 0x7FFFFFFF1000, and 256 bytes from valid + 1 end one byte beyond the 256 registered.
  const std::vector<Case> cases = {
      {"any user address, no model", elsewhere.data(), 256, IoWriteAccess, false, STATUS_SUCCESS},
      {"null page", reinterpret_cast<void*>(0x100), 16, IoReadAccess, false, STATUS_ACCESS_VIOLATION},
      {"kernel half", reinterpret_cast<void*>(0xFFFF800000001000ull), 16, IoReadAccess, false,
       STATUS_ACCESS_VIOLATION},
      {"running past the user half", reinterpret_cast<void*>(0x7FFFFFFEF000ull), 0x2000, IoReadAccess, false,
       STATUS_ACCESS_VIOLATION},
      {"registered range", valid.data(), 256, IoWriteAccess, true, STATUS_SUCCESS},
      {"inside a registered range", valid.data() + 16, 100, IoWriteAccess, true, STATUS_SUCCESS},
      {"one byte past the range", valid.data() + 1, 256, IoReadAccess, true, STATUS_ACCESS_VIOLATION},
      {"unregistered memory", elsewhere.data(), 16, IoReadAccess, true, STATUS_ACCESS_VIOLATION},
      {"read-only range read", readOnly.data(), 256, IoReadAccess, true, STATUS_SUCCESS},
      {"read-only range written", readOnly.data(), 256, IoWriteAccess, true, STATUS_ACCESS_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for every case, so the rows without a model do not inherit the ranges of an earlier
    // row.
    KrKernel::ClearUserRanges();
    if (c.registered) {
      KrKernel::AddUserRange(valid.data(), valid.size());
      // The last argument marks the range as not writable; reads of it still pass.
      KrKernel::AddUserRange(readOnly.data(), readOnly.size(), false);
    }
    // Building a descriptor does not validate the address, so even the null page and the kernel
    // half get one. The refusal comes from the lock.
    PMDL mdl = IoAllocateMdl(c.address, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // In the first page too, where the page start is null.
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), c.address);
    EXPECT_EQ(Lock(mdl, c.operation), c.expected);
    EXPECT_EQ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0, c.expected == STATUS_SUCCESS);
    // A refused probe leaves the pages unlocked, and unlocking them then would itself be a bug
    // check.
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
}

TEST_F(ProcessTest, ProbeForReadAndWriteCheckRangeAndAlignment) {
  std::vector<ULONG> buffer(16);
  auto probe = [](auto fn) -> NTSTATUS {
    __try {
      fn();
    } __except (EXCEPTION_EXECUTE_HANDLER) {
      return GetExceptionCode();
    }
    return STATUS_SUCCESS;
  };
  // Registers 16 * 4 = 64 bytes as read-only, the limit the probes below are measured against.
  KrKernel::AddUserRange(buffer.data(), buffer.size() * sizeof(ULONG), false);
  EXPECT_EQ(probe([&] { ProbeForRead(buffer.data(), 64, 4); }), STATUS_SUCCESS);
  EXPECT_EQ(probe([&] { ProbeForRead(reinterpret_cast<char*>(buffer.data()) + 1, 4, 4); }),
            STATUS_DATATYPE_MISALIGNMENT);
  // An alignment of 1 accepts any address, so the extra byte alone causes the refusal.
  EXPECT_EQ(probe([&] { ProbeForRead(buffer.data(), 65, 1); }), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(probe([&] { ProbeForWrite(buffer.data(), 4, 4); }), STATUS_ACCESS_VIOLATION);
  // A length of zero succeeds before the address is looked at, even for null.
  EXPECT_EQ(probe([&] { ProbeForWrite(nullptr, 0, 4); }), STATUS_SUCCESS);  // nothing to check
}

TEST_F(ProcessTest, DescriptorsChainOnTheRequestAndMisuseIsCaught) {
  UCHAR a[16], b[16];
  PIRP irp = IoAllocateIrp(1, FALSE);
  PMDL first = IoAllocateMdl(a, sizeof(a), FALSE, FALSE, irp);
  // The TRUE argument marks a secondary buffer, which is linked behind the first descriptor
  // instead of replacing it in the request.
  PMDL second = IoAllocateMdl(b, sizeof(b), TRUE, FALSE, irp);
  EXPECT_EQ(irp->MdlAddress, first);
  EXPECT_EQ(first->Next, second);
  EXPECT_EQ(IoAllocateMdl(a, 0, FALSE, FALSE, nullptr), nullptr);
  // Limited to the descriptor tag, so that it is the allocation inside IoAllocateMdl that fails.
  KrKernel::FailNthAllocation(1, KrKernel::kMdlTag);
  EXPECT_EQ(IoAllocateMdl(a, sizeof(a), FALSE, FALSE, nullptr), nullptr);

  BugCheckCatcher catcher;
  MmUnlockPages(first);                                                       // not locked
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(first, KernelMode, MmCached, nullptr, FALSE, 0), nullptr);  // not locked
  ASSERT_EQ(Lock(first, IoReadAccess), STATUS_SUCCESS);
  // The refused free leaves the descriptor valid and locked, so the proper unlock and free below
  // still apply to it.
  IoFreeMdl(first);  // still locked
  EXPECT_EQ(catcher.Codes(), std::vector<ULONG>(3, DRIVER_VERIFIER_DETECTED_VIOLATION));
  MmUnlockPages(first);
  IoFreeMdl(first);
  IoFreeMdl(second);
  IoFreeIrp(irp);
}

TEST_F(ProcessTest, ProcessBitnessIsTheModelsSetting) {
  EXPECT_FALSE(IoIs32bitProcess(nullptr));
  KrKernel::SetProcessIs32Bit(true);
  EXPECT_TRUE(IoIs32bitProcess(nullptr));
}

TEST_F(ProcessTest, RaisedStatusReachesTheHandler) {
  // Starts as success, so a handler that never ran would fail the comparison.
  NTSTATUS seen = STATUS_SUCCESS;
  __try {
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  } __except (EXCEPTION_EXECUTE_HANDLER) {
    seen = GetExceptionCode();
  }
  EXPECT_EQ(seen, STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
