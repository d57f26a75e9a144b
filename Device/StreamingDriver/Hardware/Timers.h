// The driver's two timer objects.
//  - PeriodicTimer: its callback runs in a work item at PASSIVE_LEVEL.
//  - DpcTimer: its callback runs in the DPC at DISPATCH_LEVEL.
// Both hold the device's remove lock while started and for each tick.
#pragma once

#include "DeviceRecord.h"

typedef void (*TimerCallback)(PVOID context);

class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  virtual ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  void Construct(DeviceRecord* device, ULONG periodMs, TimerCallback callback, PVOID context);

  // Slots 0 to 2.
  virtual void SetCallback(TimerCallback callback, PVOID context);
  // periodMs 0 keeps the period. False when the device is being removed.
  virtual bool Start(ULONG periodMs);
  virtual void Stop();

  bool IsStarted() const { return started_ != 0; }
  ULONG PeriodMs() const { return periodMs_; }

 private:
  static void TickDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
  static void TickWork(PDEVICE_OBJECT, PVOID context);

  KTIMER timer_{};
  KDPC dpc_{};
  DeviceRecord* device_ = nullptr;
  volatile BOOLEAN started_ = 0;
  ULONG periodMs_ = 0;
  TimerCallback callback_ = nullptr;
  PVOID context_ = nullptr;
};

class DpcTimer {
 public:
  DpcTimer() = default;
  ~DpcTimer();
  DpcTimer(const DpcTimer&) = delete;
  DpcTimer& operator=(const DpcTimer&) = delete;

  void Construct(DeviceRecord* device, TimerCallback callback, PVOID context);
  // First expiry after dueTime (100 ns units, relative), then every periodMs.
  // Takes the remove lock on the first start; false when the device is being
  // removed.
  bool Start(LONGLONG dueTime, ULONG periodMs);
  // Returns whether the timer was still queued.
  bool Stop();

  bool IsStarted() const { return started_ != 0; }
  bool IsPending() const { return pending_ != 0; }

 private:
  static void TickDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

  KTIMER timer_{};
  KDPC dpc_{};
  DeviceRecord* device_ = nullptr;
  volatile BOOLEAN started_ = 0;
  volatile BOOLEAN pending_ = 0;
  TimerCallback callback_ = nullptr;
  PVOID context_ = nullptr;
};
