// Sample formats, channel groups and the result codes of the stream side.
#pragma once

#include "platform_types.h"

// Sample format codes. The low two bits plus one give the bytes per sample.
constexpr ULONG kFormatInt16LE = 0x80000001;
constexpr ULONG kFormatInt24LE = 0x80000002;
constexpr ULONG kFormatInt32LE = 0x80000003;
constexpr ULONG kFormatInt16BE = 0xC0000001;
constexpr ULONG kFormatInt24BE = 0xC0000002;
// A tag byte (written as 0x40, ignored when read), then 24-bit big-endian.
constexpr ULONG kFormatTagged24BE = 0xC0000003;
// Converted as kFormatTagged24BE; a ring holding it keeps a whole-frame
// silence pattern.
constexpr ULONG kFormatTagged24BEFrame = 0xC1000003;

constexpr ULONG kAllSampleFormats[] = {kFormatInt16LE, kFormatInt24LE, kFormatInt32LE, kFormatInt16BE,
                                       kFormatInt24BE, kFormatTagged24BE, kFormatTagged24BEFrame};

inline bool IsValidSampleFormat(ULONG format) {
  for (ULONG f : kAllSampleFormats) {
    if (f == format) return true;
  }
  return false;
}
inline ULONG BytesPerSample(ULONG format) { return (format & 3) + 1; }

constexpr BYTE kSampleTag = 0x40;

// A run of device-side channels of one format. Reserved channels are present
// in every frame but not exposed; a set bit n of disabledMask makes every
// channel-mapped copy skip channel n.
struct ChannelGroup {
  ULONG format;
  ULONG channelCount;
  ULONG reservedCount;
  ULONG disabledMask;
};

struct ChannelGroupList {
  ULONG count;
  ChannelGroup* groups;
};

constexpr ULONG kMaxRingBlocks = 32;

// A pool tag as its four characters appear in memory.
constexpr ULONG PoolTag(const char (&t)[5]) {
  return ULONG(BYTE(t[0])) | ULONG(BYTE(t[1])) << 8 | ULONG(BYTE(t[2])) << 16 | ULONG(BYTE(t[3])) << 24;
}
constexpr ULONG kTagGeneral = PoolTag("PcNw");     // general blocks
constexpr ULONG kTagEngineRing = PoolTag("XiMw");  // stream engine rings
constexpr ULONG kTagTimerWork = PoolTag("PTwk");   // periodic timer work contexts

// Gains: unsigned 32.32 fixed point.
constexpr ULONGLONG kGainUnity = 0x100000000ull;

// Results of the stream side (HRESULT-style, plus the client write answers).
constexpr LONG kStreamOk = 0;
constexpr LONG kStreamEarly = -1;        // client early: nothing written
constexpr LONG kStreamLate = -2;         // client late: dropped, position advanced
constexpr LONG kStreamRingFailed = -3;   // a ring could not be sized
constexpr LONG kStreamRefused = static_cast<LONG>(0x80004005);   // refused or busy
constexpr LONG kStreamBadArgument = static_cast<LONG>(0x80070057);  // bad argument or no room
constexpr LONG kStreamNoMemory = static_cast<LONG>(0x8007000E);  // allocation failed
constexpr LONG kStreamStale = static_cast<LONG>(0x8000000A);     // stale configuration generation
