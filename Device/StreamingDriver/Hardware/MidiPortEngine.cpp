/*
 * Turns the bytes clients write into timed MIDI events, keeps them in queues per output port and
 * hands them out as packets for the bulk pipes. Send checks the configuration and passes the bytes
 * to QueueOutgoingBytes, which parses them and files the events by time; MidiOutputPump later
 * draws due packets through NextOutputPackets. SysEx bytes are not copied: segments point into the
 * client's buffer until ReleaseClientData gives it back. Received packets go straight from
 * MidiInputPacketCallback to the listener. Locks are taken in the order configuration, port,
 * queue, and a port's lock is what keeps an event valid between two queue calls.
 */
#include "MidiPortEngine.h"

#include <algorithm>

namespace {

// Stands for nothing waiting. As the largest value it drops out of every std::min as soon as a
// real delay is known.
constexpr LONGLONG kNoDelay = 0x7FFFFFFFFFFFFFFFll;
// Events are sent this far ahead of their time stamp.
constexpr LONGLONG kLookAhead = 20000;
constexpr ULONG kMaxTransfersInFlight = 8;

bool IsEmptyEvent(const MidiOutEvent* e) { return e->code == kMidiNoEvent && !e->chain; }

// A segment covers a plain range of the client's buffer, so real-time bytes inside it are still
// there. They were queued as events of their own and are skipped here.
bool IsSendable(UCHAR b) { return b == 0xF0 || b == 0xF7 || b < 0x80; }

void ResetEvent(MidiOutEvent* e) {
  *e = MidiOutEvent{};
  e->code = kMidiNoEvent;
}

SysexSegment* NewSegment() {
  auto* s = MidiNew<SysexSegment>(kMidiTagGeneral);
  if (s) *s = SysexSegment{};
  return s;
}

SysexSegment* LastSegment(SysexSegment* s) {
  while (s && s->next) s = s->next;
  return s;
}

// A SysEx event whose last segment points into these bytes.
bool RefersTo(const MidiOutEvent* e, const UCHAR* bytes) {
  const SysexSegment* last = LastSegment(e->chain);
  // Tells whether the event still needs the buffer of the current send, which decides how many
  // references are taken on it.
  return last && last->data == bytes;
}

LONGLONG DelayUntil(LONGLONG time, LONGLONG now) { return time > now ? time - now : 0; }

// A local, singly linked list of events in the order they were parsed.
struct LocalList {
  MidiOutEvent* first = nullptr;
  MidiOutEvent* last = nullptr;
  void Append(MidiOutEvent* e) {
    // The link used here is the one the queues use, so an event must be off every queue while it
    // is in this list.
    e->next = nullptr;
    if (last) {
      last->next = e;
    } else {
      first = e;
    }
    last = e;
  }
};

// Extends the event's SysEx over the buffer. Returns 0 when 0xF7 closed it, 1 when it goes on or a
// real-time byte is next, -1 when another status byte broke it off, or kMidiParseNoMemory. The
// byte that causes 1 or -1 is not consumed.
LONG CollectSysex(MidiOutEvent* event, const UCHAR* bytes, ULONG length, ULONG* position, SysexSegment** spare) {
  SysexSegment* segment;
  if (!event->chain) {
    if (event->code != kMidiNoEvent || bytes[*position] != 0xF0) return -1;
    // The spare taken by the caller is used first; clearing it tells the caller to fetch another.
    segment = *spare ? *spare : NewSegment();
    if (!segment) return kMidiParseNoMemory;
    if (segment == *spare) *spare = nullptr;
    *segment = SysexSegment{bytes, *position, *position, length, nullptr};
    event->chain = segment;
    event->code = kMidiSysexOpen;
    ++*position;
  } else {
    segment = LastSegment(event->chain);
    // A SysEx carried over from an earlier send needs a new segment for this buffer. After a
    // real-time byte within the same buffer, the last segment is simply continued.
    if (segment->data != bytes) {
      SysexSegment* added = *spare ? *spare : NewSegment();
      if (!added) return kMidiParseNoMemory;
      if (added == *spare) *spare = nullptr;
      *added = SysexSegment{bytes, 0, 0, length, nullptr};
      segment->next = added;
      segment = added;
    }
  }
  while (*position < length) {
    const UCHAR b = bytes[*position];
    if (b == 0xF7) {
      ++*position;
      // The end lies behind the 0xF7. For F0 01 02 F7 at the start of a buffer it becomes 4; until
      // a closing byte is found it stays at the buffer's length.
      segment->end = *position;
      event->code &= static_cast<UCHAR>(~kMidiSysexOpenBit);
      return 0;
    }
    if (MidiIsRealTime(b)) return 1;  // queued as an event of its own; the SysEx goes on
    if (b >= 0x80) {
      // The SysEx is closed without its 0xF7. For F0 01 90 the range ends at 2, and 90 is left to
      // start the next event.
      event->code &= static_cast<UCHAR>(~kMidiSysexOpenBit);
      segment->end = *position;
      return -1;
    }
    ++*position;
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing of outgoing bytes

bool MidiOutEventReady(const MidiOutEvent* e) {
  // A SysEx counts as ready even while open; BuildOutputPacket decides whether it has enough bytes
  // for a packet.
  if (e->chain) return true;
  const UCHAR first = e->bytes[0];
  // The codes are the code index numbers of USB MIDI: 0xF for a single byte, 0x2 and 0x3 for
  // system messages of two and three bytes, 0x5 for one-byte system messages, 0x8 to 0xE for
  // channel messages.
  switch (e->code) {
    case 0xF:
      return true;
    case 0x2:
    case 0x3:
      return first >= 0x80;
    case 0x5:
      return first != 0xF7;
    default:
      return e->code >= 0x8 && e->code <= 0xE;
  }
}

// Advances until one event is complete (0), the input ends or a real-time byte is next (1), the
// message is broken (-1) or memory runs out. The event and running status keep their state between
// calls, so a message may be split over several sends.
LONG ParseOutgoing(MidiOutEvent* event, const UCHAR* bytes, ULONG length, ULONG* position, UCHAR* runningStatus,
                   SysexSegment** spare) {
  while (*position < length) {
    if (event->chain) return CollectSysex(event, bytes, length, position, spare);
    const UCHAR b = bytes[*position];
    // Real-time bytes may stand anywhere; the caller queues them on their own.
    if (MidiIsRealTime(b)) return 1;
    if (event->code != kMidiNoEvent) {
      // A status is held: a data byte is due.
      if (b >= 0x80) return -1;
      if (event->code == kMidiAwaitData1) {
        event->bytes[1] = b;
        // A two-byte message, such as a program change, is complete with its first data byte;
        // longer ones wait for the second.
        event->code = MidiStatusLength(event->bytes[0]) == 2 ? MidiStatusToCin(event->bytes[0]) : kMidiAwaitData2;
      } else {
        event->bytes[2] = b;
        event->code = MidiStatusToCin(event->bytes[0]);
      }
      ++*position;
    } else if (b < 0x80) {
      // A data byte with no status to attach it to is passed on as a single-byte event.
      if (*runningStatus < 0x80) {
        event->code = 0xF;
        event->bytes[0] = b;
        ++*position;
      } else {
        // Running status: the byte is taken again as the first data byte.
        event->bytes[0] = *runningStatus;
        event->code = kMidiAwaitData1;
        // The position has not moved. In 90 3C 40 3E 40 the byte 3E first brings back 90, then
        // becomes its first data byte, giving 90 3E 40.
        continue;
      }
    } else {
      *runningStatus = b < 0xF0 ? b : 0;
      // By now the line above has cleared the running status, as it does for every status from
      // 0xF0 on. Real-time bytes returned earlier and so leave it intact.
      if (b == 0xF0) return CollectSysex(event, bytes, length, position, spare);
      const UCHAR cin = MidiStatusToCin(b);
      if (cin == 0xFF || b == 0xF7) {
        // Undefined status bytes and an end of SysEx outside a SysEx carry
        // no message: dropped.
        ++*position;
        continue;
      }
      event->bytes[0] = b;
      event->code = MidiStatusLength(b) == 1 ? cin : kMidiAwaitData1;
      ++*position;
    }
    if (MidiOutEventReady(event)) return 0;
  }
  return 1;
}

// Only counts, and stops at the limit, so a caller that asks for 3 does not walk a long SysEx.
ULONG SysexSendable(const SysexSegment* chain, ULONG limit) {
  ULONG n = 0;
  for (const SysexSegment* s = chain; s && n < limit; s = s->next) {
    if (!s->data) continue;
    for (ULONG i = s->read; i < s->end && n < limit; ++i) {
      if (IsSendable(s->data[i])) ++n;
    }
  }
  return n;
}

ULONG ReadSysexBytes(SysexSegment* chain, UCHAR* destination, ULONG n) {
  // All or nothing: with fewer than n sendable bytes nothing is read and the read positions stay
  // as they are.
  if (n == 0 || SysexSendable(chain, n) < n) return 0;
  ULONG copied = 0;
  for (SysexSegment* s = chain; s; s = s->next) {
    if (!s->data) continue;
    while (s->read < s->end) {
      const UCHAR b = s->data[s->read];
      if (IsSendable(b)) {
        // The test sits inside the sendable case, so skippable bytes behind the last one copied
        // are still consumed. The segment can then reach its end, and the client's buffer can be
        // released.
        if (copied == n) break;
        destination[copied++] = b;
      }
      ++s->read;
    }
    if (copied == n && s->read < s->end) break;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Node pool

MidiNodePool::MidiNodePool() {
  KeInitializeSpinLock(&segmentLock_);
  KeInitializeSpinLock(&eventLock_);
}

// Frees only the spare nodes. Events still queued belong to the engine, which destroys its queues
// before it deletes the pool.
MidiNodePool::~MidiNodePool() {
  while (spareSegments_) {
    SysexSegment* s = spareSegments_;
    spareSegments_ = s->next;
    MidiDelete(s, kMidiTagGeneral);
  }
  while (spareEvents_) {
    MidiOutEvent* e = spareEvents_;
    spareEvents_ = e->next;
    MidiDelete(e, kMidiTagGeneral);
  }
}

SysexSegment* MidiNodePool::TakeSegment() {
  SysexSegment* s;
  {
    MidiLockGuard guard(&segmentLock_);
    s = spareSegments_;
    if (s) spareSegments_ = s->next;
  }
  // An empty pool falls back to an allocation, made outside the lock; the result may be null.
  if (!s) return NewSegment();
  *s = SysexSegment{};
  return s;
}

// Splices the whole chain in at once. The segments' client data must have been released before,
// since nothing here does that.
void MidiNodePool::ReturnSegments(SysexSegment* chain) {
  if (!chain) return;
  SysexSegment* last = LastSegment(chain);
  MidiLockGuard guard(&segmentLock_);
  last->next = spareSegments_;
  spareSegments_ = chain;
}

MidiOutEvent* MidiNodePool::TakeEvent() {
  MidiOutEvent* e;
  {
    MidiLockGuard guard(&eventLock_);
    e = spareEvents_;
    if (e) spareEvents_ = e->next;
  }
  if (!e) e = MidiNew<MidiOutEvent>(kMidiTagGeneral);
  // A reused node still has its old links, so every event is reset before it is handed out.
  if (e) ResetEvent(e);
  return e;
}

void MidiNodePool::ReturnEvent(MidiOutEvent* event) {
  if (event) ReturnEvents(&event, 1);
}

// Works in two passes: client data and segments are released without the event lock, because the
// release calls out to the listener, and then the whole batch joins the spare list under a single
// hold.
void MidiNodePool::ReturnEvents(MidiOutEvent* const* events, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    MidiOutEvent* event = events[i];
    for (SysexSegment* s = event->chain; s; s = s->next) {
      // Segments that BuildOutputPacket finished with have null data already, so each reference is
      // given back once.
      if (s->data && event->releaseTarget) event->releaseTarget->ReleaseClientData(event->owner, s->data);
      s->data = nullptr;
    }
    ReturnSegments(event->chain);
    ResetEvent(event);
  }
  if (count == 0) return;
  MidiLockGuard guard(&eventLock_);
  for (ULONG i = 0; i < count; ++i) {
    events[i]->next = spareEvents_;
    spareEvents_ = events[i];
  }
}

// ---------------------------------------------------------------------------
// Queues

MidiOutEvent* MidiPortEngine::QueueFirst(EventQueue* queue) {
  // The lock covers just the read. The event returned stays valid because the callers hold the
  // port's lock, under which events are unlinked.
  MidiLockGuard guard(&queue->lock);
  return queue->first;
}

MidiOutEvent* MidiPortEngine::QueueNext(EventQueue* queue, MidiOutEvent* event) {
  MidiLockGuard guard(&queue->lock);
  return event ? event->next : nullptr;
}

// Returns 1 when the event became the new head, or was queued already, and 0 when it stands behind
// another one. QueueOutgoingBytes kicks the transport on 1.
LONG MidiPortEngine::InsertByTime(EventQueue* queue, MidiOutEvent* event) {
  if (!event) return kMidiBadArgument;
  MidiLockGuard guard(&queue->lock);
  if (event->queue) return 1;
  // Searches from the tail and stops at an equal time, so events of the same time keep their
  // order. With 10 and 20 queued, a new 20 goes last and a new 5 becomes the head.
  MidiOutEvent* after = queue->last;
  while (after && after->time > event->time) after = after->prev;
  event->prev = after;
  event->next = after ? after->next : queue->first;
  if (event->next) {
    event->next->prev = event;
  } else {
    queue->last = event;
  }
  if (after) {
    after->next = event;
  } else {
    queue->first = event;
  }
  event->queue = queue;
  if (after) return 0;
  return (!event->next || event->time < event->next->time) ? 1 : 0;
}

namespace {
// The caller holds the queue's lock. The links are cleared, so a successor must be read before
// this call.
void UnlinkLocked(EventQueue* queue, MidiOutEvent* e) {
  if (e->prev) {
    e->prev->next = e->next;
  } else {
    queue->first = e->next;
  }
  if (e->next) {
    e->next->prev = e->prev;
  } else {
    queue->last = e->prev;
  }
  e->prev = e->next = nullptr;
  e->queue = nullptr;
}
}  // namespace

LONG MidiPortEngine::UnlinkEvent(EventQueue* queue, MidiOutEvent* event, bool destroy) {
  if (!event) return kMidiBadArgument;
  {
    MidiLockGuard guard(&queue->lock);
    // An event that is not in this queue is left linked as it is, but destroy still frees it.
    if (event->queue == queue) UnlinkLocked(queue, event);
  }
  if (destroy) DestroyEvent(event);
  return 0;
}

void MidiPortEngine::DestroyQueue(EventQueue* queue) {
  MidiOutEvent* list;
  {
    // The list is detached under the lock and destroyed outside it, because destroying calls out
    // to the listener.
    MidiLockGuard guard(&queue->lock);
    list = queue->first;
    queue->first = queue->last = nullptr;
  }
  while (list) {
    MidiOutEvent* next = list->next;
    DestroyEvent(list);
    list = next;
  }
}

// Frees the nodes outright instead of returning them to the pool, and gives back every client
// buffer still referenced.
void MidiPortEngine::DestroyEvent(MidiOutEvent* event) {
  SysexSegment* s = event->chain;
  while (s) {
    SysexSegment* next = s->next;
    if (s->data && event->releaseTarget) event->releaseTarget->ReleaseClientData(event->owner, s->data);
    MidiDelete(s, kMidiTagGeneral);
    s = next;
  }
  MidiDelete(event, kMidiTagGeneral);
}

void MidiPortEngine::ReleaseSegmentData(MidiOutEvent* event, SysexSegment* segment) {
  if (segment->data) ReleaseClientData(event->owner, segment->data);
  // Cleared so that a later ReturnEvents or DestroyEvent does not release the same buffer again.
  segment->data = nullptr;
}

// ---------------------------------------------------------------------------
// Construction and the operations the listener and the core call

MidiPortEngine::MidiPortEngine(MidiCoreLink* core, MidiModelLink* model)
    : config_(MidiEmptyConfiguration()), core_(core), model_(model) {
  KeInitializeSpinLock(&configLock_);
}

NTSTATUS MidiPortEngine::Initialize() {
  ULONG inputs = 0;
  ULONG outputs = 0;
  if (model_) model_->GetMidiPortCounts(&inputs, &outputs);
  nodePool_ = MidiNew<MidiNodePool>(kMidiTagGeneral);
  if (!nodePool_) return STATUS_INSUFFICIENT_RESOURCES;
  // A model without output ports is no error; the engine then simply has no port to queue to.
  if (outputs == 0) return STATUS_SUCCESS;
  ports_ = static_cast<MidiOutPort**>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiOutPort*) * outputs,
                                                             kMidiTagPortTable));
  if (!ports_) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < outputs; ++i) {
    MidiOutPort* port = MidiNew<MidiOutPort>(kMidiTagGeneral);
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *port = MidiOutPort{};
    KeInitializeSpinLock(&port->mainQueue.lock);
    KeInitializeSpinLock(&port->realTimeQueue.lock);
    KeInitializeSpinLock(&port->lock);
    port->engine = this;
    port->nextDue = kNoDelay;
    port->nodePool = nodePool_;
    // Counted one by one, so after a failure halfway the destructor frees exactly the ports that
    // exist.
    ports_[portCount_++] = port;
  }
  return STATUS_SUCCESS;
}

