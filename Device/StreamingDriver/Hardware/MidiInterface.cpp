/*
 * Connects the port engine with its MIDI clients, which live in two linked lists of heap records,
 * one for outputs and one for inputs. A client gets its configuration identifier when it is
 * linked, becomes active through its first send or an explicit switch, and is unlinked before its
 * memory goes. The engine is kicked when the total of active clients leaves or reaches zero.
 * chainLock_ guards the lists and is taken before configLock_ or a client's refLock; counterLock_
 * guards the active counts and is taken before a client's own lock.
 */
#include "MidiInterface.h"

MidiInterface::MidiInterface(MidiPortEngine* engine, MidiModelLink* model)
    : engine_(engine), config_(MidiEmptyConfiguration()) {
  KeInitializeSpinLock(&chainLock_);
  KeInitializeSpinLock(&counterLock_);
  KeInitializeSpinLock(&configLock_);
  if (engine_) engine_->SetListener(this);
  if (model) model->GetMidiPortCounts(&modelInputPorts_, &modelOutputPorts_);
  if (engine_) {
    MidiConfiguration applied;
    engine_->GetConfiguration(&applied);
    // The engine fills a local record first, so configLock_ covers just the assignment and not a
    // call into the engine.
    MidiLockGuard guard(&configLock_);
    config_ = applied;
  }
}

MidiInterface::~MidiInterface() {
  // A listener registered later by someone else stays in place.
  if (engine_ && engine_->Listener() == this) engine_->SetListener(nullptr);
}

void MidiInterface::GetConfiguration(MidiConfiguration* out) {
  MidiLockGuard guard(&configLock_);
  *out = config_;
}

// A negative port value marks a shared port. With values {-1, 2}, port 0 is shared, port 1 is not,
// and port 2 is out of range and gives false.
bool MidiInterface::IsSharedOutput(ULONG port) const {
  return port < config_.outputPortCount && config_.outputPortValues && config_.outputPortValues[port] < 0;
}

bool MidiInterface::IsSharedInput(ULONG port) const {
  return port < config_.inputPortCount && config_.inputPortValues && config_.inputPortValues[port] < 0;
}

// ---------------------------------------------------------------------------
// Listener operations

void MidiInterface::OnConfigurationChanged(const MidiConfiguration& record) {
  {
    // Stored before the clients are told, so a callback that calls GetConfiguration reads the new
    // record. The lock is dropped by then because GetConfiguration takes it again.
    MidiLockGuard guard(&configLock_);
    config_ = record;
  }
  const ULONG id = record.identifier;
  // The callbacks run under chainLock_, so they must not open or close clients: that would wait
  // forever on the same lock.
  MidiLockGuard chain(&chainLock_);
  for (MidiOutputClient* c = outputs_; c; c = c->next) {
    if (c->active && c->identifier != id && c->callback) c->callback->OnConfigurationChanged(c, id);
  }
  for (MidiInputClient* c = inputs_; c; c = c->next) {
    if (c->active && c->identifier != id && c->callback) c->callback->OnConfigurationChanged(c, id);
  }
}

// Returns -1 when no client is active or the packet belongs to another configuration. Otherwise it
// returns 0, even if no client listens on that cable.
LONG MidiInterface::OnInputPacket(ULONG identifier, LONGLONG time, ULONG cable, const MidiEvent& event) {
  {
    MidiLockGuard counters(&counterLock_);
    if (activeOutputs_ + activeInputs_ == 0) return -1;
  }
  {
    MidiLockGuard guard(&configLock_);
    if (identifier != config_.identifier) return -1;
  }
  MidiLockGuard chain(&chainLock_);
  for (MidiInputClient* c = inputs_; c; c = c->next) {
    // A client with an old identifier, active or not, is told of the change and misses this
    // packet; it can receive the next one once it has stored the new identifier.
    if (c->identifier != identifier) {
      if (c->callback) c->callback->OnConfigurationChanged(c, identifier);
    } else if (c->active && c->port == cable) {
      DeliverPacket(c, time, event);
    }
  }
  return 0;
}

