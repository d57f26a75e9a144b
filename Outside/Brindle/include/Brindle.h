// Brindle: the ini-file library. The program binds it at run time ("Brindle.dll",
// a shared library here) and resolves the 15 functions below by name.
//
// Files
//   A file is opened by path ("\" and "/" alike) with the settings version and the
//   name of the application that owns it; the result is a 32-bit handle, 0 on
//   failure. A file that does not exist yet is created at once, so a missing or
//   read-only folder makes the open fail. Opening a file that is already open in
//   this process gives a new handle to the same contents. Every change is written
//   through to disk at once: the whole file goes to a temporary file beside it,
//   which then replaces the old one, so a crash leaves either the old or the new
//   file, never half of one. A write that fails is reported (BRINDLE_E_WRITE),
//   the change stays in memory, and WriteIniFile or CloseIniFile try again;
//   otherwise CloseIniFile only gives the handle back.
//
// Names
//   Nodes form a tree. A node path names nodes from the top separated by "\" or
//   "/"; the empty path (or a null pointer) is the top node, which always exists.
//   A key or an array is named by a path whose last part is its own name and whose
//   other parts are its node ("RendererType" is a key of the top node,
//   "Audio\Rate" the key "Rate" of node "Audio"). Names are matched without regard
//   to ASCII letter case and keep the case of their first use. A name part may
//   not be empty, may not begin or end with a blank, and may not contain "=", "[",
//   "]", ";", "#" or control characters.
//
// Values
//   Text is 8-bit (UTF-8), stored as written; it may not contain a line break.
//   Integers are 32-bit, stored in decimal.
//
// Text out
//   A function that returns text takes a buffer and a pointer to its size in bytes.
//   The text is copied with its terminating zero and *size set to the bytes
//   written, zero included. When the buffer is too small (or null with *size 0) the
//   result is BRINDLE_E_BUFFER_TOO_SMALL and *size is the size needed, zero
//   included; nothing is copied.
//
// Results
//   BRINDLE_OK (0) success; BRINDLE_NOT_FOUND (1) the key, array or node is not
//   there and the outputs hold the default (or empty, 0); negative values are
//   failures, listed below.
//
// File format (UTF-8; a byte-order mark at the start is skipped on reading)
//   ; comment                   lines beginning with ";" or "#" are comments
//   RendererType=1              keys of the top node come first
//   [Audio]                     a node; nested nodes are written by their path,
//   Rate=48000                  as in [Audio\Devices]
//   Recent[]=2                  an array: its count ...
//   Recent[0]=first             ... and its items by index from 0
//   Recent[1]=second
//   The first line written is a comment with the application name and settings
//   version. Key names are trimmed on reading; a value is everything after the
//   first "=" up to the line end. Comments and lines of another form are not kept
//   when the file is written again. An array's count line, when present, decides
//   how many items it has (items not listed are empty); without one the highest
//   index listed decides.
#pragma once

#include "platform_types.h"

#define BRINDLE_OK 0
#define BRINDLE_NOT_FOUND 1
#define BRINDLE_E_HANDLE (-1)             // not a handle of an open file
#define BRINDLE_E_BUFFER_TOO_SMALL (-2)   // *size holds the size needed
#define BRINDLE_E_ARGUMENT (-3)           // null pointer, bad name or value, count too large
#define BRINDLE_E_INDEX (-4)              // array index not below the count
#define BRINDLE_E_FORMAT (-5)             // the stored value is not a 32-bit integer
#define BRINDLE_E_WRITE (-6)              // the file could not be written; the change is kept
                                          // in memory and the next write tries again

// Arrays hold at most this many items.
#define BRINDLE_MAX_ARRAY_COUNT 65536u

// Only these functions are exported from the library.
#define BRINDLE_API __attribute__((visibility("default")))

extern "C" {

// Files.
BRINDLE_API ULONG OpenIniFile(const char* path, const char* settingsVersion, const char* applicationName);
BRINDLE_API LONG WriteIniFile(ULONG file);
BRINDLE_API LONG CloseIniFile(ULONG file);
// 1 when the node (or a node below it) exists, 0 when not, negative on failure.
BRINDLE_API LONG DoesNodeExist(ULONG file, const char* node);

// Keys.
BRINDLE_API LONG GetIniValueInt(ULONG file, const char* key, LONG defaultValue, LONG* value);
BRINDLE_API LONG SetIniValueInt(ULONG file, const char* key, LONG value);
BRINDLE_API LONG GetIniValueStr(ULONG file, const char* key, const char* defaultValue, char* buffer, ULONG* size);
BRINDLE_API LONG SetIniValueStr(ULONG file, const char* key, const char* value);
BRINDLE_API LONG GetKeyCount(ULONG file, const char* node, ULONG* count);
BRINDLE_API LONG GetKeyNameAt(ULONG file, const char* node, ULONG index, char* buffer, ULONG* size);

// Arrays. Setting the count adds empty items or drops the last ones; a count of 0
// removes the array.
BRINDLE_API LONG GetArrayCount(ULONG file, const char* array, ULONG* count);
BRINDLE_API LONG SetArrayCount(ULONG file, const char* array, ULONG count);
BRINDLE_API LONG GetArrayItemAt(ULONG file, const char* array, ULONG index, char* buffer, ULONG* size);
BRINDLE_API LONG SetArrayItemAt(ULONG file, const char* array, ULONG index, const char* value);
BRINDLE_API LONG RemoveArrayItemAt(ULONG file, const char* array, ULONG index);

}  // extern "C"

// Pointer types of the functions, for binding them by name.
typedef ULONG (*PFN_OpenIniFile)(const char*, const char*, const char*);
typedef LONG (*PFN_WriteIniFile)(ULONG);
typedef LONG (*PFN_CloseIniFile)(ULONG);
typedef LONG (*PFN_DoesNodeExist)(ULONG, const char*);
typedef LONG (*PFN_GetIniValueInt)(ULONG, const char*, LONG, LONG*);
typedef LONG (*PFN_SetIniValueInt)(ULONG, const char*, LONG);
typedef LONG (*PFN_GetIniValueStr)(ULONG, const char*, const char*, char*, ULONG*);
typedef LONG (*PFN_SetIniValueStr)(ULONG, const char*, const char*);
typedef LONG (*PFN_GetKeyCount)(ULONG, const char*, ULONG*);
typedef LONG (*PFN_GetKeyNameAt)(ULONG, const char*, ULONG, char*, ULONG*);
typedef LONG (*PFN_GetArrayCount)(ULONG, const char*, ULONG*);
typedef LONG (*PFN_SetArrayCount)(ULONG, const char*, ULONG);
typedef LONG (*PFN_GetArrayItemAt)(ULONG, const char*, ULONG, char*, ULONG*);
typedef LONG (*PFN_SetArrayItemAt)(ULONG, const char*, ULONG, const char*);
typedef LONG (*PFN_RemoveArrayItemAt)(ULONG, const char*, ULONG);
