// The MIDI filter: descriptor, create and close, pin lists and the
// synthesizer node properties.
#include "MidiFilter.h"

#include <cstring>
#include <new>

namespace {

// These three go into the pin descriptors as name GUIDs, by which KS finds a pin's display name.
KR_DEFINE_GUID(kMidiInMusicName, 0x185FEDF8, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
KR_DEFINE_GUID(kMidiInDirectMusicName, 0xA4DF0EB5, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
KR_DEFINE_GUID(kMidiOutName, 0xB2EC0A7D, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
KR_DEFINE_GUID(kMidiManufacturer, 0xD5A48096, 0x6D98, 0x11D1, 0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
KR_DEFINE_GUID(kMidiProduct, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);
// MidiSynthGetCaps reports this pair as the synthesizer's identity, choosing by node number.
KR_DEFINE_GUID(kSynthOutGuid, 0xD3F0CE1C, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
KR_DEFINE_GUID(kSynthInGuid, 0xD3F0CE1D, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);

// Counted in 100 ns units, so 40000 is 4 ms.
constexpr LONGLONG kLatency = 40000;

KSDATARANGE_MUSIC MusicRange(const GUID& subFormat) {
  KSDATARANGE_MUSIC r{};
  // KS data ranges have variable length: FormatSize tells a reader that the music fields follow
  // the common header.
  r.DataRange.FormatSize = sizeof(KSDATARANGE_MUSIC);
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  r.DataRange.SubFormat = subFormat;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  r.Technology = KSMUSIC_TECHNOLOGY_PORT;
  // One bit for each of the 16 MIDI channels.
  r.ChannelMask = 0xFFFF;
  return r;
}

KSDATARANGE BridgeRange() {
  KSDATARANGE r{};
  r.FormatSize = sizeof(KSDATARANGE);
  r.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  r.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI_BUS;
  r.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  return r;
}

// Not const, because PKSDATARANGE points to a mutable range. Every descriptor refers to these same
// objects, so they have to outlive all filters.
KSDATARANGE_MUSIC gMidiRange = MusicRange(KSDATAFORMAT_SUBTYPE_MIDI);
KSDATARANGE_MUSIC gDirectMusicRange = MusicRange(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
KSDATARANGE gBridgeRange = BridgeRange();

const PKSDATARANGE kMidiRanges[] = {&gMidiRange.DataRange};
const PKSDATARANGE kDirectMusicRanges[] = {&gDirectMusicRange.DataRange};
// CreateMidiFilterDescriptor passes the lengths of these arrays by hand, so a range added here
// needs its count changed there.
const PKSDATARANGE kOutRanges[] = {&gMidiRange.DataRange, &gDirectMusicRange.DataRange};
const PKSDATARANGE kBridgeRanges[] = {&gBridgeRange};

// The nested braces follow KSIDENTIFIER: the structure, its union, and the set, id and flags
// inside.
const KSPIN_INTERFACE kInterface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
const KSPIN_MEDIUM kMedium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};

// Processing may run at DISPATCH_LEVEL, so the code it reaches must neither block nor touch
// pageable memory. The second flag limits processing to the run state.
constexpr ULONG kStreamingFlags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;

KSPIN_DESCRIPTOR_EX StreamingPin(const KSPIN_DISPATCH* dispatch, const PKSDATARANGE* ranges, ULONG rangeCount,
                                 KSPIN_DATAFLOW flow, const GUID* name) {
  KSPIN_DESCRIPTOR_EX d{};
  d.Dispatch = dispatch;
  d.PinDescriptor.InterfacesCount = 1;
  d.PinDescriptor.Interfaces = &kInterface;
  d.PinDescriptor.MediumsCount = 1;
  d.PinDescriptor.Mediums = &kMedium;
  d.PinDescriptor.DataRangesCount = rangeCount;
  d.PinDescriptor.DataRanges = ranges;
  d.PinDescriptor.DataFlow = flow;
  // A sink pin receives requests from whoever connects to it, which is how a client opens the pin
  // and streams through it.
  d.PinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  d.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  d.PinDescriptor.Name = name;
  d.Flags = kStreamingFlags;
  // Up to four instances of each streaming pin can be open at a time on one filter.
  d.InstancesPossible = 4;
  d.IntersectHandler = &MidiPinIntersect;
  return d;
}

KSPIN_DESCRIPTOR_EX BridgePin(KSPIN_DATAFLOW flow) {
  KSPIN_DESCRIPTOR_EX d{};
  d.PinDescriptor.InterfacesCount = 1;
  d.PinDescriptor.Interfaces = &kInterface;
  d.PinDescriptor.MediumsCount = 1;
  d.PinDescriptor.Mediums = &kMedium;
  d.PinDescriptor.DataRangesCount = 1;
  d.PinDescriptor.DataRanges = kBridgeRanges;
  d.PinDescriptor.DataFlow = flow;
  // A bridge pin stands for the physical end of the path and cannot be opened. It therefore has no
  // dispatch, and its instance count stays at the zero set above.
  d.PinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  d.PinDescriptor.Category = &KSCATEGORY_AUDIO;
  return d;
}

// Synthesizer property sets (on the filter and on each node).
const KSPROPERTY_ITEM kSynthItems[] = {
    {KSPROPERTY_SYNTH_CAPS, {&MidiSynthGetCaps}, sizeof(KSP_NODE), sizeof(SYNTH_CAPS), {nullptr}, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_SYNTH_PORTPARAMETERS, {&MidiSynthGetProperty3}, sizeof(KSP_NODE) + sizeof(SYNTH_PORTPARAMS),
     sizeof(SYNTH_PORTPARAMS), {nullptr}, nullptr, 0, nullptr, nullptr, 0},
    {KSPROPERTY_SYNTH_CHANNELGROUPS, {&MidiSynthProperty4}, sizeof(KSP_NODE), sizeof(ULONG), {nullptr}, nullptr, 0,
     nullptr, nullptr, 0},
    {KSPROPERTY_SYNTH_LATENCYCLOCK, {&MidiSynthGetProperty6}, sizeof(KSP_NODE), sizeof(LONGLONG), {nullptr},
     nullptr, 0, nullptr, nullptr, 0},
};
// KS compares the buffer lengths of a request with the minimum sizes in an item before it calls
// the handler. The handlers below copy without testing lengths because of this, so the sizes here
// must match what they read and write.
const KSPROPERTY_ITEM kSynthClockItems[] = {
    {KSPROPERTY_SYNTHCLOCK_MASTERCLOCK, {&MidiSynthClockGet}, sizeof(KSP_NODE), sizeof(LONGLONG),
     {&MidiSynthClockSet}, nullptr, 0, nullptr, &MidiSynthClockSet, 0},
};
// The counts come from std::size, so an item added to an array above is picked up without further
// edits.
const KSPROPERTY_SET kSynthSets[] = {
    {&KSPROPSETID_Synth, ULONG(std::size(kSynthItems)), kSynthItems, 0, nullptr},
    {&KSPROPSETID_SynthClock, ULONG(std::size(kSynthClockItems)), kSynthClockItems, 0, nullptr},
};
const KSAUTOMATION_TABLE kSynthAutomation = {ULONG(std::size(kSynthSets)), sizeof(KSPROPERTY_ITEM), kSynthSets, 0,
                                             sizeof(KSMETHOD_ITEM), nullptr, 0, sizeof(KSEVENT_ITEM), nullptr,
                                             nullptr};

const KSFILTER_DISPATCH kFilterDispatch = {&MidiFilterCreate, &MidiFilterClose, nullptr, nullptr};

// Both nodes share one automation table, so a handler can tell them apart only by the node id in
// the request. Filters of a single direction expose just the first entry.
const KSNODE_DESCRIPTOR kNodes[2] = {{&kSynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr},
                                     {&kSynthAutomation, &KSNODETYPE_SYNTHESIZER, nullptr}};

const GUID kInputOnlyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const GUID kOutputOnlyCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};
const GUID kBothCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};

// Marks an end of a connection as a pin of the filter itself rather than of a node.
constexpr ULONG kPin = KSFILTER_NODE;
// Each entry reads from node, from pin, to node, to pin. Filter pin 0 enters node 0 at its pin 1,
// and node 0 leaves by its pin 0 to filter pin 1.
const KSTOPOLOGY_CONNECTION kInputOnlyConnections[] = {{kPin, 0, 0, 1}, {0, 0, kPin, 1}};
// Pin 0, the plain MIDI pin, goes straight to the bridge pin 2, while pin 1, the DirectMusic pin,
// passes through node 0 on its way there.
const KSTOPOLOGY_CONNECTION kOutputOnlyConnections[] = {{kPin, 0, kPin, 2}, {kPin, 1, 0, 1}, {0, 0, kPin, 2}};
// Repeats the output paths and adds the input path from bridge pin 3 through node 1 to pin 4. The
// numbers are the positions at which CreateMidiFilterDescriptor adds its pins, so a new pin order
// there needs new numbers here.
const KSTOPOLOGY_CONNECTION kBothConnections[] = {{kPin, 0, kPin, 2}, {kPin, 1, 0, 1}, {0, 0, kPin, 2},
                                                  {kPin, 3, 1, 1},    {1, 0, kPin, 4}};

// Categories and connections, by kind.
struct FilterShape {
  ULONG categoryCount;
  const GUID* categories;
  ULONG connectionCount;
  const KSTOPOLOGY_CONNECTION* connections;
};
// Indexed directly by kind, so the rows must stay in the order of the kMidiFilter constants.
const FilterShape kShapes[3] = {
    {2, kInputOnlyCategories, ULONG(std::size(kInputOnlyConnections)), kInputOnlyConnections},
    {2, kOutputOnlyCategories, ULONG(std::size(kOutputOnlyConnections)), kOutputOnlyConnections},
    {3, kBothCategories, ULONG(std::size(kBothConnections)), kBothConnections},
};

const KSCOMPONENTID kComponentId = {kMidiManufacturer, kMidiProduct, {}, {}, 0, 0};

struct DescriptorBlock {
  // Descriptor and pins share one allocation and so one lifetime. As the first member, filter has
  // the address of the block itself. Five pins are what the two-way filter needs.
  KSFILTER_DESCRIPTOR filter;
  KSPIN_DESCRIPTOR_EX pins[5];
};

// The filter and its context from a property request; none when either is missing.
MidiFilterContext* FilterContextOf(PIRP irp) {
  PKSFILTER filter = irp ? KsGetFilterFromIrp(irp) : nullptr;
  if (!filter || !filter->Context) return nullptr;
  // The context is the filter's own only once create has run.
  MidiFactoryRecord* record = MidiFactoryOf(filter);
  // Equality means the filter still carries its factory's context, which must not be cast to a
  // MidiFilterContext.
  if (record && filter->Context == record) return nullptr;
  return static_cast<MidiFilterContext*>(filter->Context);
}

// Valid because a KSP_NODE starts with the property identifier and the items of the property
// tables demand at least that many bytes.
ULONG NodeOf(PKSIDENTIFIER request) { return reinterpret_cast<PKSP_NODE>(request)->NodeId; }

// Called by the object bag when the filter goes away; the tag has to be the one used for the
// allocation.
void FreeFilterContext(PVOID context) { ExFreePoolWithTag(context, kTagMidiPin); }

}  // namespace

KSFILTER_DESCRIPTOR* CreateMidiFilterDescriptor(ULONG kind) {
  // Also protects the kShapes lookup below, which uses kind as its index.
  if (kind > kMidiFilterBoth) return nullptr;
  auto* block =
      static_cast<DescriptorBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DescriptorBlock), kTagMidiDescriptor));
  if (!block) return nullptr;
  // Fields not assigned below stay zero, including unused entries of pins.
  std::memset(block, 0, sizeof *block);
  ULONG count = 0;
  KSPIN_DESCRIPTOR_EX* p = block->pins;
  if (kind == kMidiFilterInputOnly) {
    // The order of these calls fixes the pin ids that clients and the connection tables use.
    p[count++] = BridgePin(KSPIN_DATAFLOW_IN);
    p[count++] = StreamingPin(&kMidiOutPinDispatch, kOutRanges, 2, KSPIN_DATAFLOW_OUT, &kMidiOutName);
  } else {
    p[count++] = StreamingPin(&kMidiInPinDispatch, kMidiRanges, 1, KSPIN_DATAFLOW_IN, &kMidiInMusicName);
    p[count++] = StreamingPin(&kMidiInPinDispatch, kDirectMusicRanges, 1, KSPIN_DATAFLOW_IN, &kMidiInDirectMusicName);
    p[count++] = BridgePin(KSPIN_DATAFLOW_OUT);
    if (kind == kMidiFilterBoth) {
      p[count++] = BridgePin(KSPIN_DATAFLOW_IN);
      p[count++] = StreamingPin(&kMidiOutPinDispatch, kOutRanges, 2, KSPIN_DATAFLOW_OUT, &kMidiOutName);
    }
  }
  KSFILTER_DESCRIPTOR& f = block->filter;
  f.Dispatch = &kFilterDispatch;
  f.AutomationTable = &kSynthAutomation;
  f.Version = KSFILTER_DESCRIPTOR_VERSION;
  f.Flags = 0;
  f.ReferenceGuid = &kMidiFilterReference;
  f.PinDescriptorsCount = count;
  f.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  f.PinDescriptors = block->pins;
  // Has to agree with the connection table of the kind, since only the two-way table refers to
  // node 1.
  f.NodeDescriptorsCount = kind == kMidiFilterBoth ? 2 : 1;
  f.NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
  f.NodeDescriptors = kNodes;
  f.ComponentId = &kComponentId;
  const FilterShape& shape = kShapes[kind];
  f.CategoriesCount = shape.categoryCount;
  f.Categories = shape.categories;
  f.ConnectionsCount = shape.connectionCount;
  f.Connections = shape.connections;
  return &block->filter;
}