MidiPortEngine::~MidiPortEngine() {
  for (ULONG i = 0; i < portCount_; ++i) {
    MidiOutPort* port = ports_[i];
    port->engine = nullptr;
    // The queues go while the listener is still set, because destroying an event gives its client
    // data back through it.
    DestroyQueue(&port->realTimeQueue);
    DestroyQueue(&port->mainQueue);
    MidiDelete(port, kMidiTagGeneral);
  }
  if (ports_) ExFreePoolWithTag(ports_, kMidiTagPortTable);
  ports_ = nullptr;
  portCount_ = 0;
  MidiDelete(nodePool_, kMidiTagGeneral);
  nodePool_ = nullptr;
  listener_ = nullptr;
  core_ = nullptr;
  model_ = nullptr;
}

void MidiPortEngine::KickTransport() {
  if (core_) core_->MidiRequest(0);
}

void MidiPortEngine::ReleaseClientData(PVOID owner, const void* data) {
  if (listener_) listener_->ReleaseClientData(owner, data);
}

MidiWriterState* MidiPortEngine::GetWriterState(PVOID owner) {
  // Without a listener there is no writer state, and QueueOutgoingBytes refuses the bytes.
  return listener_ ? listener_->GetWriterState(owner) : nullptr;
}

void MidiPortEngine::AddClientDataRefs(PVOID owner, ULONG count, const void* data) {
  if (listener_) listener_->AddClientDataRefs(owner, count, data);
}