BOOLEAN MidiInterface::HasActiveClients() {
  MidiLockGuard counters(&counterLock_);
  return activeOutputs_ + activeInputs_ != 0;
}

BOOLEAN MidiInterface::HasActiveSharedClients() {
  MidiLockGuard counters(&counterLock_);
  return activeSharedOutputs_ + activeSharedInputs_ != 0;
}

// Counts clients from open to close, whether active or not, so chainLock_ guards these counters
// rather than counterLock_.
BOOLEAN MidiInterface::HasOpenSharedClients() {
  MidiLockGuard chain(&chainLock_);
  return openSharedOutputs_ + openSharedInputs_ != 0;
}

// The caller holds chainLock_. The owner is compared as an address and read only after it is found
// in the list, so a pointer to a closed client is never dereferenced.
MidiOutputClient* MidiInterface::FindOutputLocked(PVOID owner) {
  for (MidiOutputClient* c = outputs_; c; c = c->next) {
    if (c == owner) return c->signature == kMidiClientSignature ? c : nullptr;
  }
  return nullptr;
}

// The result points into the client record and is used after the lock is dropped, so it is good
// only while the client stays open.
MidiWriterState* MidiInterface::GetWriterState(PVOID owner) {
  MidiLockGuard chain(&chainLock_);
  MidiOutputClient* c = FindOutputLocked(owner);
  return c ? &c->writer : nullptr;
}

void MidiInterface::AddClientDataRefs(PVOID owner, ULONG count, const void* buffer) {
  // A single reference needs no node, since ReleaseClientData treats a buffer without one as done
  // at its first release.
  if (count < 2) return;
  MidiLockGuard chain(&chainLock_);
  MidiOutputClient* c = FindOutputLocked(owner);
  if (!c) return;
  MidiLockGuard refs(&c->refLock);
  MidiBufferRef* node = c->spareRefs;
  if (node) {
    c->spareRefs = node->next;
    --c->spareCount;
  } else {
    // Only reached by a send that did not reserve a node.
    node = MidiNew<MidiBufferRef>(kMidiTagGeneral);
    if (!node) return;
  }
  node->buffer = buffer;
  node->count = static_cast<LONG>(count);
  node->next = c->refs;
  c->refs = node;
}

// With a count of 3, the first two releases leave 2 and 1, and the third reaches 0 and reports the
// buffer.
void MidiInterface::ReleaseClientData(PVOID owner, const void* buffer) {
  MidiLockGuard chain(&chainLock_);
  MidiOutputClient* c = FindOutputLocked(owner);
  if (!c || !c->callback) return;
  bool done = true;
  {
    MidiLockGuard refs(&c->refLock);
    for (MidiBufferRef** link = &c->refs; *link; link = &(*link)->next) {
      MidiBufferRef* node = *link;
      if (node->buffer != buffer) continue;
      done = --node->count == 0;
      if (done) {
        *link = node->next;
        // The node returns to the spare list, ready for a later send without a new allocation.
        node->next = c->spareRefs;
        node->buffer = nullptr;
        c->spareRefs = node;
        ++c->spareCount;
      }
      break;
    }
  }
  // refLock is released by now but chainLock_ is still held, so the callback must not call
  // anything here that takes chainLock_.
  if (done) c->callback->OnBufferDone(c, buffer);
}

// ---------------------------------------------------------------------------
// Clients

bool MidiInterface::CountActivation(ULONG* counter, ULONG* sharedCounter, bool shared, bool on) {
  const ULONG before = activeOutputs_ + activeInputs_;
  if (on) {
    ++*counter;
    if (shared) ++*sharedCounter;
  } else {
    // The zero checks keep the unsigned counters from wrapping.
    if (*counter) --*counter;
    if (shared && *sharedCounter) --*sharedCounter;
  }
  const ULONG after = activeOutputs_ + activeInputs_;
  return (before == 0 && after == 1) || (before == 1 && after == 0);
}

