// Threads and the two threaders that run a job object on a thread of their
// own.
//
// LEventGatedThreader runs its worker each time its gate event is set (sets
// made during a run coalesce into one more run). RetriggerableThreader runs
// one (worker, parameter) pair per Trigger and forgets both after the run.
//
// Both destructors stop the thread and wait for it at most 60 s. A thread
// still inside Run when that wait runs out keeps the worker, the parameter
// and its gate alive by references of its own, and lets go of them when it
// leaves; it never touches its threader again.
#pragma once

#include <atomic>
#include <memory>

#include "ObjectBase/RCPtr.h"
#include "ObjectBase/RefCountedObject.h"
#include "ObjectBase/StringT.h"
#include "Threads/Sync.h"
#include "windows.h"

namespace ZQ {

class Thread {
 public:
  // Created suspended with default security and stack size. A failed
  // creation leaves a null handle; every later call then fails at once.
  Thread(LPTHREAD_START_ROUTINE start, void* argument);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Closes the handle; neither waits for nor stops the thread.
  virtual ~Thread();

  DWORD Resume();
  bool IsFinished();
  bool SetPriority(int priority);
  bool SetPriorityBoost(bool enable);
  // True when the thread ended within the time-out.
  bool Wait(DWORD milliseconds);

  HANDLE GetHandle() const { return record->handle; }
  DWORD GetId() const { return record->id; }

 private:
  struct Record {
    HANDLE handle = nullptr;
    DWORD id = 0;
  };
  Record* record;
};

class LThreadWorker : public virtual LRefCountedObject {
 public:
  // One unit of work; param is the threader's parameter.
  virtual ZQRESULT Run(RCPtr<LRefCountedObject>& param) = 0;
};

// How long a threader's destructor waits for its thread.
inline constexpr DWORD kThreaderStopTimeout = 60000;

class LEventGatedThreader : public virtual LRefCountedObject {
 public:
  LEventGatedThreader(const RCPtr<LEvent>& gate, const RCPtr<LThreadWorker>& worker,
                      const RCPtr<LRefCountedObject>& param, int priority);
  LEventGatedThreader(const LEventGatedThreader&) = delete;
  LEventGatedThreader& operator=(const LEventGatedThreader&) = delete;
  ~LEventGatedThreader() override;

 private:
  // What the thread uses; shared by the threader and its thread.
  struct Shared {
    RCPtr<LEvent> gate;
    std::atomic<bool> stop{false};
    RCPtr<LThreadWorker> worker;
    RCPtr<LRefCountedObject> param;
  };
  static DWORD WINAPI Main(LPVOID argument);
  static std::shared_ptr<Shared>* NewThreadShare(std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared;
  std::shared_ptr<Shared>* threadShare;
  Thread thread;
  RCPtr<LEvent> gate;
  RCPtr<LThreadWorker> worker;
  RCPtr<LRefCountedObject> param;
};

class RetriggerableThreader : public IStringable {
 public:
  explicit RetriggerableThreader(const WString& name);
  RetriggerableThreader(const RetriggerableThreader&) = delete;
  RetriggerableThreader& operator=(const RetriggerableThreader&) = delete;
  virtual ~RetriggerableThreader();

  WString ToString() const override { return name; }

  // S_OK when the pair was handed to the thread; E_FAIL while stopping, while
  // a run is pending or in progress, or when the gate cannot be set.
  ZQRESULT Trigger(const RCPtr<LThreadWorker>& worker, const RCPtr<LRefCountedObject>& param, int priority);
  // Clears a finished thread's busy flag first.
  bool IsBusy();
  // The result of the last run.
  int lastResult() const { return shared->lastResult.load(); }

 private:
  struct Shared {
    HANDLE gate = nullptr;  // the thread's own handle of the gate
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    RCPtr<LThreadWorker> worker;
    RCPtr<LRefCountedObject> param;
    std::atomic<int> lastResult{0};
    ~Shared();
  };
  static DWORD WINAPI Main(LPVOID argument);
  static std::shared_ptr<Shared>* NewThreadShare(std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared;
  std::shared_ptr<Shared>* threadShare;
  Thread thread;
  Event gate;
  WString name;
};

}  // namespace ZQ
