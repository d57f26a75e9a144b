// Shared internals of the kernel stand-in.
#pragma once

#include <string>

#include "kr_kernel_sim.h"
#include "wdm.h"

struct _KTHREAD {
  KIRQL irql = PASSIVE_LEVEL;
  int dpcThread = -1;   // index of the DPC thread, -1 elsewhere
  bool worker = false;  // a system worker thread
};

namespace KrKernel {

// The calling thread's record. Kept inside the library (no call through the
// symbol table) and in the static TLS block (no lookup call per use): every
// spin-lock acquire and release asks for it.
__attribute__((visibility("hidden"))) _KTHREAD& Self();

// Reports a bug check. Returns only when a test hook is installed; the
// caller then returns without doing its work.
void ReportBugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                    const char* routine);
// True when the current IRQL is at most maxIrql; else reports
// IRQL_NOT_LESS_OR_EQUAL and returns false.
bool IrqlAtMost(KIRQL maxIrql, const char* routine);
// True when the current IRQL is at least minIrql; else reports
// IRQL_NOT_GREATER_OR_EQUAL and returns false.
bool IrqlAtLeast(KIRQL minIrql, const char* routine);

// Pool blocks the kernel itself allocates for the drivers (ledgered and
// subject to injection). NULL on failure.
PVOID AllocateSystemPool(SIZE_T bytes, ULONG tag);
void FreeSystemPool(PVOID block, ULONG tag);

// Signals waiters of an object whose state the caller changed (Dispatcher.cpp).
void SignalWaiters(DISPATCHER_HEADER* header);

// The top device of the stack DeviceObject is in (Io.cpp).
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
// The instance ID a bus gave its physical device (empty when none).
std::u16string DeviceInstanceId(PDEVICE_OBJECT physicalDevice);
// Store path of an interface's key (Interfaces.cpp); false for an unknown link.
bool InterfaceKeyOf(PCUNICODE_STRING link, std::string* storePath);

}  // namespace KrKernel
