// Base types of the platform, shared by the kernel-mode and user-mode
// stand-ins. Sizes follow the platform's 64-bit model (LLP64): LONG and ULONG
// are 32 bits, pointers and the *_PTR types are pointer-sized, WCHAR is a
// 16-bit UTF-16 code unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef VOID
// Gives kernel-mode and user-mode sources one set of Windows type names with fixed widths, so that
// structures passed between them have the same layout on both sides. Calling-convention and
// parameter markers expand to nothing, which lets declarations written for the platform compile
// unchanged. The rest is small value types, status tests and the pointer arithmetic for intrusive
// lists.
#define VOID void
#endif
#define CONST const
#define IN
#define OUT
#define OPTIONAL
#define NTAPI
#define WINAPI
#define STDMETHODCALLTYPE
#define CALLBACK
#define __stdcall
#define __cdecl
// Plain inline is enough for definitions in headers, but does not force inlining.
#define FORCEINLINE inline
#define UNREFERENCED_PARAMETER(p) ((void)(p))

typedef char CHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
// Built on int32_t because long is 64 bits wide on many 64-bit hosts.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// Four bytes, while BOOLEAN is one; swapping them changes structure layouts.
typedef int32_t BOOL;
typedef uint8_t BOOLEAN;
typedef float FLOAT;
typedef double DOUBLE;
// A distinct type from wchar_t, so text needs u"" literals and std::u16string, not L"".
typedef char16_t WCHAR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;

typedef void* PVOID;
typedef const void* PCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef UCHAR* PUCHAR;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef ULONG_PTR* PULONG_PTR;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOLEAN* PBOOLEAN;
typedef SIZE_T* PSIZE_T;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef LONG HRESULT;

// Tests the sign bit after a cast to 32 bits: 0xC0000001 becomes negative and fails, while 0 and
// 0x40000000 pass.
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// The halves overlay the 64-bit value on a little-endian host: 0x100000002 reads as LowPart 2 and
// HighPart 1.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID* PGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
// 4 + 2 + 2 + 8 bytes leave no padding, which the bytewise comparison below relies on.
static_assert(sizeof(GUID) == 16, "GUID layout");

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

// Defines a named GUID constant: DEFINE_GUIDSTRUCT-like, usable in headers.
#define KR_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Lengths count bytes, so "abc" has Length 6. Code must not rely on a terminator in Buffer.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

#define FIELD_OFFSET(type, field) offsetof(type, field)
// Steps back from a member to its structure: a field at offset 16 found at 0x1010 gives 0x1000.
// The address must really point at that field.
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((char*)(address) - offsetof(type, field)))
// Works on true arrays; on a pointer it would divide the pointer's size instead.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)
