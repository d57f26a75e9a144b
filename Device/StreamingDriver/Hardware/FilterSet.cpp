// The set of audio and MIDI filter factories a device exposes: built at
// start from the audio interface's configuration and the MIDI interface's
// ports, rebuilt when the configuration changes (factories that no longer
// fit are disabled and reused when a later build asks for the same filter).
#include <new>

#include "AudioFilter.h"
#include "AudioPin.h"
#include "DeviceObject.h"
#include "DriverControlProtocol.h"
#include "MidiFilter.h"
#include "ksmedia.h"

// CreateOrRefresh compares the returned pointers, not the GUIDs behind them, so a factory is
// reused only if the same name yields the same address again.
const GUID* PinNameCategoryGuid(PCWSTR name);

// These two GUIDs mark the factories made here. The walks over the device's factories use them to
// tell audio, MIDI and control factories apart before casting the context.
KR_DEFINE_GUID(kAudioFilterReference, 0x3C0E7A52, 0x9B41, 0x4F6D, 0xA8, 0x1E, 0x5D, 0x27, 0xC4, 0x90, 0x6B, 0x13);
KR_DEFINE_GUID(kMidiFilterReference, 0x456DC892, 0x44B5, 0x4220, 0x9C, 0x43, 0x87, 0x69, 0x7C, 0x5A, 0x09, 0x7C);

namespace {

constexpr WCHAR kBrand[] = u"Corvix DJ";
constexpr WCHAR kProxyClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
// Counts characters without the terminator, so a buffer for ReferenceFromName needs one unit more.
constexpr ULONG kReferenceUnits = 32;
// Stands for the missing direction of a one-way MIDI factory, and for "no match" while ports are
// being paired.
constexpr ULONG kNoPort = 0xFFFFFFFF;

PCWSTR const kLinePairNames[8] = {u"Line 1/2",   u"Line 3/4",   u"Line 5/6",   u"Line 7/8",
                                  u"Line 9/10",  u"Line 11/12", u"Line 13/14", u"Line 15/16"};

// Packs four characters with the first in the highest byte: "line" becomes 0x6C696E65. The array
// of 5 includes the terminator, so only literals of exactly four characters compile.
constexpr ULONG FourCc(const char (&t)[5]) {
  return ULONG(t[0]) << 24 | ULONG(t[1]) << 16 | ULONG(t[2]) << 8 | ULONG(t[3]);
}
bool IsDigital(ULONG type) { return type == FourCc("spdf") || type == FourCc("spdo"); }

// Without a type table every channel counts as a line channel.
ULONG TypeOf(const ULONG* types, ULONG index) { return types ? types[index] : FourCc("line"); }

ULONG Units(PCWSTR text) {
  ULONG n = 0;
  while (text[n]) ++n;
  return n;
}

// The bound lets two names that fill the whole array without a terminator still compare as equal.
bool SameName(const WCHAR* a, const WCHAR* b) {
  for (ULONG i = 0; i < kFilterNameUnits; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

// The interface's reference string from a name: letters upper-cased, a
// no-break space as "_", only A-Z, 0-9 and "_" kept, at most 32 units.
void ReferenceFromName(PCWSTR name, WCHAR* out) {
  ULONG n = 0;
  for (ULONG i = 0; name && name[i] && n < kReferenceUnits; ++i) {
    WCHAR c = name[i];
    if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
    if (c == 0xA0) c = u'_';
    if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_') out[n++] = c;
  }
  out[n] = 0;
}

// Friendly name and the KS proxy class under each of the factory's
// interface keys (registering an interface again hands out its link).
void WriteInterfaceValues(PKSDEVICE device, const KSFILTER_DESCRIPTOR* descriptor, PWSTR reference,
                          PCWSTR friendlyName) {
  UNICODE_STRING ref;
  RtlInitUnicodeString(&ref, reference);
  // Each category has its own interface and key. A category that can't be registered or opened is
  // passed over and the rest still get their values.
  for (ULONG i = 0; i < descriptor->CategoriesCount; ++i) {
    UNICODE_STRING link{};
    if (!NT_SUCCESS(IoRegisterDeviceInterface(device->PhysicalDeviceObject, &descriptor->Categories[i],
                                              ref.Length ? &ref : nullptr, &link)))
      continue;
    HANDLE key = nullptr;
    if (NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key))) {
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, u"CLSID");
      // The size of a REG_SZ value is in bytes and includes the terminator, hence the unit added
      // before multiplying.
      ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<PWSTR>(kProxyClsid), (Units(kProxyClsid) + 1) * sizeof(WCHAR));
      RtlInitUnicodeString(&name, u"FriendlyName");
      ZwSetValueKey(key, &name, 0, REG_SZ, const_cast<PWSTR>(friendlyName),
                    (Units(friendlyName) + 1) * sizeof(WCHAR));
      ZwClose(key);
    }
    // IoRegisterDeviceInterface allocates the link's buffer for every category, so it is freed on
    // each round, whether or not the key opened.
    RtlFreeUnicodeString(&link);
  }
}

