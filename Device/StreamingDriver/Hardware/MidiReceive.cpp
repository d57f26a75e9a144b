/*
 * Takes received MIDI events for one input client, offers each message to the client's callback
 * and queues in a ring what the callback does not take, for ReadInput to fetch later.
 * DeliverPacket is the entry: ordinary packets go straight to DeliverMessage, raw byte packets
 * first through ParseRawBytes, which cuts them into messages. A short message sits inside its ring
 * slot; SysEx bytes go to a growing byte chain owned by the slot, so one event can be filled and
 * read at the same time. Ring and chain have a lock each, and the chain's is taken inside the
 * ring's.
 */
#include "MidiReceive.h"

#include <algorithm>

#include "MidiInterface.h"

// ---------------------------------------------------------------------------
// Byte chains

MidiByteChain::Node* MidiByteChain::AllocateNode() {
  // Both allocations succeed or nothing is left behind, so a linked node has a buffer.
  auto* node = MidiNew<Node>(kMidiTagGeneral);
  if (!node) return nullptr;
  node->next = nullptr;
  node->buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, bufferSize_, kMidiTagChainBuffer));
  if (!node->buffer) {
    MidiDelete(node, kMidiTagGeneral);
    return nullptr;
  }
  return node;
}

// A size of 0 becomes 1, since Write could make no progress with empty buffers. If an allocation
// fails, the chain simply starts with fewer nodes.
MidiByteChain::MidiByteChain(ULONG bufferCount, ULONG bufferSize) : bufferSize_(bufferSize ? bufferSize : 1) {
  KeInitializeSpinLock(&lock_);
  for (ULONG i = 0; i < bufferCount; ++i) {
    Node* node = AllocateNode();
    if (!node) break;
    if (tail_) {
      tail_->next = node;
    } else {
      readNode_ = writeNode_ = node;
    }
    tail_ = node;
  }
}

MidiByteChain::~MidiByteChain() {
  MidiLockGuard guard(&lock_);
  while (readNode_) {
    Node* next = readNode_->next;
    ExFreePoolWithTag(readNode_->buffer, kMidiTagChainBuffer);
    MidiDelete(readNode_, kMidiTagGeneral);
    readNode_ = next;
  }
  writeNode_ = tail_ = nullptr;
}

// Returns the bytes stored, which is fewer than length when a further node cannot be allocated.
ULONG MidiByteChain::Write(const UCHAR* bytes, ULONG length) {
  MidiLockGuard guard(&lock_);
  if (!writeNode_) return 0;
  ULONG written = 0;
  while (written < length) {
    // A full node is left only when another byte has to be stored, so a chain that is exactly full
    // allocates nothing ahead of need.
    if (writeOffset_ == bufferSize_) {
      if (!writeNode_->next) {
        Node* node = AllocateNode();
        if (!node) break;  // the rest is dropped
        tail_->next = node;
        tail_ = node;
      }
      writeNode_ = writeNode_->next;
      writeOffset_ = 0;
    }
    const ULONG n = std::min(length - written, bufferSize_ - writeOffset_);
    std::memcpy(writeNode_->buffer + writeOffset_, bytes + written, n);
    writeOffset_ += n;
    written += n;
  }
  held_ += written;
  return written;
}

// Nodes before the write node are full and are read up to bufferSize_; the write node is valid
// only up to writeOffset_.
ULONG MidiByteChain::Read(UCHAR* destination, ULONG maximum) {
  MidiLockGuard guard(&lock_);
  ULONG done = 0;
  while (readNode_ && done < maximum) {
    if (readNode_ == writeNode_) {
      const ULONG n = std::min(maximum - done, writeOffset_ - readOffset_);
      std::memcpy(destination + done, readNode_->buffer + readOffset_, n);
      readOffset_ += n;
      done += n;
      if (readOffset_ == writeOffset_) readOffset_ = writeOffset_ = 0;  // empty: start over
      break;
    }
    const ULONG n = std::min(maximum - done, bufferSize_ - readOffset_);
    std::memcpy(destination + done, readNode_->buffer + readOffset_, n);
    readOffset_ += n;
    done += n;
    if (readOffset_ == bufferSize_) {
      // Read out: the node goes to the end of the chain for reuse.
      Node* emptied = readNode_;
      // The write node lies further on, so next is not null here and the emptied node is not the
      // tail it gets linked behind.
      readNode_ = emptied->next;
      emptied->next = nullptr;
      tail_->next = emptied;
      tail_ = emptied;
      readOffset_ = 0;
    }
  }
  held_ -= done;
  return done;
}

