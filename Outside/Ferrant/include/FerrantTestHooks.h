// Test hooks of the simulated machine's client library, exported beside the
// DCX_ functions under these names; a test resolves them from the loaded
// module. Packets queued by a hook go to every connection, in order with the
// library's own packets, on the library's thread.
#pragma once

#include <cstdint>

namespace ZQ {
class Variant;
}

// count packets of one entry each: parameter id with int32 values 0, 1, ...
typedef void (*FerrantTest_FloodFn)(int32_t id, int32_t count);
// A packet of raw blob bytes, taken as they are (a malformed packet).
typedef void (*FerrantTest_SendRawFn)(const void* bytes, uint32_t size);
// Each callback waits this long on the machine's clock first (0: none).
typedef void (*FerrantTest_DelayCallbacksFn)(uint32_t milliseconds);
// The nth call from now (1 = the next) of the named DCX_ function fails
// with -1; nth 0 cancels.
typedef void (*FerrantTest_FailCallFn)(const char* function, int32_t nth);
// The remote-device list: these ids (count < 0: the machine's devices again,
// the default).
typedef void (*FerrantTest_SetRemoteDevicesFn)(const ZQ::Variant* ids, int32_t count);