LONG MidiPortEngine::GetConfiguration(MidiConfiguration* out) {
  MidiLockGuard guard(&configLock_);
  *out = config_;
  return 0;
}

LONG MidiPortEngine::Send(ULONG identifier, ULONG port, LONGLONG time, const UCHAR* bytes, ULONG length,
                          PVOID owner) {
  // Held until the bytes are queued, so ApplyConfiguration cannot change the ports in between.
  MidiLockGuard guard(&configLock_);
  // A caller still working with an earlier configuration is told so instead of reaching a port
  // that may mean something else now.
  if (identifier != config_.identifier || port >= config_.outputPortCount) return kMidiStale;
  MidiOutPort* p = Port(port);
  if (!p) return kMidiBadArgument;
  return QueueOutgoingBytes(p, time, bytes, length, owner);
}

LONG MidiPortEngine::ApplyConfiguration(const MidiConfiguration& record) {
  // The configuration may change only while MIDI is stopped; a running transport gets a refusal
  // and keeps the old one.
  if (core_ && core_->IsMidiRunning()) return kMidiRefused;
  MidiLockGuard guard(&configLock_);
  config_ = record;
  // The listener is called with the configuration lock held, so it must not come back through Send
  // or GetConfiguration.
  if (listener_) listener_->OnConfigurationChanged(config_);
  if (core_) core_->SetMidiConfiguration(config_);
  return 0;
}