namespace {
template <class Record, class Callback>
Record* NewClientRecord(Callback* callback, ULONG port, MidiInterface* owner) {
  auto* c = MidiNew<Record>(kMidiTagGeneral);
  if (!c) return nullptr;
  // Zeroing has to precede the assignments and lock setup below. It leaves the lists empty and the
  // client inactive.
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->port = port;
  c->callback = callback;
  c->owner = owner;
  c->signature = kMidiClientSignature;
  KeInitializeSpinLock(&c->lock);
  return c;
}

// Walking the links instead of the records removes the head like any other entry. A record not in
// the list changes nothing.
template <class Record>
void UnlinkClientRecord(Record** head, Record* record) {
  for (Record** link = head; *link; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      return;
    }
  }
}
}  // namespace

// The identifier is read and the record linked under one hold of chainLock_. A configuration
// change therefore either is already in the identifier or finds the record in its later walk.
template <class Record>
void MidiInterface::LinkClientRecord(Record** head, Record* record, ULONG* openShared, SharedTest shared) {
  MidiLockGuard chain(&chainLock_);
  {
    MidiLockGuard guard(&configLock_);
    record->identifier = config_.identifier;
    if ((this->*shared)(record->port)) ++*openShared;
  }
  record->next = *head;
  *head = record;
}

MidiOutputClient* MidiInterface::OpenOutputClient(MidiOutputClientCallback* callback, ULONG port) {
  auto* c = NewClientRecord<MidiOutputClient>(callback, port, this);
  if (!c) return nullptr;
  // Everything in the record must be ready before linking, as listener calls can reach it from
  // then on.
  KeInitializeSpinLock(&c->refLock);
  LinkClientRecord(&outputs_, c, &openSharedOutputs_, &MidiInterface::IsSharedOutput);
  return c;
}

MidiInputClient* MidiInterface::OpenInputClient(MidiInputClientCallback* callback, ULONG port) {
  auto* c = NewClientRecord<MidiInputClient>(callback, port, this);
  if (!c) return nullptr;
  RingInitialize(&c->ring);
  ParserInitialize(&c->parser, c);
  LinkClientRecord(&inputs_, c, &openSharedInputs_, &MidiInterface::IsSharedInput);
  return c;
}

LONG MidiInterface::SendOutput(MidiOutputClient* client, LONGLONG time, const UCHAR* bytes, ULONG length) {
  if (!client || client->signature != kMidiClientSignature || (length && !bytes)) return kMidiBadArgument;
  client->lastTime = time;
  client->lastBytes = bytes;
  client->lastLength = length;

  // A SysEx of this send may need a buffer reference node; it is set aside
  // now, so a send that cannot have one is refused before anything is queued.
  {
    MidiLockGuard refs(&client->refLock);
    ++client->sendsInProgress;
    // Two sends running at once require two spares. A node taken by AddClientDataRefs lowers
    // spareCount, and the next send refills it here.
    while (client->spareCount < client->sendsInProgress) {
      auto* node = MidiNew<MidiBufferRef>(kMidiTagGeneral);
      if (!node) {
        --client->sendsInProgress;
        return kMidiNoMemory;
      }
      *node = MidiBufferRef{nullptr, 0, client->spareRefs};
      client->spareRefs = node;
      ++client->spareCount;
    }
  }

  bool crossed = false;
  // The first send activates the client. The flag is tested again under the locks so that
  // concurrent first sends count it once.
  if (!client->active) {
    MidiLockGuard counters(&counterLock_);
    MidiLockGuard record(&client->lock);
    if (!client->active) {
      client->active = 1;
      crossed = CountActivation(&activeOutputs_, &activeSharedOutputs_, IsSharedOutput(client->port), true);
    }
  }
  // Called with both locks dropped, so engine code that asks HasActiveClients does not block on
  // counterLock_.
  if (crossed && engine_) engine_->KickTransport();

  const LONG r = engine_ ? engine_->Send(client->identifier, client->port, time, bytes, length, client)
                         : kMidiBadArgument;
  MidiLockGuard refs(&client->refLock);
  --client->sendsInProgress;
  return r;
}