// An audio factory's record with the descriptor tables it is built from
// (they live as long as the factory).
struct AudioFactoryBlock {
  // Must stay the first member: CreateOrRefresh casts a record pointer back to the block to reach
  // the tables, and freeing the record's address frees the whole block.
  AudioFactoryRecord record;  // first: the factory's context
  AudioFilterTables tables;
};

// Called by the factory's object bag, which owns the block once KsAddItemToObjectBag has
// succeeded.
void FreeAudioRecord(PVOID record) { ExFreePoolWithTag(record, kTagDeviceObject); }

// The rates and channel count of a refreshed factory into every range of
// its streaming pins.
void WriteRangeLimits(AudioFilterTables* tables, const FilterDescription& d) {
  for (auto* ranges : {tables->pcm, tables->compressed}) {
    // The two range arrays differ in length, so the count is picked by which array this round is
    // on.
    ULONG count = ranges == tables->pcm ? kPcmRangeCount : kCompressedRangeCount;
    for (ULONG i = 0; i < count; ++i) {
      ranges[i].MinimumSampleFrequency = d.lowestRate;
      ranges[i].MaximumSampleFrequency = d.highestRate;
      ranges[i].MaximumChannels = d.channelCount;
    }
  }
}

void FreeMidiRecord(PVOID context) {
  auto* record = static_cast<MidiFactoryRecord*>(context);
  // The descriptor is null when its creation failed, and CreateMidiFactory frees the half-built
  // record through here as well.
  if (record->descriptor) ExFreePoolWithTag(record->descriptor, kTagMidiDescriptor);
  ExFreePoolWithTag(record, kTagDeviceObject);
}

// Compares the GUID by value and tolerates factories without a descriptor or reference GUID. Check
// this before casting a context to AudioFactoryRecord, since MIDI factories carry another record
// type.
bool IsAudioFactory(PKSFILTERFACTORY f) {
  return f->FilterDescriptor && f->FilterDescriptor->ReferenceGuid &&
         *f->FilterDescriptor->ReferenceGuid == kAudioFilterReference;
}

}  // namespace