MidiFactoryRecord* MidiFactoryOf(PKSFILTER filter) {
  PKSFILTERFACTORY factory = filter ? KsFilterGetParentFilterFactory(filter) : nullptr;
  return factory ? static_cast<MidiFactoryRecord*>(factory->Context) : nullptr;
}

// ---------------------------------------------------------------------------
// Filter create and close

NTSTATUS MidiFilterCreate(PKSFILTER filter, PIRP) {
  DeviceObject* device = DeviceObject::FromDevice(KsGetDevice(filter));
  if (!device) return STATUS_INSUFFICIENT_RESOURCES;
  auto* context =
      static_cast<MidiFilterContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiFilterContext), kTagMidiPin));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(context, 0, sizeof *context);
  KeInitializeSpinLock(&context->lock);
  context->filter = filter;
  // From here on the bag owns the context and frees it with the filter, so MidiFilterClose does
  // not.
  NTSTATUS status = KsAddItemToObjectBag(filter->Bag, context, &FreeFilterContext);
  if (!NT_SUCCESS(status)) {
    // A failed add leaves ownership here, and filter->Context has not been changed yet, so nothing
    // else refers to the memory.
    FreeFilterContext(context);
    return status;
  }
  filter->Context = context;
  KLOCK_QUEUE_HANDLE handle;
  // The count, the event and the list change under one lock, so no other holder of it sees them
  // disagree. No later step can fail, so none of this ever has to be undone.
  KeAcquireInStackQueuedSpinLock(&device->midiListLock, &handle);
  ++device->openMidiFilters;
  KeClearEvent(&device->allMidiFiltersClosed);
  InsertHeadList(&device->midiFilters, &context->link);
  KeReleaseInStackQueuedSpinLock(&handle);
  return STATUS_SUCCESS;
}

