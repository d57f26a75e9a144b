// A PCM wave format, and a pin connection request for it, as the
// applications and tests of the simulated machine build them.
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

}  // namespace KrKs
