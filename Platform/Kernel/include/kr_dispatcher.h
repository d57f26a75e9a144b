// The dispatcher core behind the kernel's waits, for the other stand-ins of
// the simulated machine (the user-mode layer builds its events, mutexes,
// semaphores, waits and thread handles on the same objects, so a kernel
// driver and a user-mode program can wait on and signal one object).
//
// Objects are the kernel's own (KEVENT, KMUTEX, KSEMAPHORE, KTIMER, all
// starting with a DISPATCHER_HEADER), initialised and signalled with the Ke*
// routines. What is added here is a wait with a deadline on the simulated
// clock and without IRQL rules of the kernel caller.
//
// Waits follow the clock's activity protocol: a thread that blocks while
// inside an activity (a DPC, a work item, a host controller's completion)
// gives its activity up while it blocks, and the party that wakes it (a
// signal or the deadline's timer) hands it back, so Sim::Clock::Advance
// neither deadlocks nor runs ahead of the woken thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "SimClock.h"
#include "wdm.h"

namespace KrKernel {

// No deadline: the wait lasts until an object is signalled.
constexpr Sim::Nanos kNoDeadline = INT64_MAX;

// Waits for objects[0..count) (count <= MAXIMUM_WAIT_OBJECTS), any or all,
// until the clock reaches deadline (absolute, Sim::Clock::Now() time); a
// deadline at or before Now() polls. Returns STATUS_WAIT_0 + i for WaitAny
// (i the lowest index among the signalled objects), STATUS_SUCCESS for
// WaitAll, STATUS_TIMEOUT. A satisfied wait acquires what it waited for
// (a synchronization event or timer is reset, a semaphore count taken,
// a mutex owned). count 0 simply sleeps until the deadline.
NTSTATUS WaitForObjects(ULONG count, PVOID const objects[], WAIT_TYPE waitType, Sim::Nanos deadline);

// The clock deadline of a kernel time-out (NULL: kNoDeadline; negative:
// relative; positive: absolute system time; 100 ns units).
Sim::Nanos DeadlineFromTimeout(const LARGE_INTEGER* timeout);

// True when a wait on the object by the current thread would be satisfied now.
bool IsSignaled(PVOID object);

// Events whose signal also goes elsewhere (the machine service's stand-ins
// for the events of a client process): once marked, every KeSetEvent of the
// event calls the forwarder with it, after the event is signalled and
// outside the dispatcher's lock. The forwarder must not block.
using EventForwarder = void (*)(PRKEVENT event);
void SetEventForwarder(EventForwarder forwarder);
// Marks an initialised event as forwarded.
void MarkForwardedEvent(PRKEVENT event);

// Events signalled from another process (a client's events, which the
// machine service signals): a 32-bit word in memory shared with that
// process, which it increments for each signal and then wakes (FUTEX_WAKE,
// shared). A word that moved since the event last looked signals the event
// (signals the event has not looked at between two moves are one signal,
// as a second set of a signalled event is). A wait on such an event sleeps
// on the words themselves, so the other process's wake reaches the waiting
// thread with no thread between. An event may take several words; each
// stays attached until detached (before the event goes).
void AttachSignalWord(PRKEVENT event, std::atomic<uint32_t>* word);
void DetachSignalWord(PRKEVENT event, std::atomic<uint32_t>* word);

// Threads blocked in a wait right now (a test waits for a thread to block
// before it signals or advances the clock).
size_t BlockedWaiterCount();

}  // namespace KrKernel
