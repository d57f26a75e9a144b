/*
 * Converts captured device frames into one client's layout, either straight into the client's
 * buffer or through a ring that keeps what does not fit. Configure plans both conversions;
 * TakeCaptureBuffer then supplies a buffer, and Drain, DeliverDirect and Hold advance the
 * delivered and held counts on which the next copy depends. Frames in the ring are older than
 * fresh input, so the ring has to be drained before a direct delivery if the order is to hold.
 * None of these methods takes a lock.
 */
#include "ClientStream.h"

#include <new>

namespace {
ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

// A list that claims groups but has no array fails; an empty list passes with zero channels. The
// sum is stored only once every group has passed.
bool GroupsValid(const ChannelGroupList& list, ULONG* channels) {
  if (list.count > kMaxRingBlocks || (list.count && !list.groups)) return false;
  ULONG total = 0;
  for (ULONG g = 0; g < list.count; ++g) {
    const ChannelGroup& group = list.groups[g];
    if (!IsValidSampleFormat(group.format) || group.channelCount > 32 || group.reservedCount > group.channelCount) {
      return false;
    }
    total += group.channelCount;
  }
  *channels = total;
  return true;
}
}  // namespace

ClientStream* ClientStream::Create(ClientOwner* owner) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ClientStream), kTagGeneral);
  if (!memory) return nullptr;
  auto* stream = new (memory) ClientStream;
  KeInitializeSpinLock(&stream->lock);
  stream->ring.Construct(&stream->allocator, 1);
  stream->owner = owner;
  return stream;
}

// Undoes Create: placement new calls for an explicit destructor and a free with the same tag.
void ClientStream::Destroy(ClientStream* stream) {
  if (!stream) return;
  stream->generation = kNoGeneration;
  stream->position = -1;
  stream->signature = 0;
  stream->ring.Reset();
  stream->~ClientStream();
  ExFreePoolWithTag(stream, kTagGeneral);
}

ULONG ClientStream::ClientChannels() const { return interleaved ? channelCount : layoutCount; }

LONG ClientStream::Configure(const StreamConfiguration& c, ULONG framesPerBuffer, ULONG bytesPerSample,
                             ULONG channels, ULONG first) {
  ULONG inputChannels = 0;
  // All argument checks come before the first change, so a refused argument leaves the earlier
  // configuration in place.
  if (bytesPerSample < 2 || bytesPerSample > 4 || framesPerBuffer == 0 || channels > kMaxClientBuffers) {
    return kStreamBadArgument;
  }
  if (c.maximumBufferSize && framesPerBuffer > c.maximumBufferSize) return kStreamBadArgument;
  if (!GroupsValid(c.inputGroups, &inputChannels)) return kStreamBadArgument;
  if (first != 0 && first >= inputChannels) return kStreamBadArgument;
  if (c.clientRenderChannelCount > kMaxClientBuffers) return kStreamBadArgument;
  if (!channels && c.clientCaptureChannelCount > kMaxClientBuffers) return kStreamBadArgument;

  // Until the new layouts are planned below, conversions move nothing.
  capturePlan = CopyPlan{};
  drainPlan = CopyPlan{};
  // The low bits hold the bytes per sample less one: 3 bytes give 0x80000002.
  ULONG sampleFormat = 0x80000000u | (bytesPerSample - 1);
  // A channel count makes one interleaved group of that width. Zero makes one single-channel group
  // per capture channel, so 6 capture channels give 6 groups.
  ULONG groups = channels ? 1 : c.clientCaptureChannelCount;
  for (ULONG g = 0; g < groups; ++g) layoutStore[g] = {sampleFormat, channels ? channels : 1, 0, 0};
  layoutCount = groups;
  layoutGroups = layoutStore;
  generation = kNoGeneration;
  LONG status = ring.SetLayout(framesPerBuffer, groups, layoutStore, 1);
  if (status != kStreamOk) {
    ring.Reset();
    return status;
  }
  for (ULONG g = 0; g < c.inputGroups.count; ++g) inputStore[g] = c.inputGroups.groups[g];
  inputGroups = {c.inputGroups.count, inputStore};
  generation = c.generation;
  frames = framesPerBuffer;
  format = sampleFormat;
  channelCount = channels;
  interleaved = channels > 0;
  firstChannel = first;
  clientRenderChannels = c.clientRenderChannelCount;
  PlanCopy(&capturePlan, false, inputGroups.groups, inputGroups.count, firstChannel, layoutGroups, layoutCount, 0,
           ClientChannels());
  PlanCopy(&drainPlan, false, layoutGroups, layoutCount, 0, layoutGroups, layoutCount, 0, kAllChannels);
  ResetRun();
  return kStreamOk;
}