// ---------------------------------------------------------------------------
// Queueing the bytes of a send

LONG MidiPortEngine::QueueOutgoingBytes(MidiOutPort* port, LONGLONG time, const UCHAR* bytes, ULONG length,
                                        PVOID owner) {
  if (!port->engine || !owner || (length && !bytes)) return kMidiBadArgument;
  MidiWriterState* state = GetWriterState(owner);
  if (!state) return kMidiBadArgument;
  MidiNodePool* pool = port->nodePool;

  MidiLockGuard portLock(&port->lock);
  MidiOutEvent* current = nullptr;
  // The writer's last send ended inside a message. That event is taken off the queue to be
  // continued, keeps its first time stamp and is filed again below, all under the port's lock.
  if (state->pending) {
    current = state->pending;
    state->pending = nullptr;
    UnlinkEvent(&port->mainQueue, current, false);
  }

  LocalList local;
  ULONG sysexCount = 0;
  LONG result = 0;
  bool noMemory = false;
  SysexSegment* spare = nullptr;
  bool spareFailed = false;
  auto newEvent = [&]() {
    MidiOutEvent* e = pool->TakeEvent();
    if (e) {
      e->time = time;
      e->owner = owner;
      e->releaseTarget = this;
    }
    return e;
  };
  // Each event whose last segment lies in this buffer needs one reference on it. A result of 1
  // tells the caller that the buffer must stay valid.
  auto countSysex = [&](MidiOutEvent* e) {
    if (e->chain && RefersTo(e, bytes)) {
      ++sysexCount;
      result = 1;
    }
  };

  ULONG position = 0;
  while (position < length) {
    if (!current && !(current = newEvent())) {
      noMemory = true;
      break;
    }
    const UCHAR b = bytes[position];
    if (MidiIsRealTime(b)) {
      ++position;
      if (MidiIsUndefinedRealTime(b)) continue;
      // A real-time byte inside an unfinished message gets an event of its own. In F0 01 F8 02 F7
      // the F8 is queued apart and the SysEx goes on around it.
      MidiOutEvent* rt = IsEmptyEvent(current) ? current : newEvent();
      if (!rt) {
        noMemory = true;
        break;
      }
      rt->code = 0xF;
      rt->bytes[0] = b;
      local.Append(rt);
      if (rt == current) current = nullptr;
      continue;
    }
    // Fetched ahead so that a SysEx can start from a pooled node. After one failure the pool is
    // not asked again in this send.
    if (!spare && !spareFailed) spareFailed = !(spare = pool->TakeSegment());
    const LONG r = ParseOutgoing(current, bytes, length, &position, &state->runningStatus, &spare);
    if (r == 0) {
      countSysex(current);
      local.Append(current);
      current = nullptr;
    } else if (r == -1) {
      // A SysEx that was broken off is still sent as far as it goes, while an unfinished short
      // message is dropped. The byte that broke it starts the next event.
      if (current->chain) {
        countSysex(current);
        local.Append(current);
      } else {
        pool->ReturnEvent(current);
      }
      current = nullptr;
    } else if (r == kMidiParseNoMemory) {
      noMemory = true;
      break;
    }
  }

  if (noMemory && current && current->chain && (current->code & kMidiSysexOpenBit)) {
    // The bytes from the failure on are dropped: the open SysEx must not
    // send what was never scanned.
    SysexSegment* last = LastSegment(current->chain);
    if (last->data == bytes && last->end > position) last->end = position;
  }
  if (current) {
    if (IsEmptyEvent(current)) {
      pool->ReturnEvent(current);
    } else {
      if (current->chain) {
        countSysex(current);
        // Segments from earlier sends that have been read to the end are dropped now, but the last
        // one stays: an event is recognised as a SysEx by its chain.
        while (current->chain->next && current->chain->read >= current->chain->end) {
          SysexSegment* done = current->chain;
          current->chain = done->next;
          done->next = nullptr;
          ReleaseSegmentData(current, done);
          pool->ReturnSegments(done);
        }
      }
      local.Append(current);
      // The unfinished event is queued as well as remembered, so that the pump can send an open
      // SysEx while it grows and the removal paths can find it.
      state->pending = current;
    }
  }

  // The references are taken before the events are queued, so that none can be released before it
  // was counted.
  if (sysexCount) AddClientDataRefs(owner, sysexCount, bytes);

  bool kick = false;
  for (MidiOutEvent* e = local.first; e;) {
    MidiOutEvent* next = e->next;
    e->next = nullptr;
    // Only single real-time bytes use the second queue, which lets them overtake everything in the
    // main one.
    EventQueue* queue = (e->chain || e->bytes[0] < 0xF8) ? &port->mainQueue : &port->realTimeQueue;
    if (InsertByTime(queue, e) == 1) {
      MidiLockGuard barrier(&queue->lock);
      kick = true;
    }
    e = next;
  }
  if (kick) KickTransport();
  if (spare) pool->ReturnSegments(spare);
  // Once a SysEx refers to the buffer, the result must stay 1 even after a failure; an error would
  // tell the caller that the bytes are free.
  if (noMemory && sysexCount == 0) return kMidiNoMemory;
  return result;
}

