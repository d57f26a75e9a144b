// The audio filters: the KS filters of the render and capture endpoints.
// Each carries its streaming pins (AudioPin.h) and a bridge pin tying them to
// the endpoint. Here: the filter object, the descriptor tables a factory is
// built from, the data ranges and every format check of the streaming pins.
//
// Filter layouts (pin ids):
//   render:          0 render pin (PCM), 1 bridge (data flow out); 0 -> 1
//   render, digital: 0 render pin (PCM), 1 render pin (PCM and the compressed
//                    pass-through formats), 2 bridge (out); 0 -> 2, 1 -> 2
//   capture:         0 bridge (data flow in), 1 capture pin (PCM); 0 -> 1
// No nodes.
#pragma once

#include <ks.h>
#include <ksmedia.h>

#include "DeviceObject.h"
#include "Formats.h"

constexpr ULONG kTagWaveFilter = PoolTag("PcNw");
constexpr ULONG kTagWaveFormat = PoolTag("WFEX");

// Bytes a cached wave format holds (a WAVEFORMATEXTENSIBLE).
constexpr ULONG kWaveFormatCacheBytes = sizeof(WAVEFORMATEXTENSIBLE);
// The extra bytes of an extensible format.
constexpr WORD kExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
// The DirectSound buffer description's flags and control words before its format.
constexpr ULONG kDsoundHeadBytes = 8;

constexpr WORD kWaveFormatAc3Spdif = 0x0092;
constexpr WORD kWaveFormatWmaSpdif = 0x0164;

// PCM ranges of one direction: one per specifier (WAVEFORMATEX, then DSOUND),
// each 16 to 32 bits; the pins stream 16, packed 24 and 32 bits.
constexpr ULONG kPcmRangeCount = 2;
constexpr ULONG kCompressedRangeCount = 4;

// What the ranges announce: from the device model's configuration.
struct AudioRangeLimits {
  ULONG maximumChannels;
  ULONG minimumRate;
  ULONG maximumRate;
};

// ---------------------------------------------------------------------------
// Formats

// Bytes per sample of a wave format: its bits rounded up to whole bytes.
inline ULONG WaveBytesPerSample(const WAVEFORMATEX& w) { return (ULONG(w.wBitsPerSample) + 7) / 8; }

// Copies the wave format of a connection format into a cache of
// kWaveFormatCacheBytes (the rest zeroed). False when the format carries
// none this driver reads: an unknown specifier or tag, a format too short
// for what is copied, or an extensible format with fewer extra bytes than
// its extension.
bool CacheWaveFormat(const KSDATAFORMAT* format, WAVEFORMATEXTENSIBLE* cache);

// A frame layout the pins can divide by: channels and bits present and the
// block align the size of one frame.
bool IsFrameLayoutValid(const WAVEFORMATEX& w);

// The proposed-format rule. format/size: what the caller gave.
// compressedPin: the pin carries the compressed ranges; clientActive: an
// audio pin of the device has an active record.
NTSTATUS CheckProposedFormat(const void* format, ULONG size, bool compressedPin, bool clientActive);

// Whether a connection format is one the pin's ranges announce and the
// device can stream: STATUS_SUCCESS or STATUS_NO_MATCH.
NTSTATUS CheckStreamFormat(const KSDATAFORMAT* format, const AudioRangeLimits& limits, ULONG pinChannels,
                           bool compressedPin);

// The intersection of a caller's range with one of the pin's: the format
// answered for the current rate and the pin's channel count, at the widest
// streamed width both ranges allow.
NTSTATUS IntersectAudioRange(const KSDATARANGE* caller, const KSDATARANGE* mine, ULONG currentRate,
                             ULONG pinChannels, ULONG bufferSize, PVOID data, PULONG dataSize);

// ---------------------------------------------------------------------------
// Descriptors

// The tables behind one audio factory's descriptor (they live as long as it).
struct AudioFilterTables {
  KSDATARANGE_AUDIO pcm[kPcmRangeCount];
  KSDATARANGE_AUDIO compressed[kCompressedRangeCount];
  PKSDATARANGE pcmRanges[kPcmRangeCount];
  PKSDATARANGE mixedRanges[kPcmRangeCount + kCompressedRangeCount];
  KSDATARANGE bridge;
  PKSDATARANGE bridgeRanges[1];
  KSPIN_DESCRIPTOR_EX pins[3];
  KSTOPOLOGY_CONNECTION connections[2];
};

// Fills the ranges from the limits, the pin descriptors, the connections and
// the filter dispatch, automation and pin fields of the descriptor.
// category/name: of the streaming pins.
void BuildAudioFilterDescriptor(AudioFilterTables* tables, KSFILTER_DESCRIPTOR* descriptor, bool capture,
                                bool digital, const AudioRangeLimits& limits, const GUID* category,
                                const GUID* name);

// The limits the filter-set build gives a factory.
AudioRangeLimits RangeLimitsOf(const FilterDescription& description);

// ---------------------------------------------------------------------------
// The filter object

// The context of an audio filter: linked into the device's audio-filter
// list; its pin lists (capture, render) are walked under its lock.
struct WaveFilter {
  ListedFilter listed;  // first: the device walks it
  PKSFILTER filter;
  DeviceObject* device;  // none when the filter was made without one
  LONG openPins;
  ULONG firstChannel;
  ULONG channelCount;
};
constexpr ULONG kCapturePinList = 0;
constexpr ULONG kRenderPinList = 1;

NTSTATUS WaveFilterCreate(PKSFILTER filter, PIRP irp);
NTSTATUS WaveFilterClose(PKSFILTER filter, PIRP irp);
inline WaveFilter* WaveFilterOf(PKSFILTER filter) { return filter ? static_cast<WaveFilter*>(filter->Context) : nullptr; }

// Property handlers of the filter.
NTSTATUS WaveFilterProposeFormat(PIRP irp, PKSIDENTIFIER request, PVOID data);
NTSTATUS WaveFilterComponentId(PIRP irp, PKSIDENTIFIER request, PVOID data);

// The driver's component identifier, the one every filter of it answers.
extern const KSCOMPONENTID kDriverComponentId;

extern const KSFILTER_DISPATCH kWaveFilterDispatch;
extern const KSAUTOMATION_TABLE kWaveFilterAutomation;
