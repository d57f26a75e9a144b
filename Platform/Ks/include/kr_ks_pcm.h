// A PCM wave format, a pin connection request for it and a data
// intersection request for a PCM range, as the applications and tests of
// the simulated machine build them.
#pragma once

#include "ksmedia.h"

namespace KrKs {

inline KSDATAFORMAT_WAVEFORMATEX PcmFormat(WORD channels, WORD bits, ULONG rate) {
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat.FormatSize = sizeof f;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
  f.WaveFormatEx.nChannels = channels;
  f.WaveFormatEx.wBitsPerSample = bits;
  f.WaveFormatEx.nSamplesPerSec = rate;
  f.WaveFormatEx.nBlockAlign = WORD(channels * bits / 8);
  f.WaveFormatEx.nAvgBytesPerSec = f.WaveFormatEx.nBlockAlign * rate;
  return f;
}

// The connection to pin `pinId` (standard interface and medium) followed by
// its format, as a pin create carries them.
struct PcmPinConnect {
  KSPIN_CONNECT connect;
  KSDATAFORMAT_WAVEFORMATEX format;
};

inline PcmPinConnect PcmConnection(ULONG pinId, WORD channels, WORD bits, ULONG rate) {
  PcmPinConnect request{};
  request.connect.Interface.Set = KSINTERFACESETID_Standard;
  request.connect.Medium.Set = KSMEDIUMSETID_Standard;
  request.connect.PinId = pinId;
  request.format = PcmFormat(channels, bits, rate);
  return request;
}

// A data intersection request for a filter's pin `pinId`: the one PCM
// range the caller takes (KSPROPERTY_PIN_DATAINTERSECTION, answered with
// the format the pin would stream in it).
struct PcmIntersection {
  KSP_PIN pin;
  KSMULTIPLE_ITEM items;
  KSDATARANGE_AUDIO range;
};

inline PcmIntersection PcmIntersectionRequest(ULONG pinId, ULONG maxChannels, ULONG minBits, ULONG maxBits,
                                              ULONG minRate, ULONG maxRate) {
  PcmIntersection ask{};
  ask.pin.Property.Set = KSPROPSETID_Pin;
  ask.pin.Property.Id = KSPROPERTY_PIN_DATAINTERSECTION;
  ask.pin.Property.Flags = KSPROPERTY_TYPE_GET;
  ask.pin.PinId = pinId;
  ask.items.Size = sizeof ask.items + sizeof ask.range;
  ask.items.Count = 1;
  ask.range.DataRange.FormatSize = sizeof ask.range;
  ask.range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  ask.range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  ask.range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  ask.range.MaximumChannels = maxChannels;
  ask.range.MinimumBitsPerSample = minBits;
  ask.range.MaximumBitsPerSample = maxBits;
  ask.range.MinimumSampleFrequency = minRate;
  ask.range.MaximumSampleFrequency = maxRate;
  return ask;
}

}  // namespace KrKs
