// Shared internals of the Kernel Streaming stand-in.
#pragma once

#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ks.h"

namespace KrKs {

// Pool tags of the blocks the layer allocates (ledgered, subject to injection).
constexpr ULONG kDeviceTag = 0x7644734b;   // "KsDv"
constexpr ULONG kFactoryTag = 0x6646734b;  // "KsFf"
constexpr ULONG kFilterTag = 0x6c46734b;   // "KsFl"
constexpr ULONG kBagTag = 0x6742734b;      // "KsBg"
constexpr ULONG kEventTag = 0x7645734b;    // "KsEv"
constexpr ULONG kRequestTag = 0x7152734b;  // "KsRq"

template <class T, class... A>
T* PoolNew(ULONG tag, A&&... args) {
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), tag);
  return block ? new (block) T(std::forward<A>(args)...) : nullptr;
}
template <class T>
void PoolDelete(T* object, ULONG tag) {
  if (!object) return;
  object->~T();
  ExFreePoolWithTag(object, tag);
}

struct BagEntry {
  BagEntry* next;
  PVOID item;
  PFNKSFREE free;
};

struct Bag {
  std::mutex mutex;
  BagEntry* head = nullptr;
  // Runs every free routine, the latest addition first.
  void FreeAll();
};

struct DeviceImpl;
struct FactoryImpl;
struct FilterImpl;
struct PinImpl;

struct DeviceImpl {
  KSDEVICE pub{};
  Bag bag;
  KMUTEX mutex;
  std::list<FactoryImpl*> factories;  // under mutex
  bool surpriseRemoved = false;
};

// The functional device object's extension: the header first, as drivers
// read it.
struct FdoExtension {
  KSDEVICE_HEADER header;
  DeviceImpl* device;
};

struct FactoryImpl {
  KSFILTERFACTORY pub{};
  Bag bag;
  DeviceImpl* device = nullptr;
  std::u16string reference;
  std::vector<UNICODE_STRING> links;
  bool classesEnabled = false;
  bool createItem = true;  // new filters can be made
  bool freeOnStop = false;
  std::list<FilterImpl*> filters;  // under the device's mutex
};

// The object's enabled events, under its spin lock.
struct EventList {
  KSPIN_LOCK lock = 0;
  LIST_ENTRY head;
  EventList() { InitializeListHead(&head); }
};

struct FilterImpl {
  KSFILTER pub{};
  Bag bag;
  FactoryImpl* factory = nullptr;
  KMUTEX control;
  EventList events;
  PFILE_OBJECT file = nullptr;
  std::vector<std::list<PinImpl*>> pins;  // by pin id, under the device's mutex
};

struct EventImpl {
  KSEVENT_ENTRY pub;
  KSEVENTDATA data;
  PVOID userData;  // the client's address of its event data (the disable's key)
  ULONG size;      // of the block
};

// Object registry: what a pointer handed to the layer is.
enum class Kind { Device, Factory, Filter, Pin };
void Register(const void* object, Kind kind);
void Unregister(const void* object);
bool KindOf(const void* object, Kind* kind);

// Request dispatch through an automation table (Automation.cpp).
NTSTATUS DispatchAutomation(const KSAUTOMATION_TABLE* table, PIRP irp);
// Drops every event a file enabled on an object.
void FreeFileEvents(EventList* events, PFILE_OBJECT file);
// The event list of a filter or pin.
EventList* EventsOf(PVOID object);

// The user's property request, checked and copied: what KS answers itself
// (a pin's state, a filter's data intersection) looks at it first.
struct PropertyRequest {
  PVOID input;
  ULONG inputLength;
  PVOID output;
  ULONG outputLength;
  KSPROPERTY head;
};
// False (with *status) when the request is not even a property.
bool ReadPropertyHead(PIRP irp, PropertyRequest* request, NTSTATUS* status);
// Runs a handler of KS's own over kernel copies, with the size rules of
// automation items.
NTSTATUS RunOwnHandler(PIRP irp, const PropertyRequest& request, ULONG minProperty, ULONG minData, bool get,
                       PFNKSHANDLER handler);

// Pins (Pins.cpp).
NTSTATUS CreatePin(FilterImpl* filter, PIRP irp, const std::u16string& name);
NTSTATUS ClosePin(PinImpl* pin, PIRP irp);
// The pin's handle is closed (IRP_MJ_CLEANUP): the pin stops, so the stream
// requests still queued on it are given back before its close.
NTSTATUS CleanupPin(PinImpl* pin, PIRP irp);
NTSTATUS PinDeviceControl(PinImpl* pin, PIRP irp);
NTSTATUS FilterOwnProperty(FilterImpl* filter, PIRP irp, bool* handled);

}  // namespace KrKs