// ---------------------------------------------------------------------------
// Output packets

LONG MidiPortEngine::BuildOutputPacket(MidiOutEvent* event, MidiEvent* packet) {
  *packet = MidiEvent{kMidiNoEvent, {0, 0, 0}};
  if (!MidiOutEventReady(event)) return 1;
  if (!event->chain) {
    *packet = MidiEvent{event->code, {event->bytes[0], event->bytes[1], event->bytes[2]}};
    return 0;
  }
  // For a SysEx, the code holds the open bit and, in its low two bits, how many bytes wait in
  // event->bytes. The result is 1 while the event has more to give and 0 when it is finished.
  const bool open = (event->code & kMidiSysexOpenBit) != 0;
  ULONG carried = event->code & 3u;
  const ULONG waiting = SysexSendable(event->chain, 3);
  ULONG n = 0;
  // An open SysEx waits until three bytes are there, since shorter packets are used only for its
  // end. A closed one sends whatever is left.
  if (!open || carried + waiting >= 3) {
    UCHAR out[3] = {0, 0, 0};
    for (ULONG i = 0; i < carried; ++i) out[i] = event->bytes[i];
    const ULONG take = std::min(3 - carried, waiting);
    if (take) ReadSysexBytes(event->chain, out + carried, take);
    n = carried + take;
    carried = 0;
    event->bytes[0] = event->bytes[1] = event->bytes[2] = 0;
    packet->bytes[0] = out[0];
    packet->bytes[1] = out[1];
    packet->bytes[2] = out[2];
  }
  const ULONG remaining = SysexSendable(event->chain, 3);
  LONG result;
  if (n == 0) {
    // The packet stays empty: an open SysEx waits for its next bytes, a closed one is finished.
    result = open ? 1 : 0;
  } else if (n < 3) {
    // In USB MIDI, 0x5 and 0x6 end a SysEx with one or two bytes, 0x7 ends it with three, and 0x4
    // says that more follows.
    packet->code = n == 1 ? 0x5 : 0x6;
    result = 0;
  } else if (open || remaining) {
    packet->code = 0x4;
    result = 1;
  } else {
    packet->code = 0x7;
    result = 0;
  }
  // One or two leftover bytes move into the event, so the client's buffer can go back early. F0 01
  // 02 03 F7 gives packet F0 01 02 with code 0x4 and keeps 03 F7, which the next call sends with
  // code 0x6.
  if (remaining == 1 || remaining == 2) {
    ReadSysexBytes(event->chain, event->bytes + carried, remaining);
    carried += remaining;
  }
  event->code = static_cast<UCHAR>((open ? kMidiSysexOpen : kMidiSysexClosed) | carried);
  // Every segment read to its end gives its buffer back now, though the node stays in the chain.
  for (SysexSegment* s = event->chain; s && s->read >= s->end; s = s->next) ReleaseSegmentData(event, s);
  return result;
}

