// A client stream: a reader of the device's captured input, converted into
// the client's own layout, and (with the render flag) a writer of one render
// buffer per client period. Captured frames that do not fit the client's
// current buffer wait in the stream's ring until the next buffer comes.
//
// The data movement lives here; the audio interface takes the locks.
#pragma once

#include "DirectClientRecord.h"
#include "MultiChannelRing.h"
#include "StreamConfiguration.h"

constexpr ULONG kTagClientRing = PoolTag("ASCC");
constexpr ULONG kMaxClientBuffers = kMaxRingBlocks;
constexpr ULONG kNoBuffer = 0xFFFFFFFF;  // delivered count: no capture buffer given

// Render states of a stream with the render flag.
constexpr ULONG kRenderIdle = 0;   // no render buffer for this client period
constexpr ULONG kRenderReady = 1;  // a buffer waits to be written
constexpr ULONG kRenderWritten = 2;

struct ClientStream : ClientRecord {
  ULONG delivered = kNoBuffer;  // frames delivered into the current capture buffer
  PoolAllocator allocator{NonPagedPool, kTagClientRing};
  MultiChannelRing ring;
  ClientOwner* owner = nullptr;
  ClientStream* next = nullptr;
  ChannelGroupList inputGroups{0, inputStore};  // the device's input groups, from the configuration
  ULONG layoutCount = 0;                        // the client's layout (and the ring's)
  ChannelGroup* layoutGroups = layoutStore;
  BYTE render = 0;
  BYTE* const* renderBuffers = nullptr;
  ULONG clientRenderChannels = 0;
  ULONG framesCaptured = 0;  // frames delivered to the client since activation
  ULONG framesDropped = 0;   // captured frames lost to a full ring since activation
  ULONG renderState = kRenderIdle;
  ULONG held = 0;            // frames waiting in the ring

  // Our own copies of what the pointers above refer to.
  ChannelGroup inputStore[kMaxRingBlocks] = {};
  ChannelGroup layoutStore[kMaxRingBlocks] = {};
  BYTE* captureStore[kMaxClientBuffers] = {};
  BYTE* renderStore[kMaxClientBuffers] = {};
  BYTE fullNotified = 0;  // the owner was told that the current buffer is full
  // The conversions of the configured layouts, planned by Configure: from
  // the device's input groups into the client's layout (buffer or ring),
  // and from the ring into the buffer.
  CopyPlan capturePlan;
  CopyPlan drainPlan;

  ClientStream() = default;
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Allocated (tag "PcNw") and initialised without the render flag.
  static ClientStream* Create(ClientOwner* owner);
  static void Destroy(ClientStream* stream);
  bool IsValid() const { return signature == kClientSignature; }

  // Channels the client reads (and writes): those of its layout.
  ULONG ClientChannels() const;
  // Buffers a render hand-over carries: one interleaved buffer, or one per
  // client render channel.
  ULONG RenderBufferCount() const { return interleaved ? 1 : clientRenderChannels; }

  // Sets the stream up for a configuration (see AudioInterface::ConfigureStream).
  LONG Configure(const StreamConfiguration& configuration, ULONG frames, ULONG bytesPerSample, ULONG channels,
                 ULONG first);
  // Takes a new capture buffer (the previous one must be full) and moves
  // what the ring holds into it.
  LONG TakeCaptureBuffer(BYTE* const* capture, ULONG frames);
  // Moves ring frames into the current buffer, as many as fit.
  void Drain();
  // Converts frames [offset, offset + count) of the device's captured groups
  // straight into the current buffer; count must fit.
  void DeliverDirect(BYTE* const* capture, ULONG offset, ULONG count);
  // Puts captured frames into the ring; answers how many fitted.
  ULONG Hold(BYTE* const* capture, ULONG offset, ULONG count);
  // Frames the current buffer still lacks (0: none given or full).
  ULONG Room() const { return delivered == kNoBuffer || delivered >= frames ? 0 : frames - delivered; }
  // Back to the state of an inactive stream: not placed, ring empty,
  // counters cleared, no buffers.
  void ResetRun();
};
