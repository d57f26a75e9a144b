// A program's link to the machine service (kr4400-machine): when one runs
// (at the socket KR_MACHINE_SOCKET names, else the default path of
// kr_machine_protocol.h), the user-mode stand-ins send it their device
// interface lists, opens, device controls, closes and HKLM registry calls,
// so every program on the machine shares one simulated machine. With no
// service (or KR_MACHINE_SOCKET set to "none") nothing is sent and a
// program that boots its embedded machine uses that one, as before; a
// process that has booted an embedded machine never uses a service.
//
// The process keeps one connection open for its lifetime (the service
// closes what the process left open when that connection ends: its files,
// as their handles' closes would); each thread that makes requests has a
// connection of its own, so a request that waits (a stream request) holds
// up no other thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform_types.h"

namespace KrMachine {

// Pins the process to its embedded machine (the machine's boot calls it
// before the user-mode stand-ins connect to it).
void UseEmbeddedMachine();
// Whether the process talks to a service (decided at the first call).
bool Remote();
// One request and its reply on the calling thread's connection; false when
// the service is gone or answered with something other than a reply.
bool Call(uint32_t kind, const std::vector<uint8_t>& request, std::vector<uint8_t>* reply, int passFd = -1);
// One request to the service at path, on a connection of its own, without
// making the process the service's client (a control program's status,
// plug and unplug).
bool CallAt(const std::string& path, uint32_t kind, const std::vector<uint8_t>& request,
            std::vector<uint8_t>* reply);

// Memory to share with the service: a memory file of length bytes, sealed
// at that size (the service maps only such a file: a client cannot take
// the pages from under it), mapped here at *mapped. The file's descriptor
// (the caller hands it over and closes it), or -1.
int SharedMemoryFile(const char* name, size_t length, void** mapped);

// A connection of the process's session that has sent kind and from then
// on carries what the service pushes (kDoorListen); -1 when there is no
// service. The caller reads it with ReadFrame and closes it.
int Subscribe(uint32_t kind);

// ---- the service's devices, as the user-mode side reaches them (the
// operations of the kernel half of the Kernel Streaming user layer; Win32
// error codes; a file's context is the service's id of it)
struct DeviceInterface {
  std::string userPath;
  GUID classGuid{};
  bool enabled = false;
};
std::vector<DeviceInterface> Interfaces(const GUID* classGuid, bool enabledOnly);
uint32_t Open(const std::string& userPath, uint32_t access, uint32_t share, void** context);
uint32_t OpenRelative(void* parent, const std::u16string& name, uint32_t access, void** context);
void Close(void* context);
uint32_t Control(void* context, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* returned);

}  // namespace KrMachine