namespace {
// Passes over short messages that still lack data bytes, so that one writer's unfinished message
// does not hold up the others.
MidiOutEvent* FirstReady(EventQueue* queue) {
  MidiLockGuard guard(&queue->lock);
  MidiOutEvent* e = queue->first;
  while (e && !MidiOutEventReady(e)) e = e->next;
  return e;
}

bool SysexHasPacket(const MidiOutEvent* e) { return (e->code & 3u) + SysexSendable(e->chain, 3) >= 3; }
}  // namespace

LONGLONG MidiPortEngine::MainQueueDelay(MidiOutPort* port, LONGLONG now) {
  // An open SysEx short of a full packet reports 1, the smallest delay that is not zero: it ends
  // the current batch without promising a time.
  if (port->current) return SysexHasPacket(port->current) ? 0 : 1;
  MidiOutEvent* e = FirstReady(&port->mainQueue);
  return e ? DelayUntil(e->time, now) : kNoDelay;
}

// One packet of the port, under its lock; an event it is done with goes to
// *spent (the caller returns it to the pool).
void MidiPortEngine::NextPacketLocked(MidiOutPort* port, LONGLONG now, MidiEvent* event, LONGLONG* delay,
                                      MidiOutEvent** spent) {
  *event = MidiEvent{kMidiNoEvent, {0, 0, 0}};
  *delay = kNoDelay;
  *spent = nullptr;

  MidiOutEvent* sentRealTime = nullptr;
  {
    EventQueue* rt = &port->realTimeQueue;
    MidiLockGuard guard(&rt->lock);
    MidiOutEvent* e = rt->first;
    // Real-time events go first, even between the packets of a SysEx, where MIDI allows them.
    if (e && e->time <= now) {
      *event = MidiEvent{e->code, {e->bytes[0], e->bytes[1], e->bytes[2]}};
      UnlinkLocked(rt, e);
      sentRealTime = e;
    }
    if (rt->first) *delay = DelayUntil(rt->first->time, now);
  }

  if (sentRealTime) {
    *spent = sentRealTime;
    *delay = std::min(*delay, MainQueueDelay(port, now));
  } else if (!port->current) {
    EventQueue* main = &port->mainQueue;
    MidiOutEvent* e;
    MidiOutEvent* sentShort = nullptr;
    LONGLONG followingTime = kNoDelay;
    {
      // A due short message is taken under one hold of the queue lock.
      MidiLockGuard guard(&main->lock);
      e = main->first;
      while (e && !MidiOutEventReady(e)) e = e->next;
      // A short message leaves in a single packet, so it can be sent and unlinked in one step; a
      // SysEx takes the longer way below.
      if (e && e->time <= now && !e->chain) {
        *event = MidiEvent{e->code, {e->bytes[0], e->bytes[1], e->bytes[2]}};
        // Read before the unlink, which clears the event's links.
        if (e->next) followingTime = e->next->time;
        UnlinkLocked(main, e);
        sentShort = e;
      }
    }
    if (sentShort) {
      *spent = sentShort;
      if (followingTime != kNoDelay) *delay = std::min(*delay, DelayUntil(followingTime, now));
    } else if (e && e->time > now) {
      *delay = std::min(*delay, e->time - now);
    } else if (e) {
      const LONG more = BuildOutputPacket(e, event);
      MidiOutEvent* following;
      if (more) {
        // A SysEx with more to send becomes the port's current event, and main-queue events wait
        // behind it, since a short message must not split it. It stays queued, so its writer can
        // still extend it.
        port->current = e;
        // The event itself is still queued and due, so the first entry is due as well and the
        // delay comes to 0.
        following = QueueFirst(main);
      } else {
        following = QueueNext(main, e);
        UnlinkEvent(main, e, false);
        *spent = e;
      }
      if (port->current && event->code == kMidiNoEvent) {
        *delay = std::min<LONGLONG>(*delay, 1);
      } else if (following) {
        *delay = std::min(*delay, DelayUntil(following->time, now));
      }
    }
  } else {
    // Goes on with the SysEx begun earlier, whatever else has become due in the main queue.
    MidiOutEvent* e = port->current;
    const LONG more = BuildOutputPacket(e, event);
    LONGLONG d;
    if (more) {
      if (event->code == kMidiNoEvent) {
        // The SysEx is open and its bytes have run out, so the batch ends here until the writer
        // sends more.
        d = 1;
      } else if (e->code & kMidiSysexOpenBit) {
        d = SysexHasPacket(e) ? 0 : 1;
      } else {
        d = 0;
      }
    } else {
      // As above, the successor is read before the unlink cuts the link.
      MidiOutEvent* following = QueueNext(&port->mainQueue, e);
      UnlinkEvent(&port->mainQueue, e, false);
      port->current = nullptr;
      *spent = e;
      d = following ? DelayUntil(following->time, now) : kNoDelay;
    }
    *delay = std::min(*delay, d);
  }
  port->nextDue = *delay == kNoDelay ? kNoDelay : now + *delay;
}


