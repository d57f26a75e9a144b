// The C runtime's low-level descriptors over system handles (io.h).
#pragma once

#include <cstdint>
#include <cstdio>

#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

// A runtime descriptor of its own for the file behind a system handle, -1
// when the handle names no file.
int _open_osfhandle(intptr_t osfhandle, int flags);
// Makes fd2 name what fd1 names; 0, or -1 on failure.
int _dup2(int fd1, int fd2);
int _close(int fd);
int _fileno(FILE* stream);
