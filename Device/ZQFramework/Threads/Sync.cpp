#include "Threads/Sync.h"

namespace ZQ {

Mutex::Mutex() { InitializeCriticalSection(&section); }
Mutex::~Mutex() { DeleteCriticalSection(&section); }
void Mutex::Lock() { EnterCriticalSection(&section); }
void Mutex::Unlock() { LeaveCriticalSection(&section); }

namespace {

EventRecord* NewEventRecord(bool autoReset) {
  EventRecord* record = new EventRecord();
  record->handle = CreateEventW(nullptr, autoReset ? FALSE : TRUE, FALSE, nullptr);
  return record;
}

void DeleteEventRecord(EventRecord* record) {
  if (record->handle) CloseHandle(record->handle);
  delete record;
}

}  // namespace

Event::Event(bool autoReset) : record(NewEventRecord(autoReset)) {}
Event::~Event() { DeleteEventRecord(record); }
bool Event::Set() { return SetEvent(record->handle) != FALSE; }
DWORD Event::Wait(DWORD milliseconds) { return WaitForSingleObject(record->handle, milliseconds); }

LEvent::LEvent() : record(NewEventRecord(true)) {}
LEvent::~LEvent() { DeleteEventRecord(record); }
bool LEvent::Set() { return SetEvent(record->handle) != FALSE; }
DWORD LEvent::Wait(DWORD milliseconds) { return WaitForSingleObject(record->handle, milliseconds); }

}  // namespace ZQ
