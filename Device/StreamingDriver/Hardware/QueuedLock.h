// Holds an in-stack queued spin lock for the scope of one block.
#pragma once

#include <ntddk.h>

class QueuedLock {
 public:
  explicit QueuedLock(KSPIN_LOCK* lock) { KeAcquireInStackQueuedSpinLock(lock, &handle_); }
  ~QueuedLock() { KeReleaseInStackQueuedSpinLock(&handle_); }
  QueuedLock(const QueuedLock&) = delete;
  QueuedLock& operator=(const QueuedLock&) = delete;

 private:
  KLOCK_QUEUE_HANDLE handle_;
};