NTSTATUS FormatFilterName(WCHAR* out, ULONG units, const char* format, std::initializer_list<FormatArg> args) {
  // Expands %s and %d only. An overflow status tells the caller the text was cut, which lets it
  // try a shorter form; the output is still terminated and holds what fitted.
  ULONG n = 0;
  bool cut = false;
  auto put = [&](WCHAR c) {
    // Keeps one unit back for the terminator: with 8 units, 7 characters fit and the eighth sets
    // the cut flag.
    if (n + 1 < units)
      out[n++] = c;
    else
      cut = true;
  };
  const FormatArg* arg = args.begin();
  for (const char* p = format; *p && !cut; ++p) {
    // A percent sign before anything but s or d is copied as ordinary text and takes no argument.
    if (*p != '%' || (p[1] != 's' && p[1] != 'd')) {
      put(WCHAR(*p));
      continue;
    }
    ++p;
    // A format that asks for more arguments than were given ends here, and what was written so far
    // counts as success.
    if (arg == args.end()) break;
    if (*p == 's') {
      for (PCWSTR t = arg->text ? arg->text : u""; *t && !cut; ++t) put(*t);
    } else {
      char digits[12];
      int count = 0;
      long long v = arg->number;
      if (v < 0) {
        put(u'-');
        v = -v;
      }
      // Digits come out lowest first and are written back in reverse: 12 is stored as '2', '1' and
      // printed as "12". The loop tests at its end so that 0 still prints a digit.
      do {
        digits[count++] = char('0' + v % 10);
        v /= 10;
      } while (v);
      while (count) put(WCHAR(digits[--count]));
    }
    ++arg;
  }
  // With no units at all there is no room even for the terminator, so nothing is written.
  if (units) out[n] = 0;
  return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------

void DeviceObject::BuildFilterSet() {
  // Ports with the same value in both directions share one two-way factory (kind 2); the others
  // get kind 1 for output or 0 for input. With outputs {5, -1, 7} and inputs {7, 3}, output 0 gets
  // kind 1, output 2 pairs with input 0, and input 1 gets kind 0.
  RebuildFilterSet();
  if (!midi) return;
  MidiConfiguration config{};
  midi->GetConfiguration(&config);
  for (ULONG o = 0; o < config.outputPortCount && config.outputPortValues; ++o) {
    LONG id = config.outputPortValues[o];
    // Negative values mark the ports DirectClientPortCount counts for direct clients, so they get
    // no filter.
    if (id < 0) continue;
    ULONG found = kNoPort;
    for (ULONG i = 0; i < config.inputPortCount && config.inputPortValues; ++i)
      if (config.inputPortValues[i] == id) {
        found = i;
        break;
      }
    CreateMidiFactory(found != kNoPort ? 2 : 1, found, o, config);
  }
  // The second pass takes only the inputs that no output matched; the paired ones already have
  // their factory from the first.
  for (ULONG i = 0; i < config.inputPortCount && config.inputPortValues; ++i) {
    LONG id = config.inputPortValues[i];
    if (id < 0) continue;
    bool shared = false;
    for (ULONG o = 0; o < config.outputPortCount && config.outputPortValues; ++o)
      if (config.outputPortValues[o] == id) shared = true;
    if (!shared) CreateMidiFactory(0, i, kNoPort, config);
  }
}

void DeviceObject::RebuildFilterSet() {
  // Building takes the device mutex and writes registry keys, which needs PASSIVE_LEVEL. A call at
  // a higher level is therefore passed to a work item.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    // Set before queueing: the work item may run at once, and setting the flag afterwards could
    // overwrite the clear in RebuildAudioFilters.
    rebuildPending = 1;
    Queued queued = QueueWork(
        [](DeviceObject* self, ULONG) {
          // Under the device mutex, so a removal cannot take the factories
          // away while the set is rebuilt.
          KsAcquireDevice(self->ksDevice);
          // The device may have stopped or gone between queueing and running, so the state is
          // checked again under the mutex.
          if (self->state == kPnpStarted) self->RebuildAudioFilters();
          KsReleaseDevice(self->ksDevice);
        },
        0, false);
    // No work item will come to clear the flag, so it is taken back here.
    if (queued != Queued::Yes) rebuildPending = 0;
    return;
  }
  RebuildAudioFilters();
}

