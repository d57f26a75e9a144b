#include "Timers.h"

#include "Formats.h"

namespace {
struct TickContext {
  PeriodicTimer* timer;
  PIO_WORKITEM item;
};
}  // namespace

PeriodicTimer::~PeriodicTimer() { Stop(); }

void PeriodicTimer::Construct(DeviceRecord* device, ULONG periodMs, TimerCallback callback, PVOID context) {
  device_ = device;
  periodMs_ = periodMs;
  callback_ = callback;
  context_ = context;
  started_ = 0;
  KeInitializeTimerEx(&timer_, NotificationTimer);
  KeInitializeDpc(&dpc_, &PeriodicTimer::TickDpc, this);
}

void PeriodicTimer::SetCallback(TimerCallback callback, PVOID context) {
  callback_ = callback;
  context_ = context;
}

bool PeriodicTimer::Start(ULONG periodMs) {
  if (periodMs) periodMs_ = periodMs;
  if (started_) return true;
  if (!device_ || !NT_SUCCESS(IoAcquireRemoveLock(&device_->removeLock, this))) return false;
  started_ = 1;
  LARGE_INTEGER due;
  due.QuadPart = -LONGLONG(periodMs_) * 10000;
  KeSetTimerEx(&timer_, due, LONG(periodMs_), &dpc_);
  return true;
}

void PeriodicTimer::Stop() {
  if (!started_) return;
  started_ = 0;
  KeCancelTimer(&timer_);
  IoReleaseRemoveLock(&device_->removeLock, this);
}

void PeriodicTimer::TickDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<PeriodicTimer*>(context);
  DeviceRecord* device = self->device_;
  if (device->state != kDeviceStateStarted) return;
  if (!NT_SUCCESS(IoAcquireRemoveLock(&device->removeLock, self))) return;
  auto* work = static_cast<TickContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(TickContext), kTagTimerWork));
  PIO_WORKITEM item = IoAllocateWorkItem(device->deviceObject);
  if (!work || !item) {
    // This tick is skipped.
    if (work) ExFreePoolWithTag(work, kTagTimerWork);
    if (item) IoFreeWorkItem(item);
    IoReleaseRemoveLock(&device->removeLock, self);
    return;
  }
  work->timer = self;
  work->item = item;
  IoQueueWorkItem(item, &PeriodicTimer::TickWork, DelayedWorkQueue, work);
}

void PeriodicTimer::TickWork(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<TickContext*>(context);
  PeriodicTimer* self = work->timer;
  DeviceRecord* device = self->device_;
  if (self->started_ && device->state == kDeviceStateStarted && self->callback_) self->callback_(self->context_);
  IoReleaseRemoveLock(&device->removeLock, self);
  IoFreeWorkItem(work->item);
  ExFreePoolWithTag(work, kTagTimerWork);
}

DpcTimer::~DpcTimer() { Stop(); }

void DpcTimer::Construct(DeviceRecord* device, TimerCallback callback, PVOID context) {
  device_ = device;
  callback_ = callback;
  context_ = context;
  started_ = 0;
  pending_ = 0;
  KeInitializeTimerEx(&timer_, NotificationTimer);
  KeInitializeDpc(&dpc_, &DpcTimer::TickDpc, this);
}

bool DpcTimer::Start(LONGLONG dueTime, ULONG periodMs) {
  if (!device_) return false;
  if (!started_) {
    if (!NT_SUCCESS(IoAcquireRemoveLock(&device_->removeLock, this))) return false;
    started_ = 1;
  }
  pending_ = 1;
  LARGE_INTEGER due;
  due.QuadPart = dueTime > 0 ? -dueTime : dueTime;
  KeSetTimerEx(&timer_, due, LONG(periodMs), &dpc_);
  return true;
}

bool DpcTimer::Stop() {
  if (!started_) return false;
  started_ = 0;
  pending_ = 0;
  bool queued = KeCancelTimer(&timer_) != 0;
  IoReleaseRemoveLock(&device_->removeLock, this);
  return queued;
}

void DpcTimer::TickDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<DpcTimer*>(context);
  DeviceRecord* device = self->device_;
  self->pending_ = 0;
  if (device->state != kDeviceStateStarted) return;
  if (!NT_SUCCESS(IoAcquireRemoveLock(&device->removeLock, self))) return;
  if (self->callback_) self->callback_(self->context_);
  IoReleaseRemoveLock(&device->removeLock, self);
}
