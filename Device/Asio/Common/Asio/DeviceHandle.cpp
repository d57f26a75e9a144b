#include "DeviceHandle.h"

#include "DriverControlProtocol.h"

namespace Vantor {

DeviceHandle::~DeviceHandle() {
  Close();
  for (Record* record : records_) {
    if (record->closedEvent) CloseHandle(record->closedEvent);
    delete record;
  }
}

bool DeviceHandle::AddReference(Record* record) {
  LONG seen = InterlockedCompareExchange(&record->count, 0, 0);
  while (seen > 0) {
    LONG before = InterlockedCompareExchange(&record->count, seen + 1, seen);
    if (before == seen) return true;
    seen = before;
  }
  return false;
}

LONG DeviceHandle::DropReference(Record* record) {
  LONG left = InterlockedDecrement(&record->count);
  if (left == 0) CloseFile(record);
  return left;
}

void DeviceHandle::CloseFile(Record* record) {
  HANDLE file = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&record->file), INVALID_HANDLE_VALUE);
  if (file == INVALID_HANDLE_VALUE) return;
  CloseHandle(file);
  InterlockedExchange(&record->closed, 1);
  SetEvent(record->closedEvent);
}

bool DeviceHandle::Open(const char* path) {
  if (Record* old = current_) {
    if (InterlockedExchange(&old->openerHeld, 0)) DropReference(old);
    // Requests still running on the old handle close it when they end; the
    // filter cannot be opened again before that. A request that does not
    // end within the bound fails the open (the slot stays closed).
    if (!old->closed) WaitForSingleObject(old->closedEvent, kReopenWaitMilliseconds);
    current_ = nullptr;
    if (!old->closed) return false;
  }
  if (!path) return false;
  HANDLE closedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!closedEvent) return false;
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    CloseHandle(closedEvent);
    return false;
  }
  Record* record = new Record();
  record->closedEvent = closedEvent;
  record->file = file;
  record->count = 1;
  record->openerHeld = 1;
  records_.push_back(record);
  current_ = record;
  return true;
}

bool DeviceHandle::IsOpen() const {
  Record* record = current_;
  return record && record->file != INVALID_HANDLE_VALUE;
}

LONG DeviceHandle::Release() {
  Record* record = current_;
  if (!record || record->file == INVALID_HANDLE_VALUE) return 0;
  if (!InterlockedExchange(&record->openerHeld, 0)) return 0;
  return DropReference(record);
}

bool DeviceHandle::PropertyCall(void* in, ULONG inSize, void* out, ULONG outSize) {
  Record* record = current_;
  if (!record || !AddReference(record)) return false;
  HANDLE file = record->file;
  DWORD returned = 0;
  BOOL ok = file != INVALID_HANDLE_VALUE &&
            DeviceIoControl(file, IOCTL_KS_PROPERTY, in, inSize, out, outSize, &returned, nullptr);
  if (DropReference(record) == 0) return false;
  return ok != FALSE;
}

void DeviceHandle::Close() {
  Record* record = current_;
  if (!record) return;
  InterlockedExchange(&record->openerHeld, 0);
  CloseFile(record);
}

LONG DeviceHandle::InFlightCount() const {
  Record* record = current_;
  return record && record->file != INVALID_HANDLE_VALUE ? record->count : 0;
}

}  // namespace Vantor
