// DPC threads and system worker threads.
//
// Queued work counts as a clock activity from the moment it is queued until
// it has run (see Sim::Clock), so Advance waits for a DPC that a timer
// queued, and for what that DPC sets off.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "KernelInternal.h"
#include "SimClock.h"

// Runs queued DPCs on two detached threads at DISPATCH_LEVEL, and work items at PASSIVE_LEVEL on a
// pool of detached threads that grows on demand. Both kinds share one mutex, held while a queue or
// counter changes and dropped while a routine runs. The queueing side hands an activity to the
// clock under that mutex; the thread that pops the entry takes the activity over and ends it after
// the routine returns. While holding is on, work items collect in a second queue and reach the
// workers only when released.
struct _IO_WORKITEM {
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PIO_WORKITEM_ROUTINE_EX routineEx;
  PVOID context;
  bool queued;
};

namespace KrKernel {
namespace {

constexpr int kDpcThreads = 2;
constexpr int kMinWorkers = 2;
constexpr int kMaxWorkers = 64;

struct Executors {
  std::mutex mutex;
  // DPCs
  std::condition_variable dpcReady;
  std::condition_variable dpcDrained;
  std::deque<PKDPC> dpcs;
  // Routines now executing. It is raised under the same lock that pops the entry, so a flush can't
  // see an empty queue and a zero count while a routine is about to start.
  int dpcRunning = 0;
  bool dpcStarted = false;
  // Work items
  std::condition_variable workReady;
  std::deque<PIO_WORKITEM> work;
  bool holding = false;
  // Held items keep their queued mark but aren't handed to the clock as an activity until they are
  // released.
  std::deque<PIO_WORKITEM> held;
  int workers = 0;
  // Includes workers that were just started and haven't reached their wait yet.
  int idleWorkers = 0;
};

Executors& E() {
  static Executors* executors = new Executors;  // never destroyed; its threads run until exit
  return *executors;
}

Sim::Clock& Clock() { return Sim::Clock::Instance(); }

void DpcThread(int index) {
  Self().dpcThread = index;
  Executors& e = E();
  std::unique_lock lock(e.mutex);
  for (;;) {
    e.dpcReady.wait(lock, [&] { return !e.dpcs.empty(); });
    PKDPC dpc = e.dpcs.front();
    e.dpcs.pop_front();
    dpc->DpcData = nullptr;  // may be queued again from here on
    // Copied under the lock: once it drops, KeInsertQueueDpc may accept the same DPC again and
    // overwrite its arguments, and the other thread may run it at the same time.
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    e.dpcRunning++;
    lock.unlock();
    Clock().TakeActivity();
    Self().irql = DISPATCH_LEVEL;
    routine(dpc, context, argument1, argument2);
    if (Self().irql != DISPATCH_LEVEL) {
      KIRQL irql = Self().irql;
      Self().irql = DISPATCH_LEVEL;
      ReportBugCheck(IRQL_NOT_LESS_OR_EQUAL, irql, DISPATCH_LEVEL, ULONG_PTR(routine), 0,
                     "DPC returned at another IRQL");
    }
    // Ended after the routine, so whatever the routine queued is already with the clock and there
    // is no idle gap between the two.
    Clock().EndActivity();
    lock.lock();
    e.dpcRunning--;
    e.dpcDrained.notify_all();
  }
}

// Called with the mutex held. The new threads block on that mutex until the caller lets go, so
// they find the DPC that caused their start.
void StartDpcThreadsLocked(Executors& e) {
  if (e.dpcStarted) return;
  e.dpcStarted = true;
  for (int i = 0; i < kDpcThreads; ++i) std::thread(DpcThread, i).detach();
}

void WorkerThread() {
  Self().worker = true;
  Executors& e = E();
  std::unique_lock lock(e.mutex);
  bool counted = true;  // a new worker was counted idle when it was started
  for (;;) {
    // From the second round on the worker counts itself idle here. Counting the first round too
    // would make the pool look larger than it is and keep a needed thread from being started.
    if (!counted) e.idleWorkers++;
    counted = false;
    e.workReady.wait(lock, [&] { return !e.work.empty(); });
    e.idleWorkers--;
    PIO_WORKITEM item = e.work.front();
    e.work.pop_front();
    item->queued = false;  // the routine may queue it again, or free it
    // Copied before the lock drops, because the routine may free the item; after the call only
    // these copies are used.
    PDEVICE_OBJECT device = item->device;
    PIO_WORKITEM_ROUTINE routine = item->routine;
    PIO_WORKITEM_ROUTINE_EX routineEx = item->routineEx;
    PVOID context = item->context;
    lock.unlock();
    Clock().TakeActivity();
    Self().irql = PASSIVE_LEVEL;
    if (routineEx)
      routineEx(device, context, item);
    else
      routine(device, context);
    if (Self().irql != PASSIVE_LEVEL) {
      KIRQL irql = Self().irql;
      Self().irql = PASSIVE_LEVEL;
      ReportBugCheck(IRQL_NOT_LESS_OR_EQUAL, irql, PASSIVE_LEVEL,
                     routineEx ? ULONG_PTR(routineEx) : ULONG_PTR(routine), 0,
                     "work item returned at a raised IRQL");
    }
    Clock().EndActivity();
    lock.lock();
  }
}

// Called with the mutex held. For the very first item the queue holds 1 and no worker is idle, so
// one is started; the minimum of 2 then starts another. A third item queued before either has
// woken makes 3 against 2 idle and starts a third.
void HandToWorkersLocked(Executors& e, PIO_WORKITEM item) {
  e.work.push_back(item);
  Clock().HandActivity();
  // A worker blocked in a wait is busy: start another one rather than let
  // queued work wait behind it.
  while ((e.idleWorkers < int(e.work.size()) || e.workers < kMinWorkers) && e.workers < kMaxWorkers) {
    e.workers++;
    e.idleWorkers++;
    std::thread(WorkerThread).detach();
  }
  // With 64 busy workers this wakes nobody, but a worker tests the queue before it sleeps, so the
  // item is taken when one of them finishes.
  e.workReady.notify_one();
}

void QueueWork(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, PIO_WORKITEM_ROUTINE_EX routineEx,
               PVOID context, const char* name) {
  if (!IrqlAtMost(DISPATCH_LEVEL, name)) return;
  Executors& e = E();
  std::unique_lock lock(e.mutex);
  // The queued mark lasts until a worker pops the item, also while it is held, so one item can't
  // be in the queues twice.
  if (!item || item->queued) {
    lock.unlock();
    ReportBugCheck(INVALID_WORK_QUEUE_ITEM, ULONG_PTR(item), 0, 0, 0, name);
    return;
  }
  item->queued = true;
  item->routine = routine;
  item->routineEx = routineEx;
  item->context = context;
  if (e.holding) {
    e.held.push_back(item);
    return;
  }
  HandToWorkersLocked(e, item);
}

}  // namespace

void WaitIdle() { Clock().WaitIdle(); }

void HoldWorkItems(bool hold) {
  Executors& e = E();
  std::unique_lock lock(e.mutex);
  e.holding = hold;
  if (hold) return;
  // Released in the order they were queued, under one lock, so newly queued items can't slip in
  // between.
  while (!e.held.empty()) {
    PIO_WORKITEM item = e.held.front();
    e.held.pop_front();
    HandToWorkersLocked(e, item);
  }
}

size_t HeldWorkItemCount() {
  std::unique_lock lock(E().mutex);
  return E().held.size();
}

// The index counts held items from the oldest. Releasing 1 of 3 leaves the former 2 at index 1;
// holding itself stays on.
bool ReleaseHeldWorkItem(size_t index) {
  Executors& e = E();
  std::unique_lock lock(e.mutex);
  if (index >= e.held.size()) return false;
  PIO_WORKITEM item = e.held[index];
  e.held.erase(e.held.begin() + long(index));
  HandToWorkersLocked(e, item);
  return true;
}

int DpcThreadCount() { return kDpcThreads; }
int CurrentDpcThread() { return Self().dpcThread; }
bool OnWorkerThread() { return Self().worker; }

}  // namespace KrKernel

