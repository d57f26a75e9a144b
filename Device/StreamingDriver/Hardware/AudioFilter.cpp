#include "AudioFilter.h"

#include <cstring>

#include "AudioPin.h"

namespace {

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Where the wave format lies behind a format head, by its specifier; 0: none.
ULONG WaveFormatOffset(const KSDATAFORMAT& format) {
  if (SameGuid(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return sizeof(KSDATAFORMAT);
  if (SameGuid(format.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return sizeof(KSDATAFORMAT) + kDsoundHeadBytes;
  return 0;
}

bool IsCompressedSubFormat(const GUID& sub) {
  return SameGuid(sub, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) || SameGuid(sub, KSDATAFORMAT_SUBTYPE_WMA_SPDIF);
}

WORD TagOfCompressed(const GUID& sub) {
  return SameGuid(sub, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF) ? kWaveFormatAc3Spdif : kWaveFormatWmaSpdif;
}

// The PCM sample widths the pins stream (16, packed 24 and 32 bits: the
// kernels convert each), widest first.
constexpr ULONG kStreamedWidths[] = {32, 24, 16};
bool IsStreamedWidth(ULONG bits) { return bits == 16 || bits == 24 || bits == 32; }
// The proposed-format property takes only 16 and 32 bits.
bool IsProposableWidth(ULONG bits) { return bits == 16 || bits == 32; }
constexpr ULONG kPcmMinimumBits = 16, kPcmMaximumBits = 32;

void FillRange(KSDATARANGE_AUDIO* r, const GUID& sub, const GUID& specifier, ULONG minBits, ULONG maxBits,
               const AudioRangeLimits& limits) {
  std::memset(r, 0, sizeof *r);
  r->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
  r->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  r->DataRange.SubFormat = sub;
  r->DataRange.Specifier = specifier;
  r->MaximumChannels = limits.maximumChannels;
  r->MinimumBitsPerSample = minBits;
  r->MaximumBitsPerSample = maxBits;
  r->MinimumSampleFrequency = limits.minimumRate;
  r->MaximumSampleFrequency = limits.maximumRate;
}

const KSPIN_INTERFACE kStandardInterface = {{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}};
const KSPIN_MEDIUM kStandardMedium = {{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}};

}  // namespace

bool CacheWaveFormat(const KSDATAFORMAT* format, WAVEFORMATEXTENSIBLE* cache) {
  std::memset(cache, 0, sizeof *cache);
  if (!format) return false;
  ULONG offset = WaveFormatOffset(*format);
  if (!offset || format->FormatSize < offset + sizeof(WAVEFORMATEX)) return false;
  const BYTE* wave = reinterpret_cast<const BYTE*>(format) + offset;
  WAVEFORMATEX head;
  std::memcpy(&head, wave, sizeof head);
  ULONG copy;
  switch (head.wFormatTag) {
    case WAVE_FORMAT_PCM:
    case kWaveFormatAc3Spdif:
    case kWaveFormatWmaSpdif:
      copy = sizeof(WAVEFORMATEX);
      break;
    case WAVE_FORMAT_EXTENSIBLE:
      if (head.cbSize < kExtensibleExtraBytes) return false;
      copy = sizeof(WAVEFORMATEXTENSIBLE);
      break;
    default:
      return false;
  }
  if (format->FormatSize < offset + copy) return false;
  std::memcpy(cache, wave, copy);
  return true;
}

bool IsFrameLayoutValid(const WAVEFORMATEX& w) {
  return w.nChannels != 0 && w.wBitsPerSample != 0 && ULONG(w.nBlockAlign) == w.nChannels * WaveBytesPerSample(w);
}

NTSTATUS CheckProposedFormat(const void* data, ULONG size, bool compressedPin, bool clientActive) {
  constexpr ULONG kShortest = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  constexpr ULONG kExtensible = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
  if (!data || size < kShortest) return STATUS_NO_MATCH;
  KSDATAFORMAT head;
  std::memcpy(&head, data, sizeof head);
  if (!SameGuid(head.MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
      !SameGuid(head.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return STATUS_NO_MATCH;
  if (IsCompressedSubFormat(head.SubFormat))
    return compressedPin && !clientActive ? STATUS_SUCCESS : STATUS_NO_MATCH;
  if (!SameGuid(head.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return STATUS_NO_MATCH;
  WAVEFORMATEX w;
  std::memcpy(&w, static_cast<const BYTE*>(data) + sizeof(KSDATAFORMAT), sizeof w);
  if (!IsProposableWidth(w.wBitsPerSample) || !IsFrameLayoutValid(w)) return STATUS_NO_MATCH;
  if (ULONGLONG(w.nAvgBytesPerSec) != ULONGLONG(w.nBlockAlign) * w.nSamplesPerSec) return STATUS_NO_MATCH;
  if (w.wFormatTag == WAVE_FORMAT_PCM && w.cbSize == 0) return STATUS_SUCCESS;
  if (w.wFormatTag == WAVE_FORMAT_EXTENSIBLE && w.cbSize == kExtensibleExtraBytes && size >= kExtensible)
    return STATUS_SUCCESS;
  return STATUS_NO_MATCH;
}

NTSTATUS CheckStreamFormat(const KSDATAFORMAT* format, const AudioRangeLimits& limits, ULONG pinChannels,
                           bool compressedPin) {
  WAVEFORMATEXTENSIBLE cache;
  if (!CacheWaveFormat(format, &cache) || !SameGuid(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
    return STATUS_NO_MATCH;
  const WAVEFORMATEX& w = cache.Format;
  if (!IsFrameLayoutValid(w)) return STATUS_NO_MATCH;
  if (w.nSamplesPerSec < limits.minimumRate || w.nSamplesPerSec > limits.maximumRate) return STATUS_NO_MATCH;
  if (IsCompressedSubFormat(format->SubFormat)) {
    if (!compressedPin || w.wFormatTag != TagOfCompressed(format->SubFormat) || w.nChannels != 2 ||
        w.wBitsPerSample != 16)
      return STATUS_NO_MATCH;
    return STATUS_SUCCESS;
  }
  if (!SameGuid(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return STATUS_NO_MATCH;
  if (w.wFormatTag != WAVE_FORMAT_PCM && w.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return STATUS_NO_MATCH;
  if (!IsStreamedWidth(w.wBitsPerSample)) return STATUS_NO_MATCH;
  if (w.nChannels > limits.maximumChannels || w.nChannels > pinChannels) return STATUS_NO_MATCH;
  return STATUS_SUCCESS;
}

NTSTATUS IntersectAudioRange(const KSDATARANGE* caller, const KSDATARANGE* mine, ULONG currentRate,
                             ULONG pinChannels, ULONG bufferSize, PVOID data, PULONG dataSize) {
  if (!caller || !mine || !dataSize || mine->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
  KSDATARANGE_AUDIO own;
  std::memcpy(&own, mine, sizeof own);
  // A caller's audio range narrows ours; a wildcard one leaves it.
  ULONG maxChannels = own.MaximumChannels, minBits = own.MinimumBitsPerSample, maxBits = own.MaximumBitsPerSample;
  ULONG minRate = own.MinimumSampleFrequency, maxRate = own.MaximumSampleFrequency;
  if (caller->FormatSize >= sizeof(KSDATARANGE_AUDIO) && SameGuid(caller->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
    KSDATARANGE_AUDIO asked;
    std::memcpy(&asked, caller, sizeof asked);
    if (asked.MaximumChannels < maxChannels) maxChannels = asked.MaximumChannels;
    if (asked.MinimumBitsPerSample > minBits) minBits = asked.MinimumBitsPerSample;
    if (asked.MaximumBitsPerSample < maxBits) maxBits = asked.MaximumBitsPerSample;
    if (asked.MinimumSampleFrequency > minRate) minRate = asked.MinimumSampleFrequency;
    if (asked.MaximumSampleFrequency < maxRate) maxRate = asked.MaximumSampleFrequency;
  }
  bool compressed = IsCompressedSubFormat(own.DataRange.SubFormat);
  ULONG channels = compressed ? 2 : pinChannels;
  // The widest width the pin streams that both ranges allow.
  ULONG bits = 0;
  for (ULONG width : kStreamedWidths) {
    if (width >= minBits && width <= maxBits && (!compressed || width == 16)) {
      bits = width;
      break;
    }
  }
  if (channels == 0 || channels > maxChannels || bits == 0 ||
      currentRate < minRate || currentRate > maxRate)
    return STATUS_NO_MATCH;
  *dataSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < sizeof(KSDATAFORMAT_WAVEFORMATEX) || !data) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT_WAVEFORMATEX answer;
  std::memset(&answer, 0, sizeof answer);
  answer.DataFormat.FormatSize = sizeof answer;
  answer.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  answer.DataFormat.SubFormat = own.DataRange.SubFormat;
  answer.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  WAVEFORMATEX& w = answer.WaveFormatEx;
  w.wFormatTag = compressed ? TagOfCompressed(own.DataRange.SubFormat) : WORD(WAVE_FORMAT_PCM);
  w.nChannels = WORD(channels);
  w.nSamplesPerSec = currentRate;
  w.wBitsPerSample = WORD(bits);
  w.nBlockAlign = WORD(channels * (bits / 8));
  w.nAvgBytesPerSec = w.nBlockAlign * currentRate;
  answer.DataFormat.SampleSize = w.nBlockAlign;
  std::memcpy(data, &answer, sizeof answer);
  return STATUS_SUCCESS;
}

AudioRangeLimits RangeLimitsOf(const FilterDescription& d) {
  return AudioRangeLimits{d.channelCount, d.lowestRate, d.highestRate};
}

void BuildAudioFilterDescriptor(AudioFilterTables* t, KSFILTER_DESCRIPTOR* descriptor, bool capture, bool digital,
                                const AudioRangeLimits& limits, const GUID* category, const GUID* name) {
  std::memset(t, 0, sizeof *t);
  const GUID* specifiers[2] = {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SPECIFIER_DSOUND};
  for (ULONG i = 0; i < kPcmRangeCount; ++i) {
    FillRange(&t->pcm[i], KSDATAFORMAT_SUBTYPE_PCM, *specifiers[i], kPcmMinimumBits, kPcmMaximumBits, limits);
    t->pcmRanges[i] = t->mixedRanges[i] = &t->pcm[i].DataRange;
  }
  for (ULONG i = 0; i < kCompressedRangeCount; ++i) {
    FillRange(&t->compressed[i], i < 2 ? KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF : KSDATAFORMAT_SUBTYPE_WMA_SPDIF,
              *specifiers[i % 2], 16, 16, limits);
    t->mixedRanges[kPcmRangeCount + i] = &t->compressed[i].DataRange;
  }
  t->bridge.FormatSize = sizeof(KSDATARANGE);
  t->bridge.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  t->bridge.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
  t->bridge.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  t->bridgeRanges[0] = &t->bridge;

  auto streaming = [&](KSPIN_DESCRIPTOR_EX* p, bool mixed) {
    p->Dispatch = capture ? &kCapturePinDispatch : &kRenderPinDispatch;
    p->AutomationTable = &kAudioPinAutomation;
    p->PinDescriptor.InterfacesCount = 1;
    p->PinDescriptor.Interfaces = &kStandardInterface;
    p->PinDescriptor.MediumsCount = 1;
    p->PinDescriptor.Mediums = &kStandardMedium;
    p->PinDescriptor.DataRangesCount = mixed ? kPcmRangeCount + kCompressedRangeCount : kPcmRangeCount;
    p->PinDescriptor.DataRanges = mixed ? t->mixedRanges : t->pcmRanges;
    p->PinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    p->PinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
    p->PinDescriptor.Category = category;
    p->PinDescriptor.Name = name;
    p->Flags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY |
               (capture ? KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING : 0);
    p->InstancesPossible = 1;
    p->InstancesNecessary = 0;
    p->IntersectHandler = capture ? &CapturePinIntersect : &RenderPinIntersect;
  };
  auto bridge = [&](KSPIN_DESCRIPTOR_EX* p) {
    p->PinDescriptor.DataRangesCount = 1;
    p->PinDescriptor.DataRanges = t->bridgeRanges;
    p->PinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
    p->PinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
    p->PinDescriptor.Category = &KSCATEGORY_BRIDGE;
  };
  ULONG pins, links;
  if (capture) {
    bridge(&t->pins[0]);
    streaming(&t->pins[1], false);
    t->connections[0] = {KSFILTER_NODE, 0, KSFILTER_NODE, 1};
    pins = 2;
    links = 1;
  } else if (digital) {
    streaming(&t->pins[0], false);
    streaming(&t->pins[1], true);
    bridge(&t->pins[2]);
    t->connections[0] = {KSFILTER_NODE, 0, KSFILTER_NODE, 2};
    t->connections[1] = {KSFILTER_NODE, 1, KSFILTER_NODE, 2};
    pins = 3;
    links = 2;
  } else {
    streaming(&t->pins[0], false);
    bridge(&t->pins[1]);
    t->connections[0] = {KSFILTER_NODE, 0, KSFILTER_NODE, 1};
    pins = 2;
    links = 1;
  }
  descriptor->Dispatch = &kWaveFilterDispatch;
  descriptor->AutomationTable = &kWaveFilterAutomation;
  descriptor->PinDescriptorsCount = pins;
  descriptor->PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  descriptor->PinDescriptors = t->pins;
  descriptor->NodeDescriptorsCount = 0;
  descriptor->NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
  descriptor->ConnectionsCount = links;
  descriptor->Connections = t->connections;
}

// ---------------------------------------------------------------------------
// The filter object

NTSTATUS WaveFilterCreate(PKSFILTER filter, PIRP) {
  auto* wave = static_cast<WaveFilter*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WaveFilter), kTagWaveFilter));
  if (!wave) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(wave, sizeof *wave);
  wave->filter = filter;
  KeInitializeSpinLock(&wave->listed.lock);
  InitializeListHead(&wave->listed.link);
  if (PKSFILTERFACTORY factory = KsFilterGetParentFilterFactory(filter)) {
    if (auto* record = static_cast<AudioFactoryRecord*>(factory->Context)) {
      wave->firstChannel = record->description.firstChannel;
      wave->channelCount = record->description.channelCount;
    }
  }
  PKSDEVICE device = KsGetDevice(filter);
  wave->device = device ? DeviceObject::FromDevice(device) : nullptr;
  if (wave->device) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&wave->device->audioListLock, &handle);
    InsertTailList(&wave->device->audioFilters, &wave->listed.link);
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  filter->Context = wave;
  return STATUS_SUCCESS;
}

NTSTATUS WaveFilterClose(PKSFILTER filter, PIRP) {
  WaveFilter* wave = WaveFilterOf(filter);
  if (!wave) return STATUS_SUCCESS;
  if (wave->device) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&wave->device->audioListLock, &handle);
    RemoveEntryList(&wave->listed.link);
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  filter->Context = nullptr;
  ExFreePoolWithTag(wave, kTagWaveFilter);
  return STATUS_SUCCESS;
}

NTSTATUS WaveFilterProposeFormat(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  WaveFilter* wave = WaveFilterOf(filter);
  if (!wave) return STATUS_INVALID_PARAMETER_1;
  ULONG size = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  auto* pin = reinterpret_cast<PKSP_PIN>(request);
  bool compressedPin = false;
  if (pin->PinId < filter->Descriptor->PinDescriptorsCount) {
    const KSPIN_DESCRIPTOR_EX& d = filter->Descriptor->PinDescriptors[pin->PinId];
    compressedPin = d.PinDescriptor.DataRangesCount > kPcmRangeCount;
  }
  bool clientActive = wave->device && wave->device->IsAudioPinActive();
  return CheckProposedFormat(data, size, compressedPin, clientActive);
}

// The driver's component identifier, shared by its filters.
KR_DEFINE_GUID(kComponentManufacturer, 0xD5A48096, 0x6D98, 0x11D1, 0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
KR_DEFINE_GUID(kComponentProduct, 0xF4032BC1, 0x5036, 0x4556, 0xA3, 0x05, 0x70, 0x22, 0xAD, 0x85, 0xA2, 0x0F);
const KSCOMPONENTID kDriverComponentId = {kComponentManufacturer, kComponentProduct, {}, {}, 0, 0};

NTSTATUS WaveFilterComponentId(PIRP irp, PKSIDENTIFIER, PVOID data) {
  if (!WaveFilterOf(KsGetFilterFromIrp(irp))) return STATUS_INVALID_PARAMETER_1;
  std::memcpy(data, &kDriverComponentId, sizeof kDriverComponentId);
  irp->IoStatus.Information = sizeof kDriverComponentId;
  return STATUS_SUCCESS;
}

namespace {
const KSPROPERTY_ITEM kGeneralProperties[] = {
    {KSPROPERTY_GENERAL_COMPONENTID, {&WaveFilterComponentId}, sizeof(KSPROPERTY), sizeof(KSCOMPONENTID), {nullptr},
     nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_ITEM kPinProperties[] = {
    {KSPROPERTY_PIN_PROPOSEDATAFORMAT, {nullptr}, sizeof(KSP_PIN), sizeof(KSDATAFORMAT), {&WaveFilterProposeFormat},
     nullptr, 0, nullptr, nullptr, 0},
};
const KSPROPERTY_SET kFilterPropertySets[] = {
    {&KSPROPSETID_General, 1, kGeneralProperties, 0, nullptr},
    {&KSPROPSETID_Pin, 1, kPinProperties, 0, nullptr},
};
}  // namespace

const KSFILTER_DISPATCH kWaveFilterDispatch = {&WaveFilterCreate, &WaveFilterClose, nullptr, nullptr};
const KSAUTOMATION_TABLE kWaveFilterAutomation = {
    2, sizeof(KSPROPERTY_ITEM), kFilterPropertySets, 0, sizeof(KSMETHOD_ITEM), nullptr, 0, 0, nullptr, nullptr};
