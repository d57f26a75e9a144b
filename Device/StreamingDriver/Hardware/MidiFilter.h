// The MIDI filter of one device port: its descriptor (streaming pins, bridge
// pins, one synthesizer node per direction), its context with the lists of
// open pins, and the synthesizer properties of its nodes.
#pragma once

#include "MidiPin.h"

// Filter kinds, by the directions of the port.
enum : ULONG { kMidiFilterInputOnly = 0, kMidiFilterOutputOnly = 1, kMidiFilterBoth = 2 };

// Pin lists of a filter (ListedFilter::pins).
constexpr ULONG kMidiOutPinList = 0;
constexpr ULONG kMidiInPinList = 1;

struct MidiFilterContext : ListedFilter {
  PKSFILTER filter;
  LONG openPins;
};

// The filter descriptor of a kind, with its pin descriptors behind it in the
// same block (tag kTagMidiDescriptor, freed with ExFreePoolWithTag); none for
// an unknown kind or without memory.
KSFILTER_DESCRIPTOR* CreateMidiFilterDescriptor(ULONG kind);

// The factory record of a filter (its parent factory's context).
MidiFactoryRecord* MidiFactoryOf(PKSFILTER filter);

// Links and unlinks a pin in its filter's list under the filter lock.
NTSTATUS MidiFilterAddPin(MidiFilterContext* filter, ULONG list, MidiPinContext* pin);
void MidiFilterRemovePin(MidiFilterContext* filter, ULONG list, MidiPinContext* pin);
// Whether the pin is still in some MIDI filter of the device (device list
// lock, then each filter's lock); runs fn under those locks when it is.
template <class Fn>
bool WithRegisteredMidiPin(DeviceObject* device, MidiPinContext* pin, Fn fn);

NTSTATUS MidiFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS MidiFilterClose(PKSFILTER filter, PIRP irp);

// Synthesizer node properties.
NTSTATUS MidiSynthGetCaps(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS MidiSynthGetProperty3(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS MidiSynthProperty4(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS MidiSynthGetProperty6(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS MidiSynthClockGet(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS MidiSynthClockSet(PIRP irp, PKSIDENTIFIER request, PVOID data);

#define KSPROPERTY_SYNTH_CAPS 2
#define KSPROPERTY_SYNTH_PORTPARAMETERS 3
#define KSPROPERTY_SYNTH_CHANNELGROUPS 4
#define KSPROPERTY_SYNTH_LATENCYCLOCK 6
#define KSPROPERTY_SYNTHCLOCK_MASTERCLOCK 0

template <class Fn>
bool WithRegisteredMidiPin(DeviceObject* device, MidiPinContext* pin, Fn fn) {
  bool found = false;
  KLOCK_QUEUE_HANDLE listHandle;
  KeAcquireInStackQueuedSpinLock(&device->midiListLock, &listHandle);
  for (PLIST_ENTRY e = device->midiFilters.Flink; e != &device->midiFilters && !found; e = e->Flink) {
    auto* filter = CONTAINING_RECORD(e, ListedFilter, link);
    KLOCK_QUEUE_HANDLE filterHandle;
    KeAcquireInStackQueuedSpinLock(&filter->lock, &filterHandle);
    for (FilterPinEntry* list : filter->pins)
      for (FilterPinEntry* p = list; p && !found; p = p->next)
        if (p->pin == pin) found = true;
    if (found) fn();
    KeReleaseInStackQueuedSpinLock(&filterHandle);
  }
  KeReleaseInStackQueuedSpinLock(&listHandle);
  return found;
}