using namespace KrKernel;

// ---- DPCs -----------------------------------------------------------------------

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = 0x13;  // DpcObject
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  InitializeListHead(&Dpc->DpcListEntry);
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
  // Marks the DPC as not queued. Initializing one that is still in the queue would therefore let
  // it be inserted a second time.
  Dpc->DpcData = nullptr;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = UCHAR(Importance); }

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  Executors& e = E();
  std::lock_guard lock(e.mutex);
  if (Dpc->DpcData) return FALSE;
  StartDpcThreadsLocked(e);
  // Only tested for null: any non-null value means queued.
  Dpc->DpcData = &e;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  if (Dpc->Importance == HighImportance)
    e.dpcs.push_front(Dpc);
  else
    e.dpcs.push_back(Dpc);
  // Handed over before the mutex is released, so the thread that pops the DPC can't take the
  // activity before it exists.
  Clock().HandActivity();
  e.dpcReady.notify_one();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  Executors& e = E();
  std::lock_guard lock(e.mutex);
  // Also the result for a DPC that has started, since its thread cleared the mark; FALSE doesn't
  // mean that the routine has finished.
  if (!Dpc->DpcData) return FALSE;
  for (auto it = e.dpcs.begin(); it != e.dpcs.end(); ++it) {
    if (*it == Dpc) {
      e.dpcs.erase(it);
      break;
    }
  }
  Dpc->DpcData = nullptr;
  // Balances the HandActivity of the insert, as no thread will take or end this activity.
  Clock().WithdrawActivity();
  e.dpcDrained.notify_all();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  // A DPC runs at DISPATCH_LEVEL and is turned away here; it would otherwise wait for its own
  // running count to fall.
  if (!IrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs")) return;
  Executors& e = E();
  std::unique_lock lock(e.mutex);
  // Waits for every DPC, not just those of the caller, including ones queued while it waits.
  e.dpcDrained.wait(lock, [&] { return e.dpcs.empty() && e.dpcRunning == 0; });
}

// ---- Work items ---------------------------------------------------------------------

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem")) return nullptr;
  auto item = static_cast<PIO_WORKITEM>(AllocateSystemPool(sizeof(_IO_WORKITEM), kWorkItemTag));
  if (!item) return nullptr;
  *item = _IO_WORKITEM{DeviceObject, nullptr, nullptr, nullptr, false};
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (!IrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem")) return;
  {
    std::unique_lock lock(E().mutex);
    // A running item is no longer marked as queued, so its own routine may free it.
    if (IoWorkItem && IoWorkItem->queued) {
      lock.unlock();
      ReportBugCheck(INVALID_WORK_QUEUE_ITEM, ULONG_PTR(IoWorkItem), 1, 0, 0,
                     "IoFreeWorkItem: the item is queued");
      return;
    }
  }
  FreeSystemPool(IoWorkItem, kWorkItemTag);
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context) {
  (void)QueueType;  // one pool of workers serves every queue
  QueueWork(IoWorkItem, WorkerRoutine, nullptr, Context, "IoQueueWorkItem");
}

void IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                       WORK_QUEUE_TYPE QueueType, PVOID Context) {
  (void)QueueType;
  QueueWork(IoWorkItem, nullptr, WorkerRoutine, Context, "IoQueueWorkItemEx");
}
