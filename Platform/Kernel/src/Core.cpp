// Threads, IRQL and bug checks.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "KernelInternal.h"

namespace KrKernel {
namespace {

// The library is loaded with the program (never on demand), so its record
// can sit in the static TLS block.
thread_local _KTHREAD tlThread __attribute__((tls_model("initial-exec")));

// The mutex guards both hook and count, because bug checks can be reported from several threads at
// once.
struct BugChecks {
  std::mutex mutex;
  BugCheckHook hook;
  uint64_t count = 0;
};

BugChecks& Checks() {
  static BugChecks* checks = new BugChecks;  // never destroyed: modules may outlive statics
  return *checks;
}

struct DebugPrints {
  std::mutex mutex;
  uint64_t count = 0;
  std::string last;
};

DebugPrints& Prints() {
  static DebugPrints* prints = new DebugPrints;
  return *prints;
}

}  // namespace

// Each thread gets its own record, so the IRQL code here reads and writes it without a lock.
_KTHREAD& Self() { return tlThread; }

uint64_t DebugPrintCount() {
  std::lock_guard lock(Prints().mutex);
  return Prints().count;
}

// The string is copied before the lock is released, so a concurrent DbgPrint can't change it under
// the caller.
std::string LastDebugPrint() {
  std::lock_guard lock(Prints().mutex);
  return Prints().last;
}

// After the swap the parameter holds the previous hook, which the caller can keep and reinstall
// later.
BugCheckHook SetBugCheckHook(BugCheckHook hook) {
  std::lock_guard lock(Checks().mutex);
  std::swap(Checks().hook, hook);
  return hook;
}

uint64_t BugCheckCount() {
  std::lock_guard lock(Checks().mutex);
  return Checks().count;
}

// Returns only when a hook is set and itself returns; otherwise the process aborts. Callers
// therefore need a failure path after this call.
void ReportBugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                    const char* routine) {
  BugCheckHook hook;
  {
    std::lock_guard lock(Checks().mutex);
    ++Checks().count;
    // Copied so that the hook runs with the lock released: a hook that calls BugCheckCount or
    // SetBugCheckHook would otherwise deadlock.
    hook = Checks().hook;
  }
  BugCheck check{code, p1, p2, p3, p4, routine ? routine : ""};
  if (hook) {
    hook(check);
    return;
  }
  std::fprintf(stderr,
               "*** STOP: 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX) detected in %s\n", code,
               (unsigned long long)p1, (unsigned long long)p2, (unsigned long long)p3,
               (unsigned long long)p4, check.routine.c_str());
  std::fflush(stderr);
  std::abort();
}

// With the thread at IRQL 2 and maxIrql 1, this reports parameters 2 and 1, then returns false if
// the hook returns.
bool IrqlAtMost(KIRQL maxIrql, const char* routine) {
  KIRQL irql = tlThread.irql;
  if (irql <= maxIrql) return true;
  ReportBugCheck(IRQL_NOT_LESS_OR_EQUAL, irql, maxIrql, 0, 0, routine);
  return false;
}

bool IrqlAtLeast(KIRQL minIrql, const char* routine) {
  KIRQL irql = tlThread.irql;
  if (irql >= minIrql) return true;
  ReportBugCheck(IRQL_NOT_GREATER_OR_EQUAL, irql, minIrql, 0, 0, routine);
  return false;
}

void CheckIrqlAtMost(KIRQL maxIrql, const char* routine) { IrqlAtMost(maxIrql, routine); }

}  // namespace KrKernel

using KrKernel::Self;

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
  KrKernel::ReportBugCheck(BugCheckCode, BugCheckParameter1, BugCheckParameter2,
                           BugCheckParameter3, BugCheckParameter4, "KeBugCheckEx");
  // Reached only when a hook returned: unlike ReportBugCheck, this call must not resume its
  // caller.
  std::fprintf(stderr, "*** STOP: 0x%08X raised by KeBugCheckEx\n", BugCheckCode);
  std::abort();
}

// The address also serves as the thread's identity: KeReleaseMutex compares it with the mutex
// owner.
PKTHREAD KeGetCurrentThread() { return &Self(); }

KIRQL KeGetCurrentIrql() { return Self().irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL current = Self().irql;
  *OldIrql = current;
  // Raising to the current level is allowed. On a refused raise the IRQL stays as it was, though
  // *OldIrql is already written.
  if (NewIrql < current) {
    KrKernel::ReportBugCheck(IRQL_NOT_GREATER_OR_EQUAL, current, NewIrql, 0, 0, "KeRaiseIrql");
    return;
  }
  Self().irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
  KIRQL current = Self().irql;
  if (NewIrql > current) {
    KrKernel::ReportBugCheck(IRQL_NOT_LESS_OR_EQUAL, current, NewIrql, 0, 0, "KeLowerIrql");
    return;
  }
  Self().irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

ULONG DbgPrint(const char* Format, ...) {
  char text[512];
  va_list args;
  va_start(args, Format);
  // Longer output is cut to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof text, Format, args);
  va_end(args);
  {
    std::lock_guard lock(KrKernel::Prints().mutex);
    ++KrKernel::Prints().count;
    KrKernel::Prints().last = text;
  }
  // The environment is read once, on the first call; any value, even an empty one, turns output
  // on. Counting and recording happen either way.
  static const bool shown = std::getenv("KR_DEBUG_PRINT") != nullptr;
  if (shown) std::fputs(text, stderr);
  return STATUS_SUCCESS;
}
