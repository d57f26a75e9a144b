#include "wdm.h"

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto a = static_cast<const UCHAR*>(Source1);
  auto b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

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
  if (n > kMaxChars) n = kMaxChars;
  DestinationString->Length = USHORT(n * sizeof(WCHAR));
  DestinationString->MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
}