NTSTATUS MidiFilterClose(PKSFILTER filter, PIRP) {
  DeviceObject* device = DeviceObject::FromDevice(KsGetDevice(filter));
  auto* context = static_cast<MidiFilterContext*>(filter->Context);
  // After a failed create the context is missing or still the factory's record; that filter was
  // never counted or linked, so there is nothing to take back.
  if (!device || !context || context == static_cast<PVOID>(MidiFactoryOf(filter))) return STATUS_SUCCESS;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&device->midiListLock, &handle);
  RemoveEntryList(&context->link);
  // Leaves the link pointing at itself, so the context, which outlives this call, keeps no
  // pointers into the device's list.
  InitializeListHead(&context->link);
  // Signalled inside the lock: a filter created at the same moment clears the event either before
  // the decrement or after the set, never between the two.
  if (--device->openMidiFilters <= 0) KeSetEvent(&device->allMidiFiltersClosed, IO_NO_INCREMENT, FALSE);
  KeReleaseInStackQueuedSpinLock(&handle);
  return STATUS_SUCCESS;
}

NTSTATUS MidiFilterAddPin(MidiFilterContext* filter, ULONG list, MidiPinContext* pin) {
  // Allocated before the lock is taken, which keeps the locked section short and leaves nothing to
  // undo on failure.
  auto* entry =
      static_cast<FilterPinEntry*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FilterPinEntry), kTagMidiPin));
  if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
  entry->pin = pin;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&filter->lock, &handle);
  // New entries go to the head, so the list runs from the newest pin to the oldest. The entry
  // refers to the pin without owning it, and list must be a valid index into pins.
  entry->next = filter->pins[list];
  filter->pins[list] = entry;
  ++filter->openPins;
  KeReleaseInStackQueuedSpinLock(&handle);
  return STATUS_SUCCESS;
}

