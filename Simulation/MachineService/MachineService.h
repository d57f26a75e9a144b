// The machine service: one simulated machine (booted in this process on the
// real-time clock) served to any number of client processes over a local
// socket (kr_machine_protocol.h).
//
// The socket is private to the user: it is made with mode 0600, in a folder
// the caller chose or the default one (kr_machine_protocol.h), a folder
// under /tmp being made with mode 0700 and refused when another user owns
// it. A socket left by a service that is gone is replaced; one a running
// service answers on is not (Start fails).
//
// Clients: a process greets with its bitness and opens a session; its other
// connections (one per requesting thread) join that session and are
// accepted only from the same process (the peer's pid). Requests run on the
// connection's own thread in the service, as the caller's thread would run
// them on the platform: an open, a device control and a close go through
// the user-mode side of Kernel Streaming to the driver's device, the
// registry requests to the machine's store (HKEY_LOCAL_MACHINE only). When
// the session's first connection ends (the process exited or was killed),
// every file it left open is closed as its handle's close would close it.
// A connection that sends a malformed message is dropped.
//
// Wakes: a client's events take their signals from the process's signal
// words (kr_machine_protocol.h), so the driver's set of an event wakes the
// client's waiting thread itself. A connection's thread spins a little for
// the next request after each reply, and each such signal also wakes the
// thread of the session's last device control (the ASIO driver's
// streaming thread asks the position as soon as it wakes), so that request
// finds its thread awake; on this machine a sleeping thread's wake costs
// several times what the request itself does.
//
// The registry: loaded from its file before the machine boots (a missing
// file is an empty store), saved whenever it changed (SaveIfChanged, called
// by the program's loop) and at Stop, each save replacing the file in one
// step.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimMachine.h"
#include "kr_machine_protocol.h"

namespace Sim {

struct ServiceOptions {
  std::string socketPath;    // empty: the default path
  std::string registryFile;  // empty: the registry is not kept
  MachineOptions machine;
  bool loopback = false;  // the controllers loop their outputs to their inputs
};

class MachineService {
 public:
  MachineService();
  ~MachineService();  // stops

  // Loads the registry, boots the machine, listens. False with a reason
  // when any of it failed (nothing is left running then).
  bool Start(const ServiceOptions& options, std::string* error);
  // Saves the registry when it changed since the last save (false when a
  // save failed).
  bool SaveIfChanged();
  // Stops listening, closes every session's files, shuts the machine down
  // (the driver unloads), saves the registry and removes the socket.
  // Returns the pool blocks the machine's shutdown reported left behind.
  std::map<ULONG, KrKernel::PoolUsage> Stop();

  const std::string& SocketPath() const { return socketPath_; }
  // The status text kr4400-machine --status prints.
  std::string Status();
  // Sessions now open (processes connected).
  size_t SessionCount();

  MachineService(const MachineService&) = delete;
  MachineService& operator=(const MachineService&) = delete;

  struct File;
  using FileData = File;

 private:
  struct Session;
  struct Connection;
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> connection);
  bool Handle(Connection& connection, uint32_t kind, const std::vector<uint8_t>& payload,
              std::vector<uint8_t>* reply);
  void EndSession(const std::shared_ptr<Session>& session);
  void PushDoorEvents(int fd);
  bool TakeSignalWords(Session& session, int fd);
  bool Share(Session& session, const std::vector<uint8_t>& payload, int fd, std::vector<uint8_t>* reply);
  void Control(Session& session, const KrMachine::ControlRequest& request, KrMachine::Writer* reply);
  void RegistryCall(const KrMachine::RegistryRequest& request, KrMachine::Writer* reply);
  void Reap();

  ServiceOptions options_;
  std::string socketPath_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;

  std::mutex mutex_;  // sessions, connections, the machine's control calls
  uint64_t nextSession_ = 1;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Connection>> connections_;

  std::mutex saveMutex_;
  uint64_t savedChanges_ = 0;
};

}  // namespace Sim