// Keeps the held bytes within kMaxHeld while leaving space for a closing 0xF7. With room for 10, 9
// bytes are stored as they are, and 10 only if the last is 0xF7; otherwise the first 9 go in,
// followed by an added 0xF7. After that the pool is capped and takes nothing more. The result
// counts the added byte.
ULONG MidiBufferPool::Write(const UCHAR* bytes, ULONG length) {
  if (capped || length == 0) return 0;
  const ULONG room = kMaxHeld - std::min(Held(), kMaxHeld);
  if (length < room || (length == room && bytes[length - 1] == 0xF7)) {
    const ULONG n = MidiByteChain::Write(bytes, length);
    // Looks at the last byte stored, not the last one passed in, because the chain may have taken
    // fewer.
    if (n) endWritten = bytes[n - 1] == 0xF7;
    return n;
  }
  // A SysEx that would outgrow the event is ended here.
  ULONG n = room > 1 ? MidiByteChain::Write(bytes, room - 1) : 0;
  const UCHAR end = 0xF7;
  if (MidiByteChain::Write(&end, 1) == 1) {
    endWritten = true;
    ++n;
  }
  capped = true;
  return n;
}

ULONG MidiBufferPool::Read(UCHAR* destination, ULONG maximum) {
  const ULONG n = MidiByteChain::Read(destination, maximum);
  if (n) endRead = destination[n - 1] == 0xF7;
  return n;
}

// ---------------------------------------------------------------------------
// The receive ring

namespace {
constexpr ULONG kRingMask = MidiEventRing::kSize - 1;

void ClearEvent(MidiRingEvent* e) {
  // The pool must go before the slot is reset, as the reset drops the only pointer to it used
  // here.
  MidiDelete(e->pool, kMidiTagGeneral);
  *e = MidiRingEvent{};
}

bool HasDataLocked(MidiEventRing* ring) {
  if (ring->readIndex == ring->writeIndex) return false;
  const MidiRingEvent& first = ring->events[ring->readIndex];
  // A SysEx event whose bytes have all been read is still queued but offers nothing to read.
  return !first.pool || first.pool->Held() > 0;
}
}  // namespace

// Overwrites the slots without freeing their pools, so it is meant for a ring that holds none yet;
// RingClear frees them.
void RingInitialize(MidiEventRing* ring) {
  for (MidiRingEvent& e : ring->events) e = MidiRingEvent{};
  ring->readIndex = ring->writeIndex = 0;
  KeInitializeSpinLock(&ring->lock);
}

bool RingIsEmpty(MidiEventRing* ring) {
  MidiLockGuard guard(&ring->lock);
  return ring->readIndex == ring->writeIndex;
}

bool RingHasData(MidiEventRing* ring) {
  MidiLockGuard guard(&ring->lock);
  return HasDataLocked(ring);
}

ULONG RingCount(MidiEventRing* ring) {
  MidiLockGuard guard(&ring->lock);
  // The mask handles wrap-around and needs a power-of-two size: with 8 slots, read index 6 and
  // write index 1 give (1 - 6) & 7 = 3.
  return (ring->writeIndex - ring->readIndex) & kRingMask;
}

void RingClear(MidiEventRing* ring) {
  MidiLockGuard guard(&ring->lock);
  for (MidiRingEvent& e : ring->events) ClearEvent(&e);
  ring->readIndex = ring->writeIndex = 0;
}

// Up to three bytes of a complete message fit in the slot itself. Everything else is appended to
// the slot's pool, created on first use. A pool that takes only part of the bytes still counts as
// success.
LONG StoreMessage(MidiRingEvent* event, const UCHAR* bytes, ULONG length, bool complete) {
  if (!bytes || length == 0) return kMidiBadArgument;
  if (complete && length < 4 && !event->pool) {
    event->length = static_cast<UCHAR>(length);
    std::memcpy(event->bytes, bytes, length);
    return 0;
  }
  if (!event->pool) {
    MidiBufferPool* pool = MidiNew<MidiBufferPool>(kMidiTagGeneral);
    if (pool && !pool->Ok()) {
      MidiDelete(pool, kMidiTagGeneral);
      pool = nullptr;
    }
    if (!pool) return kMidiNoMemory;
    event->pool = pool;
  }
  event->pool->Write(bytes, length);
  return 0;
}