void DeviceObject::RebuildAudioFilters() {
  if (!audio || !model) return;
  // The whole build reads this one copy, so counts, types and rates belong to the same
  // configuration even if it changes meanwhile.
  StreamSnapshot snapshot;
  audio->CopySnapshot(&snapshot);
  const StreamConfiguration& c = snapshot.record;
  ULONG outputGroups = c.outputGroups.count < kMaxRingBlocks ? c.outputGroups.count : kMaxRingBlocks;

  // Retire (or, for digital stereo factories past the spare index, refresh)
  // what the last build made.
  KsAcquireDevice(ksDevice);
  for (PKSFILTERFACTORY f = KsDeviceGetFirstChildFilterFactory(ksDevice); f;
       f = KsFilterFactoryGetNextSiblingFilterFactory(f)) {
    if (!IsAudioFactory(f)) continue;
    auto* record = static_cast<AudioFactoryRecord*>(f->Context);
    if (c.outputSpare < outputGroups && record->description.channelKind == kChannelsDigital &&
        !record->multichannel) {
      ULONG total = 0;
      for (ULONG g = c.outputSpare; g < outputGroups; ++g) total += snapshot.outputGroups[g].channelCount;
      if (total != record->description.channelCount) {
        for (PKSFILTER filter = KsFilterFactoryGetFirstChildFilter(f); filter;
             filter = KsFilterGetNextSiblingFilter(filter)) {
          // The pin list may only be walked while the filter's control mutex is held.
          KsFilterAcquireControl(filter);
          for (PKSPIN pin = KsFilterGetFirstChildPin(filter, 1); pin; pin = KsPinGetNextSiblingPin(pin))
            if (AudioPin* audioPin = AudioPin::FromPin(pin)) audioPin->SetFirstChannel(total);
          KsFilterReleaseControl(filter);
        }
      }
      record->description.channelCount = total;
      continue;
    }
    // Retired factories lose their interfaces but aren't deleted. CreateOrRefresh searches the
    // disabled ones and switches a fitting one back on, which saves building a new descriptor.
    KsFilterFactorySetDeviceClassesState(f, FALSE);
    record->enabled = false;
  }
  KsReleaseDevice(ksDevice);
  rebuildPending = 0;

  ULONG modelOutputs = 0, modelInputs = 0;
  model->GetAudioChannelCounts(&modelOutputs, &modelInputs);
  FilterDescription d{};
  d.osVersion = GetOsVersion();
  ULONG rates = c.rateCount < kMaxRingBlocks ? c.rateCount : kMaxRingBlocks;
  // Takes the first and last entries as the limits, which relies on the rates being in ascending
  // order. With no rates both limits are 0.
  d.lowestRate = rates ? snapshot.rates[0] : 0;
  d.highestRate = rates ? snapshot.rates[rates - 1] : 0;
  d.one = 1;
  PCWSTR product = model->GetProductNameW();

  // Stereo (or named-group) filters of one direction.
  auto pairs = [&](bool input) {
    ULONG channels = input ? c.clientCaptureChannelCount : c.clientRenderChannelCount;
    const ULONG* types = input ? c.inputChannelTypes : c.outputChannelTypes;
    const NamedPinGroups& named = input ? c.inputPinGroups : c.outputPinGroups;
    // Named groups apply only when all three tables are there; otherwise the channels are split
    // into stereo pairs.
    bool groups = named.count && named.channelWidths && named.names && named.categories;
    ULONG linePair = 0;
    // The walk ends when the channels run out or, with named groups, after the last group. Four
    // channels without groups give filters starting at channels 0 and 2.
    for (ULONG first = 0, g = 0; first < channels && (!groups || g < named.count);) {
      // The first channel's type stands for the whole pair or group.
      ULONG type = TypeOf(types, first);
      ULONG width;
      d.channelKind = IsDigital(type) ? kChannelsDigital : kChannelsLine;
      d.digital = input ? 0 : UCHAR(IsDigital(type));
      d.input = UCHAR(input);
      if (!groups) {
        width = 2;
        const char* forms[3] = {input ? "%s %s Stereo In %d-%d" : "%s %s Stereo Out %d-%d",
                                input ? "%s %s In %d-%d" : "%s %s Out %d-%d", input ? "%s In %d-%d" : "%s Out %d-%d"};
        int a = int(first + 1), b = int(first + 2);
        // Tries shorter names only when the longer one was cut: first without the word "Stereo",
        // then without the brand too. The last form is kept even if it is cut.
        if (FormatFilterName(d.name, kFilterNameUnits, forms[0], {{kBrand, 0}, {product, 0}, {nullptr, a}, {nullptr, b}}) ==
                STATUS_BUFFER_OVERFLOW &&
            FormatFilterName(d.name, kFilterNameUnits, forms[1], {{kBrand, 0}, {product, 0}, {nullptr, a}, {nullptr, b}}) ==
                STATUS_BUFFER_OVERFLOW)
          FormatFilterName(d.name, kFilterNameUnits, forms[2], {{product, 0}, {nullptr, a}, {nullptr, b}});
        if (IsDigital(type)) {
          d.category = PinNameCategoryGuid(u"S/PDIF");
        } else {
          d.category = PinNameCategoryGuid(kLinePairNames[linePair < 8 ? linePair : 7]);
          ++linePair;
        }
        // Set only for the first line pair of an output side with at most two channels, on a model
        // with at most two outputs.
        d.firstPair = UCHAR(!input && first == 0 && !IsDigital(type) && c.clientRenderChannelCount < 3 &&
                            modelOutputs <= 2);
      } else {
        width = named.channelWidths[g];
        PCWSTR groupName = named.names[g] ? named.names[g] : u"";
        if (FormatFilterName(d.name, kFilterNameUnits, "%s %s %s", {{kBrand, 0}, {product, 0}, {groupName, 0}}) ==
            STATUS_BUFFER_OVERFLOW)
          FormatFilterName(d.name, kFilterNameUnits, "%s %s", {{product, 0}, {groupName, 0}});
        // Points into the configuration's table. As CreateOrRefresh compares addresses, a factory
        // is found again only while that table stays where it is.
        d.category = &named.categories[g];
        d.firstPair = UCHAR(!input && g == 0 && c.clientRenderChannelCount <= 2 && modelOutputs < 3);
      }
      if (width == 0) break;  // a group of no channels would never end the walk
      d.firstChannel = first;
      d.channelCount = width;
      CreateOrRefresh(d, false);
      first += width;
      if (groups) ++g;
    }
  };
  // The multichannel filter of one direction.
  auto multichannel = [&](bool input) {
    ULONG channels = input ? c.clientCaptureChannelCount : c.clientRenderChannelCount;
    const ULONG* types = input ? c.inputChannelTypes : c.outputChannelTypes;
    // Shortens the name in the same way as the stereo filters do, with the brand dropped last.
    if (FormatFilterName(d.name, kFilterNameUnits, input ? "%s %s Multichannel In" : "%s %s Multichannel Out",
                         {{kBrand, 0}, {product, 0}}) == STATUS_BUFFER_OVERFLOW &&
        FormatFilterName(d.name, kFilterNameUnits, input ? "%s %s Multi In" : "%s %s Multi Out",
                         {{kBrand, 0}, {product, 0}}) == STATUS_BUFFER_OVERFLOW)
      FormatFilterName(d.name, kFilterNameUnits, input ? "%s Multi In" : "%s Multi Out", {{product, 0}});
    d.firstChannel = 0;
    d.channelCount = channels;
    d.firstPair = UCHAR(!input);
    d.input = UCHAR(input);
    // The description is shared with the stereo walk and still holds its last values, so each
    // field that differs has to be set again here.
    d.digital = 0;
    d.category = PinNameCategoryGuid(u"Multichannel");
    ULONG kind = kChannelsNone;
    for (ULONG i = 1; i < channels; ++i) {
      if (IsDigital(TypeOf(types, i))) {
        kind = (kind == kChannelsNone || kind == kChannelsDigital) ? kChannelsDigital : kChannelsMixed;
        if (!input) d.digital = 1;
      } else {
        kind = (kind == kChannelsNone || kind == kChannelsLine) ? kChannelsLine : kChannelsMixed;
      }
    }
    d.channelKind = kind;
    CreateOrRefresh(d, true);
  };

  pairs(false);
  // With two channels or fewer the multichannel filter would only repeat the stereo one, so it
  // needs at least three, as does the input side below.
  if (c.clientRenderChannelCount > 2) multichannel(false);
  pairs(true);
  if (c.clientCaptureChannelCount >= 3) multichannel(true);
  // Raised last, so that a client reacting to it finds the finished set.
  RaiseDriverEvent(KSEVENTSETID_DriverControl);
}