// Draws up to max packets under one hold of the port's lock. *ended tells the pump that the port
// has nothing more right now; it is false when only max or the pacing window stopped a batch that
// could go on.
LONG MidiPortEngine::NextOutputPackets(ULONG portIndex, LONGLONG now, MidiEvent* events, ULONG max,
                                       MidiPacingRecord* pacing, ULONG* count, LONGLONG* delay, bool* ended) {
  *count = 0;
  *delay = kNoDelay;
  *ended = true;
  if (max == 0) return 0;
  MidiOutPort* port = Port(portIndex);
  if (!port) {
    events[0] = MidiEvent{kMidiNoEvent, {0, 0, 0}};
    return kMidiBadArgument;
  }
  MidiOutEvent* spent[kPumpBatch];
  ULONG spentCount = 0;
  {
    MidiLockGuard portLock(&port->lock);
    for (ULONG taken = 0; taken < max && (!pacing || pacing->outstanding < kMidiPacingWindow);) {
      MidiEvent packet;
      MidiOutEvent* done;
      NextPacketLocked(port, now, &packet, delay, &done);
      if (done) {
        // The collecting array is full: the events go back to the pool now, so max may exceed
        // kPumpBatch.
        if (spentCount == kPumpBatch) {
          port->nodePool->ReturnEvents(spent, spentCount);
          spentCount = 0;
        }
        spent[spentCount++] = done;
      }
      ++taken;
      // An empty packet uses up a turn but is neither stored nor counted.
      if (packet.code < kMidiNoEvent) {
        events[(*count)++] = packet;
        // Pacing counts MIDI bytes, not packets, so a one-byte message costs less than a note.
        if (pacing) pacing->outstanding += static_cast<LONG>(MidiEventLength(packet.code));
      }
      *ended = packet.code == kMidiNoEvent || *delay != 0;
      if (*ended) break;
    }
    if (spentCount) port->nodePool->ReturnEvents(spent, spentCount);
  }
  return 0;
}

LONG MidiPortEngine::NextOutputPacket(ULONG portIndex, LONGLONG now, MidiEvent* event, LONGLONG* delay) {
  ULONG count;
  bool ended;
  *event = MidiEvent{kMidiNoEvent, {0, 0, 0}};
  return NextOutputPackets(portIndex, now, event, 1, nullptr, &count, delay, &ended);
}

// ---------------------------------------------------------------------------
// The pump and the input walk