LONG ClientStream::TakeCaptureBuffer(BYTE* const* capture, ULONG framesInBuffer) {
  // kNoBuffer cannot be a length, because a buffer filled that far would read as no buffer at all.
  if (!capture || framesInBuffer == 0 || framesInBuffer == kNoBuffer) return kStreamBadArgument;
  if (Room() > 0) return kStreamRefused;  // the previous buffer is still filling
  for (ULONG b = 0; b < layoutCount; ++b) captureStore[b] = capture[b];
  buffers = captureStore;
  frames = framesInBuffer;
  // Must be zero before Drain, which takes both its room and its destination offset from it.
  delivered = 0;
  fullNotified = 0;
  Drain();
  return kStreamOk;
}

void ClientStream::Drain() {
  ULONG capacity = ring.Capacity();
  ULONG n = Min(held, Room());
  if (!n || !capacity) return;
  const BYTE* blocks[kMaxRingBlocks] = {};
  for (ULONG b = 0; b < ring.BlockCount(); ++b) blocks[b] = ring.BlockData(b);
  ULONG read = ring.ReadIndex();
  // The ring may wrap, so the copy has up to two parts. With capacity 512, read index 500 and n =
  // 40, 12 frames come from index 500 and 28 from index 0, placed 12 frames further on.
  ULONG first = Min(n, capacity - read);
  RunCopyPlan(drainPlan, first, blocks, read, buffers, delivered);
  if (n > first) RunCopyPlan(drainPlan, n - first, blocks, 0, buffers, delivered + first);
  ring.AdvanceRead(n, false);
  held -= n;
  delivered += n;
  framesCaptured += n;
}

void ClientStream::DeliverDirect(BYTE* const* capture, ULONG offset, ULONG count) {
  if (!count) return;
  RunCopyPlan(capturePlan, count, capture, offset, buffers, delivered);
  delivered += count;
  framesCaptured += count;
}

ULONG ClientStream::Hold(BYTE* const* capture, ULONG offset, ULONG count) {
  ULONG capacity = ring.Capacity();
  ULONG n = capacity ? Min(count, ring.FreeSpace(ring.WriteIndex())) : 0;
  if (n) {
    BYTE* blocks[kMaxRingBlocks] = {};
    for (ULONG b = 0; b < ring.BlockCount(); ++b) blocks[b] = ring.BlockData(b);
    ULONG write = ring.WriteIndex();
    ULONG first = Min(n, capacity - write);
    RunCopyPlan(capturePlan, first, capture, offset, blocks, write);
    if (n > first) RunCopyPlan(capturePlan, n - first, capture, offset + first, blocks, 0);
    ring.CommitWrite(write, n);
    held += n;
  }
  // With no ring, or a full one, n is 0 and the whole count is booked as lost.
  framesDropped += count - n;
  return n;
}

void ClientStream::ResetRun() {
  position = -1;
  ring.ResetIndices();
  ring.FillSilence(0, ring.Capacity());
  held = 0;
  framesCaptured = 0;
  framesDropped = 0;
  // Makes Room answer 0, so the next TakeCaptureBuffer is accepted. The layout and the plans stay.
  delivered = kNoBuffer;
  buffers = nullptr;
  renderBuffers = nullptr;
  renderState = kRenderIdle;
  fullNotified = 0;
}