void DeviceObject::CreateOrRefresh(const FilterDescription& d, bool multichannel) {
  KsAcquireDevice(ksDevice);
  for (PKSFILTERFACTORY f = KsDeviceGetFirstChildFilterFactory(ksDevice); f;
       f = KsFilterFactoryGetNextSiblingFilterFactory(f)) {
    if (!IsAudioFactory(f)) continue;
    auto* record = static_cast<AudioFactoryRecord*>(f->Context);
    const FilterDescription& r = record->description;
    // Only disabled factories qualify, so two filters of one build can't claim the same one. The
    // other fields must match because the descriptor was built for them; channel position, count
    // and rates can change in place.
    if (record->enabled || !SameName(r.name, d.name) || r.channelKind != d.channelKind ||
        r.firstPair != d.firstPair || r.input != d.input || r.digital != d.digital || r.category != d.category)
      continue;
    record->description.firstChannel = d.firstChannel;
    record->description.lowestRate = d.lowestRate;
    record->description.highestRate = d.highestRate;
    record->description.channelCount = d.channelCount;
    // The new limits go into the ranges before the interfaces are enabled, so a client that finds
    // the filter never reads the old ones.
    WriteRangeLimits(&reinterpret_cast<AudioFactoryBlock*>(record)->tables, record->description);
    KsFilterFactorySetDeviceClassesState(f, TRUE);
    record->enabled = true;
    KsReleaseDevice(ksDevice);
    return;
  }
  KsReleaseDevice(ksDevice);

  auto* block = static_cast<AudioFactoryBlock*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioFactoryBlock), kTagDeviceObject));
  if (!block) return;
  // Zeroing leaves the record disabled until the factory's bag has taken it over.
  RtlZeroMemory(block, sizeof *block);
  AudioFactoryRecord* record = &block->record;
  // Copied, because the caller goes on to change its description for the next filter.
  record->description = d;
  record->multichannel = multichannel;
  record->categories[0] = KSCATEGORY_AUDIO;
  record->categories[1] = d.input ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
  // The streaming pins are named by the pin-name category.
  BuildAudioFilterDescriptor(&block->tables, &record->descriptor, d.input != 0, d.digital != 0, RangeLimitsOf(d),
                             &KSCATEGORY_AUDIO, d.category);
  record->descriptor.Version = KSFILTER_DESCRIPTOR_VERSION;
  record->descriptor.ReferenceGuid = &kAudioFilterReference;
  record->descriptor.CategoriesCount = 2;
  // The descriptor points into the record itself, so the record must outlive the factory.
  record->descriptor.Categories = record->categories;
  ReferenceFromName(d.name, record->reference);
  PKSFILTERFACTORY factory = nullptr;
  NTSTATUS status = KsCreateFilterFactory(ksDevice->FunctionalDeviceObject, &record->descriptor, record->reference,
                                          nullptr, KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory);
  if (!NT_SUCCESS(status)) {
    // The bag doesn't own the block yet, so it is freed by hand.
    ExFreePoolWithTag(record, kTagDeviceObject);
    return;
  }
  record->factory = factory;
  // The friendly name is in the registry before the interface is enabled, so a client told of the
  // arrival can already read it.
  WriteInterfaceValues(ksDevice, &record->descriptor, record->reference, d.name);
  KsFilterFactorySetDeviceClassesState(factory, TRUE);
  KsAcquireDevice(ksDevice);
  // Hands ownership to the factory: from here on, deleting the factory frees the block through
  // FreeAudioRecord.
  status = KsAddItemToObjectBag(factory->Bag, record, &FreeAudioRecord);
  if (NT_SUCCESS(status)) {
    factory->Context = record;
    record->enabled = true;
  }
  KsReleaseDevice(ksDevice);
  if (!NT_SUCCESS(status)) {
    // The bag refused the block, so it is undone by hand. The factory goes before the memory,
    // because its descriptor lies in the block.
    KsFilterFactorySetDeviceClassesState(factory, FALSE);
    KsDeleteFilterFactory(factory);
    ExFreePoolWithTag(record, kTagDeviceObject);
  }
}

