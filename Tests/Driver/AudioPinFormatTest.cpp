// Format checks of the audio pins: the wave-format cache, the proposed-format
// rule, the connection-format check, the intersection and the descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AudioPin.h"

namespace {

// A connection format: the 64-byte head, an optional DirectSound head and a
// wave format, cut or padded to `size` bytes (FormatSize says the same).
struct FormatBytes {
  std::vector<BYTE> bytes;
  // The pointer is taken afresh from the vector on each call, because a copied FormatBytes, such
  // as one stored in a case table, has a buffer of its own.
  KSDATAFORMAT* head() { return reinterpret_cast<KSDATAFORMAT*>(bytes.data()); }
};

// Builds a wave format whose block align and average rate agree with its channels, width and rate,
// so a test that wants a bad one spoils a single field afterwards. The channel mask and sub format
// are filled for plain PCM too, which lets a test see whether a reader went past the 18 bytes that
// PCM has.
WAVEFORMATEXTENSIBLE Wave(WORD tag, WORD channels, WORD bits, ULONG rate = 48000) {
  WAVEFORMATEXTENSIBLE w{};
  w.Format.wFormatTag = tag;
  w.Format.nChannels = channels;
  w.Format.wBitsPerSample = bits;
  w.Format.nSamplesPerSec = rate;
  // The width is rounded up to whole bytes: two channels of 20 bits take 2 * 3 = 6 bytes, the same
  // as packed 24-bit, and two of 16 bits take 4.
  w.Format.nBlockAlign = WORD(channels * ((bits + 7) / 8));
  w.Format.nAvgBytesPerSec = w.Format.nBlockAlign * rate;
  w.Format.cbSize = tag == WAVE_FORMAT_EXTENSIBLE ? kExtensibleExtraBytes : 0;
  w.Samples.wValidBitsPerSample = bits;
  w.dwChannelMask = 3;
  w.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return w;
}

// Lays the head and the wave format out as one block. A size of 0 stands for the natural length:
// 64 + 18 = 82 bytes for plain PCM, 64 + 40 = 104 for extensible, plus the DirectSound head where
// the specifier asks for it. Any other size goes into FormatSize as given, even when it is too
// short for the format.
FormatBytes Make(const WAVEFORMATEXTENSIBLE& w, ULONG size = 0, const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                 const GUID& sub = KSDATAFORMAT_SUBTYPE_PCM) {
  bool dsound = specifier == KSDATAFORMAT_SPECIFIER_DSOUND;
  ULONG offset = sizeof(KSDATAFORMAT) + (dsound ? kDsoundHeadBytes : 0);
  ULONG natural = offset + (w.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? 40 : 18);
  if (!size) size = natural;
  FormatBytes f;
  // The buffer has room for the full 40 bytes however small the size is, so the copy below cannot
  // overrun it. A cut format is therefore cut by FormatSize alone: a size of 81 still gets a
  // 104-byte buffer.
  f.bytes.assign(std::max(size, offset + 40), 0);
  KSDATAFORMAT head{};
  head.FormatSize = size;
  head.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  head.SubFormat = sub;
  head.Specifier = specifier;
  std::memcpy(f.bytes.data(), &head, sizeof head);
  // All 40 bytes are copied even for plain PCM, so the mask of 3 lies in memory just behind the 18
  // bytes that count.
  std::memcpy(f.bytes.data() + offset, &w, 40);
  return f;
}

TEST(AudioPinFormat, CacheReadsTheFormatWhereTheSpecifierPutsIt) {
  // Left uninitialised and then reused for all three formats, so every field checked has to come
  // from the call just before it.
  WAVEFORMATEXTENSIBLE cache;
  auto plain = Make(Wave(WAVE_FORMAT_PCM, 2, 16));
  ASSERT_TRUE(CacheWaveFormat(plain.head(), &cache));
  EXPECT_EQ(cache.Format.nChannels, 2);
  EXPECT_EQ(cache.Format.nBlockAlign, 4);
  // The source has a mask of 3 behind its 18 bytes; a zero here means that the tail was cleared
  // and not copied.
  EXPECT_EQ(cache.dwChannelMask, 0u) << "a PCM format copies only its 18 bytes";

  // The wave format now starts after the DirectSound head. Read at byte 64, as for the plain
  // specifier, the rate and width would not come out as 96000 and 32.
  auto ds = Make(Wave(WAVE_FORMAT_PCM, 2, 32, 96000), 0, KSDATAFORMAT_SPECIFIER_DSOUND);
  ASSERT_TRUE(CacheWaveFormat(ds.head(), &cache));
  EXPECT_EQ(cache.Format.nSamplesPerSec, 96000u);
  EXPECT_EQ(cache.Format.wBitsPerSample, 32);

  auto ext = Make(Wave(WAVE_FORMAT_EXTENSIBLE, 2, 32));
  ASSERT_TRUE(CacheWaveFormat(ext.head(), &cache));
  EXPECT_EQ(cache.dwChannelMask, 3u);
  EXPECT_EQ(cache.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
}

TEST(AudioPinFormat, CacheRefusesWhatItCannotReadWhole) {
  struct Case {
    const char* what;
    FormatBytes format;
  };
  WAVEFORMATEXTENSIBLE shortExtra = Wave(WAVE_FORMAT_EXTENSIBLE, 2, 16);
  // One byte fewer than the extension needs, while FormatSize still covers all 104 bytes, so the
  // refusal has to come from cbSize.
  shortExtra.Format.cbSize = 21;
  std::vector<Case> cases;
  cases.push_back({"PCM cut below 18 bytes", Make(Wave(WAVE_FORMAT_PCM, 2, 16), 64 + 17)});
  // 82 bytes would hold a plain PCM format, but behind the 8-byte head only 10 of its 18 bytes
  // remain. The length has to be measured from where the specifier puts the format.
  cases.push_back({"DSOUND cut below its format", Make(Wave(WAVE_FORMAT_PCM, 2, 16), 64 + 8 + 10,
                                                        KSDATAFORMAT_SPECIFIER_DSOUND)});
  cases.push_back({"extensible cut below 40 bytes", Make(Wave(WAVE_FORMAT_EXTENSIBLE, 2, 16), 64 + 39)});
  cases.push_back({"extensible with fewer than 22 extra bytes", Make(shortExtra)});
  cases.push_back({"unknown specifier", Make(Wave(WAVE_FORMAT_PCM, 2, 16), 0, KSDATAFORMAT_SPECIFIER_NONE)});
  cases.push_back({"unknown tag", Make(Wave(3, 2, 32))});
  for (auto& c : cases) {
    WAVEFORMATEXTENSIBLE cache;
    EXPECT_FALSE(CacheWaveFormat(c.format.head(), &cache)) << c.what;
  }
  WAVEFORMATEXTENSIBLE cache;
  EXPECT_FALSE(CacheWaveFormat(nullptr, &cache));
}

TEST(AudioPinFormat, ProposedFormats) {
  WAVEFORMATEXTENSIBLE badAverage = Wave(WAVE_FORMAT_PCM, 2, 16);
  // 192001 instead of 192000, so even a difference of one byte per second is refused.
  badAverage.Format.nAvgBytesPerSec += 1;
  WAVEFORMATEXTENSIBLE badAlign = Wave(WAVE_FORMAT_PCM, 2, 16);
  badAlign.Format.nBlockAlign = 3;
  // The average is made to agree with the wrong block align, 3 * 48000 = 144000, so only the rule
  // for channels times bytes is broken.
  badAlign.Format.nAvgBytesPerSec = 3 * 48000;
  WAVEFORMATEXTENSIBLE extraOnPcm = Wave(WAVE_FORMAT_PCM, 2, 16);
  extraOnPcm.Format.cbSize = 2;
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE wave;
    ULONG size;
    NTSTATUS expected;
  };
  // The sizes count from the 64-byte head: 82 just holds a plain wave format and 104 an extensible
  // one, so 81 and 103 are each one byte short. Packed 24-bit is refused as a proposal although
  // the connection check further down accepts it.
  const Case cases[] = {
      {"16-bit PCM", Wave(WAVE_FORMAT_PCM, 2, 16), 82, STATUS_SUCCESS},
      {"32-bit PCM", Wave(WAVE_FORMAT_PCM, 2, 32), 82, STATUS_SUCCESS},
      {"32-bit extensible", Wave(WAVE_FORMAT_EXTENSIBLE, 2, 32), 104, STATUS_SUCCESS},
      {"24-bit PCM", Wave(WAVE_FORMAT_PCM, 2, 24), 82, STATUS_NO_MATCH},
      {"average not block align x rate", badAverage, 82, STATUS_NO_MATCH},
      {"block align not channels x bytes", badAlign, 82, STATUS_NO_MATCH},
      {"zero channels", Wave(WAVE_FORMAT_PCM, 0, 16), 82, STATUS_NO_MATCH},
      {"PCM tag with extra bytes", extraOnPcm, 82, STATUS_NO_MATCH},
      {"shorter than a wave format", Wave(WAVE_FORMAT_PCM, 2, 16), 81, STATUS_NO_MATCH},
      {"only the head", Wave(WAVE_FORMAT_PCM, 2, 16), 64, STATUS_NO_MATCH},
      {"extensible without its extension", Wave(WAVE_FORMAT_EXTENSIBLE, 2, 32), 82, STATUS_NO_MATCH},
      {"extensible one byte short", Wave(WAVE_FORMAT_EXTENSIBLE, 2, 32), 103, STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    // The same size goes into FormatSize and into the call, so the two lengths agree in every
    // case.
    auto f = Make(c.wave, c.size);
    EXPECT_EQ(CheckProposedFormat(f.bytes.data(), c.size, false, false), c.expected) << c.what;
  }
  // A DirectSound head is refused as a proposal, whereas CheckStreamFormat takes one for a
  // connection.
  auto ds = Make(Wave(WAVE_FORMAT_PCM, 2, 16), 0, KSDATAFORMAT_SPECIFIER_DSOUND);
  EXPECT_EQ(CheckProposedFormat(ds.bytes.data(), ULONG(ds.bytes.size()), false, false), STATUS_NO_MATCH);
}

TEST(AudioPinFormat, CompressedProposalsOnlyOnTheirPinWhileNoClientStreams) {
  WAVEFORMATEXTENSIBLE w = Wave(kWaveFormatAc3Spdif, 2, 16);
  auto f = Make(w, 82, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
  // The same bytes are proposed three times and only the flags change: the first says whether the
  // pin takes compressed formats, the second whether a client is streaming.
  EXPECT_EQ(CheckProposedFormat(f.bytes.data(), 82, true, false), STATUS_SUCCESS);
  EXPECT_EQ(CheckProposedFormat(f.bytes.data(), 82, true, true), STATUS_NO_MATCH);
  EXPECT_EQ(CheckProposedFormat(f.bytes.data(), 82, false, false), STATUS_NO_MATCH);
}

TEST(AudioPinFormat, ConnectionFormats) {
  // At most 2 channels, and rates from 44100 to 96000. The accepted cases below include both end
  // rates, so the bounds are inclusive.
  const AudioRangeLimits limits{2, 44100, 96000};
  WAVEFORMATEXTENSIBLE badAlign = Wave(WAVE_FORMAT_PCM, 2, 16);
  badAlign.Format.nBlockAlign = 0;
  WAVEFORMATEXTENSIBLE noBits = Wave(WAVE_FORMAT_PCM, 2, 16);
  // Block align and average keep their 16-bit values, so the width is the only field that is zero.
  noBits.Format.wBitsPerSample = 0;
  struct Case {
    const char* what;
    FormatBytes format;
    NTSTATUS expected;
  };
  std::vector<Case> cases;
  cases.push_back({"stereo 16-bit", Make(Wave(WAVE_FORMAT_PCM, 2, 16)), STATUS_SUCCESS});
  cases.push_back({"mono 32-bit extensible", Make(Wave(WAVE_FORMAT_EXTENSIBLE, 1, 32, 96000)), STATUS_SUCCESS});
  cases.push_back({"DirectSound stereo", Make(Wave(WAVE_FORMAT_PCM, 2, 16), 0, KSDATAFORMAT_SPECIFIER_DSOUND),
                   STATUS_SUCCESS});
  cases.push_back({"packed 24-bit", Make(Wave(WAVE_FORMAT_PCM, 2, 24)), STATUS_SUCCESS});
  cases.push_back({"packed 24-bit extensible", Make(Wave(WAVE_FORMAT_EXTENSIBLE, 2, 24, 44100)), STATUS_SUCCESS});
  // Its frames are 6 bytes, like those of the accepted packed 24-bit format, so the width itself
  // has to be what is refused.
  cases.push_back({"20 bits, which the pins do not stream", Make(Wave(WAVE_FORMAT_PCM, 2, 20)), STATUS_NO_MATCH});
  cases.push_back({"8 bits, below the ranges", Make(Wave(WAVE_FORMAT_PCM, 2, 8)), STATUS_NO_MATCH});
  cases.push_back({"more channels than the pin", Make(Wave(WAVE_FORMAT_PCM, 4, 16)), STATUS_NO_MATCH});
  cases.push_back({"zero channels", Make(Wave(WAVE_FORMAT_PCM, 0, 16)), STATUS_NO_MATCH});
  cases.push_back({"zero bits", Make(noBits), STATUS_NO_MATCH});
  cases.push_back({"block align 0", Make(badAlign), STATUS_NO_MATCH});
  cases.push_back({"rate below the range", Make(Wave(WAVE_FORMAT_PCM, 2, 16, 32000)), STATUS_NO_MATCH});
  cases.push_back({"compressed on a PCM pin",
                   Make(Wave(kWaveFormatAc3Spdif, 2, 16), 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                        KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF),
                   STATUS_NO_MATCH});
  for (auto& c : cases) EXPECT_EQ(CheckStreamFormat(c.format.head(), limits, 2, false), c.expected) << c.what;

  auto ac3 = Make(Wave(kWaveFormatAc3Spdif, 2, 16), 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                  KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
  // The format refused in the table above passes once the last argument marks the pin as a
  // compressed one.
  EXPECT_EQ(CheckStreamFormat(ac3.head(), limits, 2, true), STATUS_SUCCESS);
}

TEST(AudioPinFormat, IntersectionAnswersTheCurrentRateAndAnnouncedWidths) {
  AudioFilterTables tables;
  KSFILTER_DESCRIPTOR descriptor{};
  // Fills tables.pcmRanges, which each intersection below reads, so it has to come first.
  BuildAudioFilterDescriptor(&tables, &descriptor, false, false, AudioRangeLimits{2, 44100, 96000}, nullptr,
                             nullptr);
  // Only the major type is named. The sub format and specifier stay zero, which is the kernel
  // streaming wildcard, and the range carries no audio limits, so the pin's own range decides the
  // answer.
  KSDATARANGE wildcard{};
  wildcard.FormatSize = sizeof wildcard;
  wildcard.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  ULONG size = 0;
  // An output length of 0 is a size query: the call reports the bytes needed and returns the
  // overflow status. A length that is not zero but too short, like the 40 below, gets the other
  // status.
  EXPECT_EQ(IntersectAudioRange(&wildcard, tables.pcmRanges[0], 48000, 2, 0, nullptr, &size), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, sizeof(KSDATAFORMAT_WAVEFORMATEX));
  KSDATAFORMAT_WAVEFORMATEX answer{};
  EXPECT_EQ(IntersectAudioRange(&wildcard, tables.pcmRanges[0], 48000, 2, 40, &answer, &size),
            STATUS_BUFFER_TOO_SMALL);
  // The second range is the DirectSound one, yet its answer is read and checked as a plain wave
  // format too. CheckProposedFormat refuses a DirectSound head, so both ranges have to answer with
  // the plain layout.
  for (ULONG i = 0; i < kPcmRangeCount; ++i) {
    ASSERT_EQ(IntersectAudioRange(&wildcard, tables.pcmRanges[i], 48000, 2, sizeof answer, &answer, &size),
              STATUS_SUCCESS);
    const WAVEFORMATEX& w = answer.WaveFormatEx;
    EXPECT_EQ(w.wBitsPerSample, 32);  // the widest the range allows
    EXPECT_EQ(w.nSamplesPerSec, 48000u);
    EXPECT_TRUE(IsFrameLayoutValid(w));
    // For two channels of 32 bits this is 8 * 48000 = 384000.
    EXPECT_EQ(w.nAvgBytesPerSec, ULONG(w.nBlockAlign) * 48000u);
    // Whatever the intersection answers is a format the pin accepts.
    EXPECT_EQ(CheckStreamFormat(&answer.DataFormat, AudioRangeLimits{2, 44100, 96000}, 2, false), STATUS_SUCCESS);
    EXPECT_EQ(CheckProposedFormat(&answer, sizeof answer, false, false), STATUS_SUCCESS);
  }
  // A caller's width range picks the widest streamed width inside it; one
  // with none of 16, 24 and 32 bits meets nothing.
  KSDATARANGE_AUDIO narrow{};
  narrow.DataRange = wildcard;
  // The copied head still gives the size of a bare range; the larger size announces the audio
  // limits that follow it.
  narrow.DataRange.FormatSize = sizeof narrow;
  narrow.MaximumChannels = 2;
  narrow.MinimumSampleFrequency = 44100;
  narrow.MaximumSampleFrequency = 96000;
  struct Widths {
    ULONG minBits, maxBits;
    WORD answered;  // 0: no match
  };
  // For example, 16 to 31 leaves out 32 and so answers 24, and 8 to 23 answers 16. The range 17 to
  // 23 lies between two streamed widths, and 33 to 64 is above them all.
  for (const Widths& c : {Widths{24, 24, 24}, Widths{16, 16, 16}, Widths{16, 31, 24}, Widths{8, 23, 16},
                          Widths{17, 23, 0}, Widths{8, 8, 0}, Widths{33, 64, 0}}) {
    narrow.MinimumBitsPerSample = c.minBits;
    narrow.MaximumBitsPerSample = c.maxBits;
    for (ULONG i = 0; i < kPcmRangeCount; ++i) {
      const NTSTATUS status =
          IntersectAudioRange(&narrow.DataRange, tables.pcmRanges[i], 48000, 2, sizeof answer, &answer, &size);
      ASSERT_EQ(status, c.answered ? STATUS_SUCCESS : STATUS_NO_MATCH) << c.minBits << "-" << c.maxBits;
      // Without a match, answer may still hold the format of an earlier round, so its fields would
      // prove nothing.
      if (!c.answered) continue;
      EXPECT_EQ(answer.WaveFormatEx.wBitsPerSample, c.answered);
      // Two channels in whole bytes: 2 * 24 / 8 = 6 for packed 24-bit, with no padding to 4 bytes
      // per sample.
      EXPECT_EQ(answer.WaveFormatEx.nBlockAlign, 2 * c.answered / 8);
      EXPECT_EQ(CheckStreamFormat(&answer.DataFormat, AudioRangeLimits{2, 44100, 96000}, 2, false), STATUS_SUCCESS);
    }
  }
  // The current rate has to lie within the pin's range, and 192000 is above its 96000. The next
  // call fails on a channel count of 0.
  EXPECT_EQ(IntersectAudioRange(&wildcard, tables.pcmRanges[0], 192000, 2, sizeof answer, &answer, &size),
            STATUS_NO_MATCH);
  EXPECT_EQ(IntersectAudioRange(&wildcard, tables.pcmRanges[0], 48000, 0, sizeof answer, &answer, &size),
            STATUS_NO_MATCH);
}

TEST(AudioPinFormat, DescriptorsOfTheThreeFilterLayouts) {
  const AudioRangeLimits limits{2, 44100, 48000};
  AudioFilterTables t;
  KSFILTER_DESCRIPTOR d{};
  // The first flag selects the capture layout and the second adds the compressed pin. The counts
  // are asserted, not just expected, because the lines after them index the arrays.
  BuildAudioFilterDescriptor(&t, &d, false, false, limits, &KSCATEGORY_AUDIO, nullptr);
  ASSERT_EQ(d.PinDescriptorsCount, 2u);
  EXPECT_EQ(d.PinDescriptors[0].Dispatch, &kRenderPinDispatch);
  EXPECT_EQ(d.PinDescriptors[0].Flags, 0x10001u);
  EXPECT_EQ(d.PinDescriptors[0].PinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
  EXPECT_EQ(d.PinDescriptors[0].PinDescriptor.Communication, KSPIN_COMMUNICATION_SINK);
  EXPECT_EQ(d.PinDescriptors[0].InstancesPossible, 1u);
  // Pin 1 is the bridge end of the filter: it has no dispatch table and no communication, so
  // clients stream only through pin 0.
  EXPECT_EQ(d.PinDescriptors[1].Dispatch, nullptr);
  EXPECT_EQ(d.PinDescriptors[1].PinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
  EXPECT_EQ(*d.PinDescriptors[1].PinDescriptor.Category, KSCATEGORY_BRIDGE);
  ASSERT_EQ(d.ConnectionsCount, 1u);
  EXPECT_EQ(d.Connections[0].FromNodePin, 0u);
  EXPECT_EQ(d.Connections[0].ToNodePin, 1u);
  // Two PCM ranges, 16 to 32 bits, one per specifier.
  ASSERT_EQ(kPcmRangeCount, 2u);
  EXPECT_EQ(d.PinDescriptors[0].PinDescriptor.DataRangesCount, kPcmRangeCount);
  const GUID* specifiers[2] = {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, &KSDATAFORMAT_SPECIFIER_DSOUND};
  for (ULONG i = 0; i < kPcmRangeCount; ++i) {
    // Each entry is declared as a bare range; the FormatSize of 88 checked next confirms that the
    // audio limits are there to be read.
    auto* r = reinterpret_cast<const KSDATARANGE_AUDIO*>(d.PinDescriptors[0].PinDescriptor.DataRanges[i]);
    EXPECT_EQ(r->DataRange.FormatSize, 88u);
    EXPECT_EQ(r->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(r->DataRange.Specifier, *specifiers[i]);
    EXPECT_EQ(r->MaximumChannels, 2u);
    EXPECT_EQ(r->MinimumSampleFrequency, 44100u);
    EXPECT_EQ(r->MaximumSampleFrequency, 48000u);
    EXPECT_EQ(r->MinimumBitsPerSample, 16u);
    EXPECT_EQ(r->MaximumBitsPerSample, 32u);
  }

  // The same tables and descriptor are built again, so the builder has to replace whatever the
  // previous layout left in them.
  BuildAudioFilterDescriptor(&t, &d, false, true, limits, &KSCATEGORY_AUDIO, nullptr);
  ASSERT_EQ(d.PinDescriptorsCount, 3u);
  EXPECT_EQ(d.PinDescriptors[1].PinDescriptor.DataRangesCount, kPcmRangeCount + kCompressedRangeCount);
  // The compressed ranges follow the PCM ones: with two PCM ranges, AC-3 is at index 2 and WMA at
  // index 4.
  EXPECT_EQ(d.PinDescriptors[1].PinDescriptor.DataRanges[kPcmRangeCount]->SubFormat,
            KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
  EXPECT_EQ(d.PinDescriptors[1].PinDescriptor.DataRanges[kPcmRangeCount + 2]->SubFormat,
            KSDATAFORMAT_SUBTYPE_WMA_SPDIF);
  EXPECT_EQ(d.ConnectionsCount, 2u);

  BuildAudioFilterDescriptor(&t, &d, true, false, limits, &KSCATEGORY_AUDIO, nullptr);
  ASSERT_EQ(d.PinDescriptorsCount, 2u);
  EXPECT_EQ(d.PinDescriptors[0].PinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
  // In the capture layout the streaming pin is at index 1, not 0, and its data flows out.
  EXPECT_EQ(d.PinDescriptors[1].Dispatch, &kCapturePinDispatch);
  EXPECT_EQ(d.PinDescriptors[1].Flags, 0x10011u);
  EXPECT_EQ(d.PinDescriptors[1].PinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
}

TEST(AudioPinFormat, CounterConversionDoesNotOverflow) {
  const ULONGLONG f = 10000000ull;  // 10 MHz
  // At 10 MHz one tick is exactly 100 ns, so the count comes back unchanged, and in nanoseconds it
  // is multiplied by 100.
  EXPECT_EQ(CounterTo100ns(12345, f), 12345u);
  EXPECT_EQ(CounterToNs(12345, f), 1234500u);
  // A counter whose product with the scale needs more than 64 bits.
  const ULONGLONG big = 0x0000123456789ABCull;
  // The counter is about 2.0e13, so its product with 10000000 is about 2.0e20, past the 64-bit
  // limit of about 1.8e19, although the quotient fits easily. The expected value divides the full
  // 128-bit product and drops the fraction, so the conversion must not lose the remainder on the
  // way.
  EXPECT_EQ(CounterTo100ns(big, 3000000ull), ULONGLONG((unsigned __int128)big * 10000000ull / 3000000ull));
  EXPECT_EQ(CounterToNs(big, 24000000ull), ULONGLONG((unsigned __int128)big * 1000000000ull / 24000000ull));
}

}  // namespace