// Returns the number of queued events, or a negative error. An unfinished piece continues the
// newest event if that has a pool, unless the piece starts a new SysEx with 0xF0 while older bytes
// are still unread.
LONG RingPush(MidiEventRing* ring, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete) {
  if (!bytes || length == 0) return kMidiBadArgument;
  MidiLockGuard guard(&ring->lock);
  MidiRingEvent* last =
      ring->readIndex == ring->writeIndex ? nullptr : &ring->events[(ring->writeIndex - 1) & kRingMask];
  if (!complete) {
    if (last && last->pool && (bytes[0] != 0xF0 || last->pool->Held() == 0)) {
      StoreMessage(last, bytes, length, false);
      return static_cast<LONG>((ring->writeIndex - ring->readIndex) & kRingMask);
    }
  } else if (last && last->pool && last->pool->Held() == 0) {
    // The newest event is a SysEx already read out, so its slot is reused for this message instead
    // of leaving an empty event ahead of it.
    ClearEvent(last);
    last->time = time;
    const LONG r = StoreMessage(last, bytes, length, true);
    if (r < 0) return r;
    return static_cast<LONG>((ring->writeIndex - ring->readIndex) & kRingMask);
  }
  // A new slot. It is claimed only once the message is stored in it.
  MidiRingEvent* slot = &ring->events[ring->writeIndex];
  ClearEvent(slot);
  slot->time = time;
  // Storing before writeIndex moves means a failed allocation leaves the queued events untouched.
  const LONG r = StoreMessage(slot, bytes, length, complete);
  if (r < 0) {
    ClearEvent(slot);
    return r;
  }
  const ULONG next = (ring->writeIndex + 1) & kRingMask;
  if (next == ring->readIndex) {
    // Full: the oldest event makes room.
    ClearEvent(&ring->events[ring->readIndex]);
    // One slot always stays free, because equal indices mean an empty ring.
    ring->readIndex = (ring->readIndex + 1) & kRingMask;
  }
  ring->writeIndex = next;
  return static_cast<LONG>((ring->writeIndex - ring->readIndex) & kRingMask);
}

// A short message is returned whole. A SysEx event is returned in pieces of up to maximum bytes,
// with complete false even for the last one.
LONG RingRead(MidiEventRing* ring, LONGLONG* time, UCHAR* destination, ULONG maximum, bool* complete) {
  MidiLockGuard guard(&ring->lock);
  if (ring->readIndex == ring->writeIndex) return kMidiRefused;
  if (!destination && maximum) return kMidiBadArgument;
  MidiRingEvent* e = &ring->events[ring->readIndex];
  *time = e->time;
  *complete = true;
  if (e->pool) {
    *complete = false;
    const ULONG n = maximum ? e->pool->Read(destination, maximum) : 0;
    const bool only = ((ring->readIndex + 1) & kRingMask) == ring->writeIndex;
    // The event stays in front until its 0xF7 has been read. Without one it is dropped once it is
    // drained and a newer event follows; as the only event it waits, since more bytes may still be
    // appended.
    if (!e->pool->endRead && (e->pool->Held() > 0 || only)) return static_cast<LONG>(n);
    ClearEvent(e);
    ring->readIndex = (ring->readIndex + 1) & kRingMask;
    return static_cast<LONG>(n);
  }
  // The message stays queued, so the caller can try again with a larger buffer.
  if (maximum < e->length) return kMidiBadArgument;
  const ULONG n = e->length;
  std::memcpy(destination, e->bytes, n);
  ClearEvent(e);
  ring->readIndex = (ring->readIndex + 1) & kRingMask;
  return static_cast<LONG>(n);
}

// ---------------------------------------------------------------------------
// Delivery to an input client

void DeliverMessage(MidiInputClient* client, LONGLONG time, const UCHAR* bytes, ULONG length, bool complete) {
  // The callback is asked only while the ring is empty; otherwise a new message would overtake
  // those still queued.
  if (RingIsEmpty(&client->ring) && client->callback &&
      client->callback->OnMessage(client, time, bytes, length, complete) == 0) {
    return;
  }
  RingPush(&client->ring, time, bytes, length, complete);
}

void DeliverPacket(MidiInputClient* client, LONGLONG time, const MidiEvent& event) {
  const ULONG length = MidiEventLength(event.code);
  if (length == 0) return;
  InterlockedIncrement(&client->deliveriesInProgress);
  InterlockedIncrement(&client->deliveries);
  // Taken before delivery so that OnDataAvailable is called only when the ring goes from nothing
  // readable to something, not for each packet.
  const bool hadData = RingHasData(&client->ring);
  if (event.code >= 0x89 && event.code <= 0x8B) {
    ParseRawBytes(&client->parser, time, event.bytes, length);
  } else {
    bool complete = true;
    // Codes 0x4 to 0x7 carry SysEx pieces, except that 0x5 may also hold a single-byte message:
    // 0xF6 under 0x5 is complete, 0xF7 under 0x5 ends a SysEx.
    if (event.code >= 0x4 && event.code <= 0x7) complete = event.code == 0x5 && event.bytes[0] != 0xF7;
    DeliverMessage(client, time, event.bytes, length, complete);
  }
  if (!hadData && RingHasData(&client->ring) && client->callback) client->callback->OnDataAvailable(client);
  InterlockedDecrement(&client->deliveriesInProgress);
}

