/*
 * Provides memory comparison, counted string setup and the system version reported to drivers. The
 * version is one process-wide value behind a mutex: SetSystemVersion replaces it, and
 * RtlGetVersion works from a copy taken through GetSystemVersion. Until it is set, callers see a
 * default-constructed version.
 */
#include <cstring>
#include <mutex>

#include "kr_kernel_sim.h"
#include "wdm.h"

// Returns the number of leading bytes that match, not an ordering; the blocks are equal when the
// result equals Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto a = static_cast<const UCHAR*>(Source1);
  auto b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

// Copies no text: the result points into the source, which must outlive it.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (!SourceString) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  size_t n = 0;
  while (SourceString[n]) ++n;
  // Lengths are 16-bit byte counts; longer text is cut where it still fits.
  constexpr size_t kMaxChars = (0xFFFE / sizeof(WCHAR)) - 1;
  // The cap is 32766 characters, giving Length 65532 and MaximumLength 65534, both within a
  // USHORT.
  if (n > kMaxChars) n = kMaxChars;
  DestinationString->Length = USHORT(n * sizeof(WCHAR));
  DestinationString->MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
}

// ---------------------------------------------------------------------------
// System version

namespace {
std::mutex& VersionMutex() {
  static std::mutex mutex;
  return mutex;
}
KrKernel::SystemVersion& Version() {
  static KrKernel::SystemVersion version;
  return version;
}
}  // namespace

namespace KrKernel {
void SetSystemVersion(const SystemVersion& version) {
  std::lock_guard lock(VersionMutex());
  Version() = version;
}
SystemVersion GetSystemVersion() {
  std::lock_guard lock(VersionMutex());
  return Version();
}
}  // namespace KrKernel

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW lpVersionInformation) {
  if (!lpVersionInformation) return STATUS_INVALID_PARAMETER;
  const ULONG size = lpVersionInformation->dwOSVersionInfoSize;
  // The caller must set the size beforehand, as it selects the structure. It is saved above
  // because the memset clears it.
  if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
  const KrKernel::SystemVersion v = KrKernel::GetSystemVersion();
  std::memset(lpVersionInformation, 0, size);
  lpVersionInformation->dwOSVersionInfoSize = size;
  lpVersionInformation->dwMajorVersion = v.major;
  lpVersionInformation->dwMinorVersion = v.minor;
  lpVersionInformation->dwBuildNumber = v.build;
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Only the larger structure has room for the service pack fields; its other extra fields stay
  // zero.
  if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(lpVersionInformation);
    ex->wServicePackMajor = v.servicePackMajor;
    ex->wServicePackMinor = v.servicePackMinor;
  }
  return STATUS_SUCCESS;
}