void DeviceObject::CreateMidiFactory(ULONG kind, ULONG inputIndex, ULONG outputIndex,
                                     const MidiConfiguration& config) {
  if (inputIndex == kNoPort && outputIndex == kNoPort) return;
  // An input-only filter is named after its input port, the other kinds after their output port. A
  // missing table, index or entry falls back to "MIDI".
  PCWSTR portName = nullptr;
  if (kind == 0)
    portName = config.inputPortNames && inputIndex < config.inputPortCount ? config.inputPortNames[inputIndex] : nullptr;
  else
    portName =
        config.outputPortNames && outputIndex < config.outputPortCount ? config.outputPortNames[outputIndex] : nullptr;
  if (!portName) portName = u"MIDI";
  // A factory of an earlier start for the same ports comes back.
  KsAcquireDevice(ksDevice);
  for (PKSFILTERFACTORY f = KsDeviceGetFirstChildFilterFactory(ksDevice); f;
       f = KsFilterFactoryGetNextSiblingFilterFactory(f)) {
    // Compares the GUID's address, which is enough to pick out the descriptors that point at this
    // very constant.
    if (!f->FilterDescriptor || f->FilterDescriptor->ReferenceGuid != &kMidiFilterReference) continue;
    auto* existing = static_cast<MidiFactoryRecord*>(f->Context);
    // The match goes by kind and port indexes and not by name, so a factory that comes back keeps
    // the name and reference it was created with.
    if (existing->kind == kind && existing->inputPort == inputIndex && existing->outputPort == outputIndex) {
      KsFilterFactorySetDeviceClassesState(f, TRUE);
      KsReleaseDevice(ksDevice);
      return;
    }
  }
  KsReleaseDevice(ksDevice);

  auto* record = static_cast<MidiFactoryRecord*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiFactoryRecord), kTagDeviceObject));
  if (!record) return;
  RtlZeroMemory(record, sizeof *record);
  // A missing direction is stored as kNoPort, the same value the search above compares with on the
  // next start.
  record->inputPort = inputIndex;
  record->outputPort = outputIndex;
  record->kind = kind;
  // The filter of the kind with its pins, nodes, connections and categories
  // (the descriptor block is the record's, freed with it).
  record->descriptor = CreateMidiFilterDescriptor(kind);
  if (!record->descriptor) {
    FreeMidiRecord(record);
    return;
  }
  WCHAR reference[kReferenceUnits + 1];
  ReferenceFromName(portName, reference);
  PKSFILTERFACTORY factory = nullptr;
  NTSTATUS status = KsCreateFilterFactory(ksDevice->FunctionalDeviceObject, record->descriptor, reference, nullptr,
                                          KSCREATE_ITEM_FREEONSTOP, nullptr, nullptr, &factory);
  if (!NT_SUCCESS(status)) {
    FreeMidiRecord(record);
    return;
  }
  record->factory = factory;
  // As with the audio factories, the values are written before the interface is enabled.
  WriteInterfaceValues(ksDevice, record->descriptor, reference, portName);
  KsFilterFactorySetDeviceClassesState(factory, TRUE);
  KsAcquireDevice(ksDevice);
  status = KsAddItemToObjectBag(factory->Bag, record, &FreeMidiRecord);
  // The context is set only once the bag owns the record, so it never points to memory that the
  // failure path below frees.
  if (NT_SUCCESS(status)) factory->Context = record;
  KsReleaseDevice(ksDevice);
  if (!NT_SUCCESS(status)) {
    KsFilterFactorySetDeviceClassesState(factory, FALSE);
    // The factory uses the record's descriptor, so it is deleted before FreeMidiRecord releases
    // both.
    KsDeleteFilterFactory(factory);
    FreeMidiRecord(record);
  }
}
