// The two halves of the user-mode side: the kernel half builds and sends
// the requests, the user-mode half registers the device paths. They meet
// in plain types, so neither sees the other's headers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform_types.h"

namespace KrKsUser::Internal {

struct InterfaceInfo {
  std::string userPath;
  GUID classGuid{};
  bool enabled = false;
};

// ---- kernel half
std::vector<InterfaceInfo> Interfaces(const GUID* classGuid, bool enabledOnly);
// The registry store path of an interface's own key (its device
// parameters), found from its path as the kernel finds it: the same for an
// interface of this process's machine and one of the machine service's.
std::string InterfaceKeyPath(const InterfaceInfo& info);
// Called for every interface enabled or disabled from now on.
void HookInterfaces(std::function<void(const InterfaceInfo&)> hook);
void InstallUserHandleTable(std::function<void*(void* handle, bool eventsOnly)> reference,
                            std::function<bool(void* object)> dereference);
// Win32 error codes.
uint32_t Open(const std::string& userPath, uint32_t access, uint32_t share, void** context);
// An open relative to an open file (a pin of a filter): name is the file
// name after the parent's.
uint32_t OpenRelative(void* parent, const std::u16string& name, uint32_t access, void** context);
void Close(void* context);
uint32_t Control(void* context, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned);

}  // namespace KrKsUser::Internal

