// The user-mode side of Kernel Streaming on the simulated machine: every
// enabled device interface becomes a device path of the user-mode layer, so
// CreateFile of an interface path opens a filter (IRP_MJ_CREATE with the
// reference string as file name), DeviceIoControl sends IRP_MJ_DEVICE_CONTROL
// in the caller's context (the caller's thread, UserMode requests) and
// CloseHandle sends IRP_MJ_CLOSE.
//   METHOD_NEITHER codes (the KS ones) hand the driver the caller's buffers as
//   they are; METHOD_BUFFERED codes go through a system buffer; the direct
//   methods are refused (ERROR_INVALID_FUNCTION). Statuses become Win32
//   errors as on the platform (STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA with
//   the bytes returned).
#pragma once

#include <string>
#include <vector>

#include "platform_types.h"

namespace KrKsUser {

// Connects the kernel and the user-mode layer: the interface paths, and the
// user handle table through which the kernel references user events. Safe
// to call more than once; every routine below calls it.
void Connect();

// The user-mode paths of the enabled interfaces of a category, in
// registration order.
std::vector<std::string> InterfacePaths(const GUID& category);

}  // namespace KrKsUser