// Returns 1 when the state changed and 0 when it was already as asked; DeactivateOutputClient uses
// these two values the other way round.
LONG MidiInterface::SetInputClientActive(MidiInputClient* client, bool on) {
  if (!client || client->signature != kMidiClientSignature) return kMidiBadArgument;
  bool crossed = false;
  {
    MidiLockGuard counters(&counterLock_);
    MidiLockGuard record(&client->lock);
    if ((client->active != 0) == on) return 0;
    client->active = on ? 1 : 0;
    crossed = CountActivation(&activeInputs_, &activeSharedInputs_, IsSharedInput(client->port), on);
  }
  if (crossed && engine_) engine_->KickTransport();
  return 1;
}

LONG MidiInterface::DeactivateOutputClient(MidiOutputClient* client) {
  if (!client || client->signature != kMidiClientSignature) return kMidiBadArgument;
  bool crossed = false;
  {
    MidiLockGuard counters(&counterLock_);
    MidiLockGuard record(&client->lock);
    if (!client->active) return 1;
    client->active = 0;
    crossed = CountActivation(&activeOutputs_, &activeSharedOutputs_, IsSharedOutput(client->port), false);
  }
  if (crossed && engine_) engine_->KickTransport();
  return 0;
}

bool MidiInterface::IsClientActive(MidiOutputClient* client) {
  MidiLockGuard record(&client->lock);
  return client->active != 0;
}

bool MidiInterface::IsClientActive(MidiInputClient* client) {
  MidiLockGuard record(&client->lock);
  return client->active != 0;
}

void MidiInterface::FreeRefNodes(MidiBufferRef* list) {
  while (list) {
    MidiBufferRef* next = list->next;
    MidiDelete(list, kMidiTagGeneral);
    list = next;
  }
}

void MidiInterface::CloseOutputClient(MidiOutputClient* client) {
  if (!client || client->signature != kMidiClientSignature) return;
  DeactivateOutputClient(client);
  // Comes before unlinking, because ReleaseClientData can find the client only while it is in the
  // list.
  if (engine_) engine_->RemoveClientEvents(client);
  {
    MidiLockGuard chain(&chainLock_);
    UnlinkClientRecord(&outputs_, client);
    MidiLockGuard guard(&configLock_);
    // The port may have become shared or unshared since the open, hence the check against zero.
    if (IsSharedOutput(client->port) && openSharedOutputs_) --openSharedOutputs_;
  }
  // After unlinking, FindOutputLocked no longer returns this client, so the nodes are freed
  // without refLock. Buffers still referenced here get no OnBufferDone.
  FreeRefNodes(client->spareRefs);
  FreeRefNodes(client->refs);
  client->signature = 0;
  client->identifier = kMidiNoConfiguration;
  client->active = 0;
  MidiDelete(client, kMidiTagGeneral);
}

void MidiInterface::CloseInputClient(MidiInputClient* client) {
  if (!client || client->signature != kMidiClientSignature) return;
  SetInputClientActive(client, false);
  {
    // OnInputPacket holds chainLock_ for its whole walk, so once the record is unlinked no walk is
    // still using it and it can be torn down.
    MidiLockGuard chain(&chainLock_);
    UnlinkClientRecord(&inputs_, client);
    MidiLockGuard guard(&configLock_);
    if (IsSharedInput(client->port) && openSharedInputs_) --openSharedInputs_;
  }
  client->callback = nullptr;
  RingClear(&client->ring);
  client->identifier = kMidiNoConfiguration;
  client->signature = 0;
  client->active = 0;
  MidiDelete(client, kMidiTagGeneral);
}
