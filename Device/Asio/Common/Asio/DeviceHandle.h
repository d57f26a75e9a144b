// DeviceHandle: one device slot's handle on the driver's control filter,
// with the count of requests in flight that lets the slot release the
// handle while requests still run on it.
//
// Each open gets a fresh record {file handle, count, opener's reference}.
// The count is 1 for the opener plus one per running request; a request
// takes its reference only while the count is above 0, and whoever brings
// it to 0 closes the file, so exactly one party closes it. Records stay
// allocated until the DeviceHandle goes, so a request that read the record
// just before a reopen still finds it.
#pragma once

#include <vector>

#include "windows.h"

namespace Vantor {

class DeviceHandle {
 public:
  DeviceHandle() = default;
  ~DeviceHandle();
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  // How long Open waits for the requests still running on the old handle.
  static constexpr DWORD kReopenWaitMilliseconds = 2000;

  // Drops any handle held (waiting until requests still running on it have
  // finished and closed it, since the filter opens without sharing, at most
  // kReopenWaitMilliseconds: then it fails), then opens path for reading
  // and writing with no sharing. False: closed.
  bool Open(const char* path);
  bool IsOpen() const;
  // Drops the opener's reference: 0 when not open or when the handle was
  // closed by this call, else the remaining count (the running requests).
  LONG Release();
  // One synchronous IOCTL_KS_PROPERTY. False when not open, when the driver
  // fails it, or when the handle was released while it ran (the request
  // then closes the handle).
  bool PropertyCall(void* in, ULONG inSize, void* out, ULONG outSize);
  // Closes the handle whatever the count.
  void Close();

  // Tests: the count of the current open (0 when closed).
  LONG InFlightCount() const;

 private:
  struct Record {
    HANDLE volatile file = INVALID_HANDLE_VALUE;
    LONG volatile count = 0;
    LONG volatile openerHeld = 0;
    LONG volatile closed = 0;  // set once the file's close has completed
    HANDLE closedEvent = nullptr;  // signalled with closed
  };
  static bool AddReference(Record* record);
  // Drops one reference; the party that reaches 0 closes the file.
  static LONG DropReference(Record* record);
  static void CloseFile(Record* record);

  Record* volatile current_ = nullptr;
  std::vector<Record*> records_;  // every record made, freed with the handle
};

}  // namespace Vantor
