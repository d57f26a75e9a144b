#include "Threads/Thread.h"

namespace ZQ {

Thread::Thread(LPTHREAD_START_ROUTINE start, void* argument) : record(new Record()) {
  record->handle = CreateThread(nullptr, 0, start, argument, CREATE_SUSPENDED, &record->id);
}

Thread::~Thread() {
  if (record->handle) CloseHandle(record->handle);
  delete record;
}

DWORD Thread::Resume() { return ResumeThread(record->handle); }

bool Thread::IsFinished() { return WaitForSingleObject(record->handle, 0) == WAIT_OBJECT_0; }

bool Thread::SetPriority(int priority) { return SetThreadPriority(record->handle, priority) != FALSE; }

bool Thread::SetPriorityBoost(bool enable) {
  return SetThreadPriorityBoost(record->handle, enable ? FALSE : TRUE) != FALSE;
}

bool Thread::Wait(DWORD milliseconds) {
  if (!record->handle) return false;
  return WaitForSingleObject(record->handle, milliseconds) == WAIT_OBJECT_0;
}

// ---- LEventGatedThreader

std::shared_ptr<LEventGatedThreader::Shared>* LEventGatedThreader::NewThreadShare(std::shared_ptr<Shared>& shared) {
  shared = std::make_shared<Shared>();
  return new std::shared_ptr<Shared>(shared);
}

LEventGatedThreader::LEventGatedThreader(const RCPtr<LEvent>& gate, const RCPtr<LThreadWorker>& worker,
                                         const RCPtr<LRefCountedObject>& param, int priority)
    : threadShare(NewThreadShare(shared)), thread(&LEventGatedThreader::Main, threadShare) {
  this->gate = gate;
  this->worker = worker;
  this->param = param;
  shared->gate = this->gate;
  shared->worker = this->worker;
  shared->param = this->param;
  shared->stop = false;
  if (!thread.GetHandle()) {
    // The thread never runs: its share is ours to drop.
    delete threadShare;
    threadShare = nullptr;
  }
  thread.SetPriority(priority);
  thread.SetPriorityBoost(false);
  thread.Resume();
}

LEventGatedThreader::~LEventGatedThreader() {
  shared->stop = true;
  if (gate) gate->Set();
  // Destroyed on its own thread (its run let the last reference go): the
  // thread leaves once that run returns; waiting for it would never end.
  if (thread.GetId() != GetCurrentThreadId()) thread.Wait(kThreaderStopTimeout);
  worker = nullptr;
  param = nullptr;
  gate = nullptr;
  // A thread that is still running keeps its references through its share.
  shared.reset();
}

DWORD WINAPI LEventGatedThreader::Main(LPVOID argument) {
  std::unique_ptr<std::shared_ptr<Shared>> share(static_cast<std::shared_ptr<Shared>*>(argument));
  Shared& s = **share;
  while (!s.stop) {
    if (s.gate) s.gate->Wait(INFINITE);
    if (s.stop) break;
    if (s.worker) s.worker->Run(s.param);
  }
  return 0;
}

// ---- RetriggerableThreader

RetriggerableThreader::Shared::~Shared() {
  if (gate) CloseHandle(gate);
}

std::shared_ptr<RetriggerableThreader::Shared>* RetriggerableThreader::NewThreadShare(
    std::shared_ptr<Shared>& shared) {
  shared = std::make_shared<Shared>();
  return new std::shared_ptr<Shared>(shared);
}

RetriggerableThreader::RetriggerableThreader(const WString& name)
    : threadShare(NewThreadShare(shared)), thread(&RetriggerableThreader::Main, threadShare), gate(true), name(name) {
  // The thread waits on a handle of its own, so a thread that outlives its
  // threader never waits on a closed handle.
  HANDLE process = GetCurrentProcess();
  if (gate.GetHandle() &&
      !DuplicateHandle(process, gate.GetHandle(), process, &shared->gate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    shared->gate = nullptr;
  }
  if (!thread.GetHandle()) {
    delete threadShare;
    threadShare = nullptr;
  }
  thread.SetPriorityBoost(false);
  thread.Resume();
}

RetriggerableThreader::~RetriggerableThreader() {
  shared->stop = true;
  gate.Set();
  if (thread.GetId() != GetCurrentThreadId()) thread.Wait(kThreaderStopTimeout);
  name.Empty();
  // The parameter and the worker go with the last share: here, or when a
  // thread still inside Run leaves it.
  shared.reset();
}

bool RetriggerableThreader::IsBusy() {
  if (shared->busy && thread.IsFinished()) shared->busy = false;
  return shared->busy;
}

ZQRESULT RetriggerableThreader::Trigger(const RCPtr<LThreadWorker>& worker, const RCPtr<LRefCountedObject>& param,
                                        int priority) {
  if (shared->stop) return ZQ_E_FAIL;
  if (IsBusy()) return ZQ_E_FAIL;
  thread.SetPriority(priority);
  shared->worker = worker;
  shared->param = param;
  shared->busy = true;
  return gate.Set() ? ZQ_S_OK : ZQ_E_FAIL;
}

DWORD WINAPI RetriggerableThreader::Main(LPVOID argument) {
  std::unique_ptr<std::shared_ptr<Shared>> share(static_cast<std::shared_ptr<Shared>*>(argument));
  Shared& s = **share;
  while (!s.stop) {
    WaitForSingleObject(s.gate, INFINITE);
    if (!s.stop && s.worker) s.lastResult = s.worker->Run(s.param);
    s.param = nullptr;
    s.worker = nullptr;
    s.busy = false;
  }
  return 0;
}

}  // namespace ZQ
