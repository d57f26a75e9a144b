// Locks and events over the platform's critical sections and event objects.
//
// Mutex is the framework's one lock type; it may be entered again by the
// thread that holds it. Locked sections are written with MutexLock; a
// MutexLock over a null mutex locks nothing, for containers whose lock is
// optional. Event is
// a plain event object, LEvent the reference-counted, always auto-reset one
// that several owners share.
#pragma once

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "windows.h"

namespace ZQ {

class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  virtual ~Mutex();

  void Lock();
  void Unlock();

 private:
  CRITICAL_SECTION section;
};

}  // namespace ZQ

// Holds a mutex from construction to destruction.
class MutexLock {
 public:
  explicit MutexLock(ZQ::Mutex* mutex) : mutex(mutex) {
    if (mutex) mutex->Lock();
  }
  explicit MutexLock(ZQ::Mutex& mutex) : MutexLock(&mutex) {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() {
    if (mutex) mutex->Unlock();
  }

 private:
  ZQ::Mutex* mutex;
};

namespace ZQ {

using ::MutexLock;

// The separately allocated record of an event: its handle.
struct EventRecord {
  HANDLE handle = nullptr;
};

class Event {
 public:
  // Unnamed, not signalled; manual-reset exactly when autoReset is false.
  explicit Event(bool autoReset);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  virtual ~Event();

  // True when the event was set.
  bool Set();
  // The wait's result: 0 when signalled, WAIT_TIMEOUT when the time ran out.
  DWORD Wait(DWORD milliseconds);

  HANDLE GetHandle() const { return record->handle; }

 private:
  EventRecord* record;
};

class LEvent : public virtual LRefCountedObject {
 public:
  // Always auto-reset.
  LEvent();
  LEvent(const LEvent&) = delete;
  LEvent& operator=(const LEvent&) = delete;
  ~LEvent() override;

  static RCPtr<LEvent> Create() { return RCPtr<LEvent>(new LEvent()); }

  bool Set();
  DWORD Wait(DWORD milliseconds);

  HANDLE GetHandle() const { return record->handle; }

 private:
  EventRecord* record;
};

}  // namespace ZQ
