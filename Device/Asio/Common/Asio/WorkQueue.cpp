/*
 * Runs calls on one worker thread by passing preallocated items between two interlocked lists.
 * Post takes an item from the free list, fills it, pushes it on the pending list and sets an
 * event. Run wakes, takes the whole pending list, makes the calls and gives the items back. Until
 * Start has succeeded, Post refuses with 22.
 */
#include "WorkQueue.h"

#include <new>

namespace Vantor {

namespace {
// An SLIST_HEADER needs 16-byte alignment on 64-bit Windows; memory from this aligned new must go
// back through the matching aligned delete.
PSLIST_HEADER NewListHead() {
  auto* head = new (std::align_val_t{16}, std::nothrow) SLIST_HEADER;
  if (head) InitializeSListHead(head);
  return head;
}
void DeleteListHead(PSLIST_HEADER head) { ::operator delete(head, std::align_val_t{16}); }
}  // namespace

bool WorkQueue::Start() {
  Stop();
  stop_ = false;
  free_ = NewListHead();
  pending_ = NewListHead();
  if (!free_ || !pending_) {
    Stop();
    return false;
  }
  for (Item*& item : items_) {
    item = new (std::nothrow) Item{};
    // A failed allocation only makes the pool smaller; Start still succeeds.
    if (item) InterlockedPushEntrySList(free_, &item->link);
  }
  // Auto-reset: several posts may collapse into one wake-up, so Run empties the whole list each
  // time.
  event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (event_) thread_ = CreateThread(nullptr, 0, WorkerMain, this, 0, &threadId_);
  if (!event_ || !thread_) {
    Stop();
    return false;
  }
  return true;
}

void WorkQueue::Stop() {
  // Set before the event, so the woken worker sees it and leaves its loop.
  stop_ = true;
  if (event_) SetEvent(event_);
  if (thread_) {
    // The lists and items go below: the worker must have left them.
    if (GetCurrentThreadId() != threadId_) WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (event_) {
    CloseHandle(event_);
    event_ = nullptr;
  }
  for (Item*& item : items_) {
    delete item;
    item = nullptr;
  }
  if (free_) DeleteListHead(free_);
  if (pending_) DeleteListHead(pending_);
  free_ = pending_ = nullptr;
}

DWORD WINAPI WorkQueue::WorkerMain(LPVOID self) {
  static_cast<WorkQueue*>(self)->Run();
  return 0;
}

void WorkQueue::Run() {
  while (!stop_) {
    WaitForSingleObject(event_, INFINITE);
    // The pending list gives the newest item first: the batch taken is
    // turned round so that items run in the order they were posted.
    PSLIST_ENTRY batch = nullptr;
    // Posts A, B, C come off as C, B, A; relinking each at the front of batch gives A, B, C.
    for (PSLIST_ENTRY entry = InterlockedFlushSList(pending_); entry;) {
      PSLIST_ENTRY next = entry->Next;
      entry->Next = batch;
      batch = entry;
      entry = next;
    }
    while (batch) {
      PSLIST_ENTRY entry = batch;
      batch = entry->Next;
      Item* item = CONTAINING_RECORD(entry, Item, link);
      // Once stop_ is set, the rest of the batch is recycled without being called.
      if (item->function && !stop_) item->function(item->context, item->args[0], item->args[1], item->args[2]);
      item->function = nullptr;
      item->context = nullptr;
      item->args[0] = item->args[1] = item->args[2] = 0;
      InterlockedPushEntrySList(free_, &item->link);
    }
  }
}

int WorkQueue::Post(Function function, void* context, uint64_t argument) {
  if (!thread_) return 22;
  PSLIST_ENTRY entry = InterlockedPopEntrySList(free_);
  if (!entry) {
    if (function) function(context, argument, 0, 0);
    return 0;
  }
  Item* item = CONTAINING_RECORD(entry, Item, link);
  item->function = function;
  item->context = context;
  item->args[0] = argument;
  item->args[1] = item->args[2] = 0;
  // The item is filled before this push, since the worker may take it at once.
  InterlockedPushEntrySList(pending_, &item->link);
  SetEvent(event_);
  return 0;
}

}  // namespace Vantor
