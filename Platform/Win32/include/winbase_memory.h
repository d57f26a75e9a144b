// Global memory blocks and module resources (kernel32), declared from what
// the system's programs expect of them. Included by windows.h.
//
// Global memory: a fixed block's handle is its address; a movable block's
// handle is an opaque value that GlobalLock turns into the address. Every
// call checks its handle against the blocks it made (ERROR_INVALID_HANDLE).
//
// Resources: the files a module embeds at build time (the CMake function
// kr_embed_resources, cmake/KrResources.cmake) under a type and a name, both
// compared without case. A null module is the program itself.
#pragma once

#include <cstdarg>

#include "windows.h"

typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
struct HRSRC__ {
  int unused;
};
typedef struct HRSRC__* HRSRC;

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

#define ERROR_NOT_LOCKED 158L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L

// Flags other than GMEM_MOVEABLE and GMEM_ZEROINIT are refused
// (ERROR_INVALID_PARAMETER). A block of 0 bytes has no storage: locking it
// answers null.
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The block's address; each lock of a movable block counts.
LPVOID WINAPI GlobalLock(HGLOBAL hMem);
// TRUE while the block stays locked; FALSE with the last error NO_ERROR
// when this was the last lock, ERROR_NOT_LOCKED when it was not locked.
BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
// The block's size in bytes; 0 for a handle that names none.
SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
// Null on success; the handle itself when it names no block.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);

// System error texts: only FORMAT_MESSAGE_FROM_SYSTEM with
// FORMAT_MESSAGE_ALLOCATE_BUFFER (lpBuffer receives a LocalAlloc'd text
// that LocalFree releases) is served, for the errors the stand-ins set; the
// text ends in "\r\n". 0 with ERROR_MR_MID_NOT_FOUND for another code,
// ERROR_INVALID_PARAMETER for other flags. Inserts are never expanded.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define ERROR_MR_MID_NOT_FOUND 317L
#ifndef LANG_NEUTRAL
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#endif
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                            DWORD nSize, va_list* Arguments);
// Null on success; the handle itself when it names no block LocalAlloc or
// FormatMessageW made.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// Integer resource names and types (a value below 0x10000 in the pointer).
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))

// Only string names and types are embedded; an integer one is not found.
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
// The resource's bytes live as long as the module; LockResource gives
// their address, read-only.
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
// Nothing to free: FALSE, as on the platform.
BOOL WINAPI FreeResource(HGLOBAL hResData);

// Virtual memory: whole pages, zeroed, read and write. In a process that
// uses the machine service (kr_machine_link.h) the pages are shared with
// the service, so memory a driver maps from the process (MmProbeAndLockPages)
// is the same memory there. Only MEM_COMMIT and/or MEM_RESERVE with
// PAGE_READWRITE at no chosen address are made (else ERROR_INVALID_PARAMETER);
// VirtualFree takes the base VirtualAlloc answered with size 0 and
// MEM_RELEASE.
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04
LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