void MidiPortEngine::MidiOutputPump() {
  if (!core_) return;
  // The idle mark is cleared for the whole run, and every way out from here sets it again.
  core_->SetMidiPumpIdle(FALSE);
  MidiBulkPipes* pipes = core_->MidiPipes();
  if (!core_->IsMidiTimerRunning() || !pipes) {
    core_->SetMidiPumpIdle(TRUE);
    return;
  }
  // kLookAhead is 20000 units of 100 ns, or 2 ms: an event stamped 1 ms from now already counts as
  // due.
  const LONGLONG now = MidiNow100ns() + kLookAhead;
  const ULONG inFlight = pipes->MidiOutTransfersInFlight();
  // With 6 transfers in flight, 2 more may be filled; with 8 or more the budget is 0 rather than a
  // wrapped number.
  const ULONG budget = inFlight >= kMaxTransfersInFlight ? 0 : kMaxTransfersInFlight - inFlight;

  MidiConfiguration config;
  // Works on a copy, so that the configuration lock is not held while packets are built.
  GetConfiguration(&config);

  ULONG sent = 0;
  LONG passResult = 0;
  // Starts behind the port served last, so that a busy port cannot keep the transfers to itself.
  // With 3 ports and port 1 served last, the order is 2, 0, 1.
  const ULONG first = lastServed_ + 1;
  for (ULONG visit = 0; visit < portCount_ && passResult == 0; ++visit) {
    const ULONG port = (first + visit) % portCount_;
    MidiPacingRecord* pacing = nullptr;
    if (port < config.outputPortCount && config.outputPacingRates && config.outputPacingRates[port] != 0) {
      pacing = core_->MidiPacing(port);
    }
    if (pacing && (pacing->outstanding > 0 || pacing->outstandingFraction >= 1)) {
      // Lets the port's byte count run down by one tick's worth. With 5 outstanding and 3 per ms
      // it drops to 2; when the fraction falls below zero it borrows one more byte, leaving 1.
      pacing->outstanding -= pacing->bytesPerMs;
      pacing->outstandingFraction -= pacing->fraction;
      if (pacing->outstandingFraction < 0) {
        pacing->outstandingFraction += kMidiPacingUnit;
        pacing->outstanding -= 1;
      }
      if (pacing->outstanding < 0) {
        // Stops at zero, so an idle port does not save up credit for a later burst.
        pacing->outstanding = 0;
        pacing->outstandingFraction = 0;
      }
    }
    // Tested after the pacing step, so ports that get no transfer this time still have their
    // counts run down.
    if (sent >= budget) continue;
    lastServed_ = port;
    // Packets in batches, each taken under one hold of the port's locks: as
    // many as the transfers still allowed this tick take (the packet that
    // fills the last one included) and the port's pacing lets out.
    while (!pacing || pacing->outstanding < kMidiPacingWindow) {
      if (port >= config.outputPortCount) {
        passResult = kMidiBadArgument;
        break;
      }
      // With no active client left the pass ends, and the transport is stopped below once the
      // pipes are flushed.
      if (!listener_ || !listener_->HasActiveClients()) {
        passResult = -1;
        break;
      }
      MidiEvent packets[kPumpBatch];
      const ULONG room = pipes->MidiOutPacketRoom(budget - sent);
      ULONG count;
      LONGLONG delay;
      bool ended;
      NextOutputPackets(port, now, packets, room == 0 ? 1 : std::min(room, kPumpBatch), pacing, &count, &delay,
                        &ended);
      for (ULONG i = 0; i < count; ++i) {
        // Only an append that answers 1 counts against the budget, as the budget is in transfers
        // and one transfer takes many packets.
        if (pipes->AppendMidiEvent(packets[i], port) == 1) ++sent;
      }
      if (ended || sent >= budget) break;
    }
  }
  // Packets in a transfer that is not yet full are sent now instead of waiting for the next tick.
  pipes->FlushMidiOut();
  if (passResult == -1) core_->MidiStartStop(FALSE, FALSE);
  core_->SetMidiPumpIdle(TRUE);
}

void MidiPortEngine::MidiInputPacketCallback(const UCHAR* bytes, ULONG length) {
  if (!core_ || !bytes) return;
  MidiBulkPipes* pipes = core_->MidiPipes();
  const MidiPacketLayout layout = pipes ? pipes->MidiLayout() : MidiPacketLayout::Standard;
  const LONGLONG time = MidiNow100ns() - kLookAhead;
  ULONG identifier;
  {
    MidiLockGuard guard(&configLock_);
    // Read once, so every packet of this transfer is reported under the same configuration.
    identifier = config_.identifier;
  }
  // Only whole packets are taken; a tail shorter than a packet is ignored.
  const ULONG packets = length / kMidiPacketSize;
  // The state is read again for each packet, so a stop during the walk leaves the rest of the
  // transfer unread.
  for (ULONG i = 0; i < packets && core_->MidiState() == kMidiStateRunning; ++i) {
    MidiEvent event;
    ULONG cable;
    MidiDecodePacket(layout, bytes + i * kMidiPacketSize, &event, &cable);
    // A missing listener counts as a failure, and any negative answer stops MIDI and ends the
    // walk.
    const LONG r = listener_ ? listener_->OnInputPacket(identifier, time, cable, event) : -1;
    if (r < 0) {
      core_->MidiStartStop(FALSE, FALSE);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Removal paths

void MidiPortEngine::FlushSysexEvents() {
  for (ULONG i = 0; i < portCount_; ++i) {
    MidiOutPort* port = ports_[i];
    MidiLockGuard portLock(&port->lock);
    MidiOutEvent* e = QueueFirst(&port->mainQueue);
    while (e) {
      // Fetched first, because the event may be freed below.
      MidiOutEvent* next = QueueNext(&port->mainQueue, e);
      if (e->chain) {
        // Otherwise the port would go on sending from an event that no longer exists.
        if (port->current == e) port->current = nullptr;
        // A writer must not keep the flushed event as its unfinished one.
        MidiWriterState* state = GetWriterState(e->owner);
        if (state && state->pending == e) state->pending = nullptr;
        // Destroying the event also gives its client buffers back. Short messages stay queued.
        UnlinkEvent(&port->mainQueue, e, true);
      }
      e = next;
    }
  }
}

void MidiPortEngine::RemoveClientEvents(PVOID owner) {
  for (ULONG i = portCount_; i-- > 0;) {
    MidiOutPort* port = ports_[i];
    MidiLockGuard portLock(&port->lock);
    MidiOutEvent* e = QueueFirst(&port->mainQueue);
    while (e) {
      MidiOutEvent* next = QueueNext(&port->mainQueue, e);
      // Takes the owner's SysEx events and unfinished short messages. Complete short messages
      // carry their own bytes, need no client buffer and are still sent.
      if (e->owner == owner && (e->chain || !MidiOutEventReady(e))) {
        UnlinkEvent(&port->mainQueue, e, false);
        if (port->current == e) port->current = nullptr;
        // Returning the event releases its remaining client buffers, which is why a closing MIDI
        // In pin calls this before it drops its frames.
        port->nodePool->ReturnEvent(e);
      }
      e = next;
    }
  }
}