LONG ReadInput(MidiInputClient* client, LONGLONG* time, UCHAR* destination, ULONG maximum, bool* complete) {
  const LONG r = RingRead(&client->ring, time, destination, maximum, complete);
  // An empty ring is no error for the reader: it gets 0 bytes.
  if (r == kMidiRefused) {
    *time = 0;
    *complete = false;
    return 0;
  }
  return r;
}

// ---------------------------------------------------------------------------
// The raw byte parser

void ParserInitialize(MidiByteParser* parser, MidiInputClient* client) {
  *parser = MidiByteParser{};
  parser->client = client;
}

// State, running status and a partial message live in the parser, so a message may span calls.
// SysEx bytes are not copied but delivered as runs of the caller's buffer. F0 01 F8 02 F7 gives F0
// 01, then F8 as its own message, then 02 F7.
void ParseRawBytes(MidiByteParser* p, LONGLONG time, const UCHAR* bytes, ULONG length) {
  MidiInputClient* client = p->client;
  ULONG run = 0;  // SysEx bytes of this call not yet delivered, ending at the current byte
  auto deliverRun = [&](ULONG endBefore) {
    if (run) DeliverMessage(client, time, bytes + endBefore - run, run, false);
    run = 0;
  };
  for (ULONG i = 0; i < length; ++i) {
    const UCHAR b = bytes[i];
    // Checked before any state, so a real-time byte may fall inside another message without
    // disturbing it or the running status.
    if (MidiIsRealTime(b)) {
      deliverRun(i);
      DeliverMessage(client, time, &b, 1, true);
      continue;
    }
    if (p->state == kMidiParserSysex) {
      if (b < 0x80) {
        ++run;
        continue;
      }
      if (b == 0xF7) {
        ++run;
        deliverRun(i + 1);
        p->state = kMidiParserIdle;
        continue;
      }
      // Another status ends the SysEx and begins its own message.
      deliverRun(i);
      const UCHAR end = 0xF7;
      DeliverMessage(client, time, &end, 1, false);
      // No continue here: the status byte goes on to the idle code below and starts its own
      // message.
      p->state = kMidiParserIdle;
    }
    if (p->state == kMidiParserMessage) {
      if (b >= 0x80) {
        // A status where a data byte is due: the unfinished message is dropped.
        p->state = kMidiParserIdle;
        p->count = 0;
      } else {
        if (p->count < 3) p->bytes[p->count++] = b;
        if (p->count >= MidiStatusLength(p->bytes[0]) || p->count >= 3) {
          DeliverMessage(client, time, p->bytes, p->count, true);
          p->count = 0;
          p->state = kMidiParserIdle;
        }
        continue;
      }
    }
    // Idle.
    if (b < 0x80) {
      if (p->runningStatus < 0x80) continue;  // no running status: dropped
      // Running status: after 90 3C 40, the bytes 3E 00 are completed to 90 3E 00.
      p->bytes[0] = p->runningStatus;
      p->bytes[1] = b;
      p->count = 2;
      p->state = kMidiParserMessage;
      if (MidiStatusLength(p->bytes[0]) <= 2) {
        DeliverMessage(client, time, p->bytes, 2, true);
        p->count = 0;
        p->state = kMidiParserIdle;
      }
      continue;
    }
    // Only channel statuses are kept for reuse; a system status clears it, so stray data bytes
    // after it are dropped.
    p->runningStatus = b < 0xF0 ? b : 0;
    if (b == 0xF0) {
      p->state = kMidiParserSysex;
      run = 1;
    } else if (b == 0xF4 || b == 0xF5) {
      // Undefined: dropped with its data.
    } else if (MidiStatusLength(b) == 1) {
      DeliverMessage(client, time, &b, 1, true);
    } else {
      p->bytes[0] = b;
      p->count = 1;
      p->state = kMidiParserMessage;
    }
  }
  // Hands over an unfinished SysEx run now, as it points into the caller's buffer; the state stays
  // SysEx for the next call.
  deliverRun(length);
}