void MidiFilterRemovePin(MidiFilterContext* filter, ULONG list, MidiPinContext* pin) {
  FilterPinEntry* removed = nullptr;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&filter->lock, &handle);
  // Walking the address of each next pointer lets the head and later entries be unlinked by the
  // same assignment. Only the first match goes; a pin that is not listed changes nothing, not even
  // the count.
  for (FilterPinEntry** link = &filter->pins[list]; *link; link = &(*link)->next) {
    if ((*link)->pin != pin) continue;
    removed = *link;
    *link = removed->next;
    --filter->openPins;
    break;
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  // Freed after the lock is released, when no list pointer leads to the entry any more.
  if (removed) ExFreePoolWithTag(removed, kTagMidiPin);
}

// ---------------------------------------------------------------------------
// Synthesizer properties

NTSTATUS MidiSynthGetCaps(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (!FilterContextOf(irp)) return STATUS_INVALID_PARAMETER_1;
  // Zeroed first, so the fields not set below and the end of the description reach the caller as
  // zeros rather than stack contents.
  SYNTH_CAPS caps{};
  const bool out = NodeOf(request) == 0;
  caps.Guid = out ? kSynthOutGuid : kSynthInGuid;
  const char16_t* text = out ? u"MIDI Out " : u"MIDI In ";
  // Stops one element short of the array, so the zero already there always ends the text.
  for (ULONG i = 0; text[i] && i + 1 < std::size(caps.Description); ++i) caps.Description[i] = text[i];
  caps.Flags = SYNTH_PC_EXTERNAL;
  caps.MaxChannelGroups = 1;
  caps.MaxVoices = 0xFFFFFFFF;
  caps.MaxAudioChannels = 0xFFFFFFFF;
  std::memcpy(data, &caps, sizeof caps);
  irp->IoStatus.Information = sizeof caps;
  return STATUS_SUCCESS;
}

