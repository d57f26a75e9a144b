// The stream configuration record: built by the device model, applied by the
// stream engine, kept as a snapshot by the audio interface. Copied by value;
// the generation comes first.
#pragma once

#include "Formats.h"

constexpr ULONG kNoGeneration = 0xFFFFFFFF;

// Named pin groups of one direction (read by the filter-set build).
struct NamedPinGroups {
  ULONG count;
  const ULONG* channelWidths;
  const WCHAR* const* names;
  const GUID* categories;
};

struct StreamConfiguration {
  ULONG generation;
  ULONG outputChannelCount;         // device side (default 4)
  ULONG clientRenderChannelCount;   // channels clients address when writing (default 4)
  const ULONG* outputChannelTypes;  // four-character codes (default 'line')
  const WCHAR* const* outputChannelNames;
  NamedPinGroups outputPinGroups;
  ChannelGroupList outputGroups;    // default one group {0x80000003, 4, 0, 0}
  ULONG outputSpare;                // default 2
  ULONG physicalInputChannelCount;  // default 6
  ULONG clientCaptureChannelCount;  // default 6
  const ULONG* inputChannelTypes;
  const WCHAR* const* inputChannelNames;
  NamedPinGroups inputPinGroups;
  ChannelGroupList inputGroups;     // default one group {0x80000003, 6, 0, 0}
  ULONG rateCount;                  // 0 or 1 in every configuration the model accepts
  const ULONG* rates;               // Hz (default 44100)
  const ULONG* captureOffsets;      // capture position offset in frames per rate (default 46)
  const ULONG* perRateValues;       // default 64
  ULONG maximumBufferSize;          // default 4096
  ULONG bufferSize;                 // frames (default 512): client write margin, ring sizing unit
};

// A configuration record together with its own copies of the tables that
// the stream side reads through its pointers; copies re-point to their own.
struct StreamSnapshot {
  StreamConfiguration record{};
  ChannelGroup outputGroups[kMaxRingBlocks] = {};
  ChannelGroup inputGroups[kMaxRingBlocks] = {};
  ULONG rates[kMaxRingBlocks] = {};
  ULONG captureOffsets[kMaxRingBlocks] = {};
  ULONG perRateValues[kMaxRingBlocks] = {};

  StreamSnapshot() { record.generation = kNoGeneration; }
  StreamSnapshot(const StreamSnapshot& other) { Assign(other.record); }
  StreamSnapshot& operator=(const StreamSnapshot& other) {
    if (this != &other) Assign(other.record);
    return *this;
  }
  // Copies the record and its tables (group lists and rate tables beyond
  // 32 entries are cut to 32).
  void Assign(const StreamConfiguration& configuration);
};