NTSTATUS MidiSynthGetProperty3(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  if (!FilterContextOf(irp)) return STATUS_INVALID_PARAMETER_1;
  SYNTH_PORTPARAMS params;
  // The caller's parameters follow the node header in the request, which is why this property's
  // item asks for the size of both.
  std::memcpy(&params, reinterpret_cast<const UCHAR*>(request) + sizeof(KSP_NODE), sizeof params);
  // Has to be worked out before the next lines overwrite the request's values. A request for 4
  // channel groups is answered with 1 and STATUS_NOT_ALL_ASSIGNED, which is a success code.
  const bool otherGroups = (params.ValidParams & SYNTH_PORTPARAMS_CHANNELGROUPS) && params.ChannelGroups != 1;
  // Keeps at most the channel-group bit, so the other fields go back unchanged but not marked as
  // valid.
  params.ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
  params.ChannelGroups = 1;
  std::memcpy(data, &params, sizeof params);
  irp->IoStatus.Information = sizeof params;
  return otherGroups ? STATUS_NOT_ALL_ASSIGNED : STATUS_SUCCESS;
}

NTSTATUS MidiSynthProperty4(PIRP irp, PKSIDENTIFIER, PVOID data) {
  if (!FilterContextOf(irp)) return STATUS_INVALID_PARAMETER_1;
  // The same single group that the capabilities and the port parameters report.
  const ULONG groups = 1;
  std::memcpy(data, &groups, sizeof groups);
  irp->IoStatus.Information = sizeof groups;
  return STATUS_SUCCESS;
}

NTSTATUS MidiSynthGetProperty6(PIRP irp, PKSIDENTIFIER, PVOID data) {
  if (!FilterContextOf(irp)) return STATUS_INVALID_PARAMETER_1;
  // Runs 4 ms ahead of the time MidiSynthClockGet answers: at 1000000 on that clock this gives
  // 1040000.
  const LONGLONG time = MidiNow100ns() + kLatency;
  std::memcpy(data, &time, sizeof time);
  irp->IoStatus.Information = sizeof time;
  return STATUS_SUCCESS;
}

NTSTATUS MidiSynthClockGet(PIRP irp, PKSIDENTIFIER, PVOID data) {
  if (!FilterContextOf(irp)) return STATUS_INVALID_PARAMETER_1;
  const LONGLONG time = MidiNow100ns();
  std::memcpy(data, &time, sizeof time);
  irp->IoStatus.Information = sizeof time;
  return STATUS_SUCCESS;
}

NTSTATUS MidiSynthClockSet(PIRP irp, PKSIDENTIFIER, PVOID) {
  if (!FilterContextOf(irp)) return STATUS_INVALID_PARAMETER_1;
  // The value written is accepted and ignored, since the clock is read from MidiNow100ns each
  // time.
  return STATUS_SUCCESS;
}
