#include "AudioInterface.h"

#include <cstring>

namespace {
ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }
}  // namespace

AudioInterface::AudioInterface() {
  KeInitializeSpinLock(&listLock_);
  KeInitializeSpinLock(&activityLock_);
  KeInitializeSpinLock(&snapshotLock_);
}

AudioInterface::~AudioInterface() {
  Detach();
  // Records still linked go with the interface.
  while (directs_) RemoveDirectClient(directs_);
  while (streams_) RemoveClientStream(streams_);
}

void AudioInterface::Construct(StreamEngine* engine, AudioInterfaceOwner* owner) {
  engine_ = engine;
  owner_ = owner;
  if (!engine_) return;
  engine_->SetListener(this);
  StreamSnapshot c;
  engine_->Configuration(&c);
  {
    Lock lock(&snapshotLock_);
    snapshot_ = c;
  }
  generation_ = c.record.generation;
  UpdateRate();
}

void AudioInterface::Detach() {
  if (engine_ && engine_->Listener() == this) engine_->SetListener(nullptr);
}

void AudioInterface::UpdateRate() {
  ULONG generation = 0, index = 0;
  ULONG rate = engine_ ? engine_->GetRate(&generation, &index) : 0;
  Lock lock(&snapshotLock_);
  rateIndex_ = index;
  rate_ = rate;
}

// ---- Records ------------------------------------------------------------------

DirectClientRecord* AudioInterface::AddDirectClient(ClientOwner* owner) {
  DirectClientRecord* record = DirectClientRecord::Create(owner);
  if (!record) return nullptr;
  Lock lock(&listLock_);
  record->next = directs_;
  directs_ = record;
  return record;
}

ClientStream* AudioInterface::AddClientStream(ClientOwner* owner) {
  ClientStream* stream = ClientStream::Create(owner);
  if (!stream) return nullptr;
  stream->render = 1;
  InsertClientStream(stream);
  return stream;
}

LONG AudioInterface::InsertClientStream(ClientStream* stream) {
  if (!stream || !stream->IsValid()) return kStreamBadArgument;
  Lock lock(&listLock_);
  for (ClientStream* s = streams_; s; s = s->next) {
    if (s == stream) return kStreamRefused;
  }
  stream->next = streams_;
  streams_ = stream;
  return kStreamOk;
}

bool AudioInterface::Linked(const DirectClientRecord* record) {
  Lock lock(&listLock_);
  for (DirectClientRecord* r = directs_; r; r = r->next) {
    if (r == record) return true;
  }
  return false;
}

bool AudioInterface::Linked(const ClientStream* stream) {
  Lock lock(&listLock_);
  for (ClientStream* s = streams_; s; s = s->next) {
    if (s == stream) return true;
  }
  return false;
}

LONG AudioInterface::RemoveDirectClient(DirectClientRecord* record) {
  if (!record || !Linked(record)) return kStreamBadArgument;
  DeactivateDirectClient(record);
  {
    Lock lock(&listLock_);
    DirectClientRecord** link = &directs_;
    while (*link && *link != record) link = &(*link)->next;
    if (!*link) return kStreamBadArgument;  // removed meanwhile
    *link = record->next;
  }
  DirectClientRecord::Destroy(record);
  return kStreamOk;
}

LONG AudioInterface::RemoveClientStream(ClientStream* stream) {
  if (!stream || !Linked(stream)) return kStreamBadArgument;
  SetStreamActive(stream, false);
  {
    Lock lock(&listLock_);
    ClientStream** link = &streams_;
    while (*link && *link != stream) link = &(*link)->next;
    if (!*link) return kStreamBadArgument;
    *link = stream->next;
  }
  ClientStream::Destroy(stream);
  return kStreamOk;
}

// ---- Configuration and rate ---------------------------------------------------

bool AudioInterface::PlacementPosition(ULONG* position, ULONG* received, ULONG* capacity) {
  if (!position || !received || !capacity || !engine_ || active_.load() <= 0) return false;
  engine_->PlacementState(position, received, capacity);
  return *capacity != 0 && *position < *capacity;
}

ULONG AudioInterface::GetBufferMinimum() {
  Lock lock(&snapshotLock_);
  const StreamConfiguration& c = snapshot_.record;
  return rateIndex_ < c.rateCount ? c.perRateValues[rateIndex_] : 0;
}

ULONG AudioInterface::RateOrSelect(ULONG* generation, ULONG rateIndex) {
  if (!generation || !engine_) return 0;
  if (active_.load() > 0) return engine_->GetRate(generation, nullptr);
  return engine_->SelectRate(generation, rateIndex);
}

void AudioInterface::CopySnapshot(StreamSnapshot* out) {
  if (!out) return;
  Lock lock(&snapshotLock_);
  *out = snapshot_;
}

void AudioInterface::OnConfigurationChanged(const StreamConfiguration& c) {
  {
    Lock lock(&snapshotLock_);
    snapshot_.Assign(c);
  }
  generation_ = c.generation;
  UpdateRate();
  Lock list(&listLock_);
  for (DirectClientRecord* r = directs_; r; r = r->next) {
    bool tell = false;
    {
      Lock record(&r->lock);
      if (r->active && r->generation != c.generation) {
        r->position = -1;
        r->credit = 0;
        tell = true;
      }
    }
    if (tell && r->owner) r->owner->OnClientConfigurationChanged(r, c.generation);
  }
  for (ClientStream* s = streams_; s; s = s->next) {
    bool tell = false;
    {
      Lock record(&s->lock);
      if (s->active && s->generation != c.generation) {
        s->position = -1;
        tell = true;
      }
    }
    if (tell && s->owner) s->owner->OnClientConfigurationChanged(s, c.generation);
  }
}

void AudioInterface::OnRateChanged(ULONG generation, ULONG rate) {
  UpdateRate();
  if (owner_) owner_->OnStreamRateChanged(generation, rate);
}

// ---- Activity -----------------------------------------------------------------

int AudioInterface::CountActivation(bool active) {
  // Under the activity lock; the engine is told in the same order as the
  // count changes.
  LONG count = active ? ++active_ : --active_;
  if (!engine_) return 0;
  if (active) {
    engine_->RequestRun(count == 1 ? 1 : 2);
    return count == 1 ? 1 : 0;
  }
  if (count == 0) {
    engine_->RequestRun(0);
    return -1;
  }
  return 0;
}

void AudioInterface::TellOwner(int change) {
  if (change && owner_) owner_->OnStreamingState(change > 0);
}

void AudioInterface::ActivateDirect(DirectClientRecord* record) {
  ULONG minimum = GetBufferMinimum();
  int change = 0;
  {
    Lock activity(&activityLock_);
    {
      Lock lock(&record->lock);
      if (record->active) return;
      record->position = -1;
      record->credit = -LONG(minimum);
      record->writePending = 0;
      record->active = 1;
    }
    change = CountActivation(true);
  }
  TellOwner(change);
}

LONG AudioInterface::DeactivateDirectClient(DirectClientRecord* record) {
  if (!record || !record->IsValid()) return kStreamBadArgument;
  int change = 0;
  {
    Lock activity(&activityLock_);
    {
      Lock lock(&record->lock);
      if (!record->active) return kStreamOk;
      record->active = 0;
      record->position = -1;
      record->credit = 0;
      record->writePending = 0;
    }
    change = CountActivation(false);
  }
  TellOwner(change);
  return kStreamOk;
}

LONG AudioInterface::SetStreamActive(ClientStream* stream, bool active) {
  if (!stream || !stream->IsValid()) return kStreamBadArgument;
  ULONG minimum = active ? GetBufferMinimum() : 0;
  int change = 0;
  {
    Lock activity(&activityLock_);
    {
      Lock lock(&stream->lock);
      if (bool(stream->active) == active) return kStreamOk;
      if (active) {
        if (stream->frames < minimum || stream->generation == kNoGeneration) return kStreamRefused;
        stream->position = -1;
        stream->active = 1;
      } else {
        stream->active = 0;
        stream->ResetRun();
      }
    }
    change = CountActivation(active);
  }
  TellOwner(change);
  return kStreamOk;
}

// ---- Client streams -----------------------------------------------------------

LONG AudioInterface::ConfigureStream(ClientStream* stream, const StreamConfiguration& configuration, ULONG frames,
                                     ULONG bytesPerSample, ULONG channelCount, ULONG firstChannel) {
  if (!stream || !stream->IsValid()) return kStreamBadArgument;
  // The activity lock keeps the stream inactive while it changes.
  Lock activity(&activityLock_);
  Lock lock(&stream->lock);
  if (stream->active) return kStreamRefused;
  return stream->Configure(configuration, frames, bytesPerSample, channelCount, firstChannel);
}

LONG AudioInterface::SetCaptureBuffer(ClientStream* stream, BYTE* const* buffers, ULONG frames) {
  if (!stream || !stream->IsValid()) return kStreamBadArgument;
  Lock lock(&stream->lock);
  return stream->TakeCaptureBuffer(buffers, frames);
}

LONG AudioInterface::SetClientBuffers(ClientStream* stream, BYTE* const* output, BYTE* const* input, ULONG frames) {
  if (!stream || !stream->IsValid()) return kStreamBadArgument;
  Lock lock(&stream->lock);
  if (!stream->render && output) return kStreamRefused;
  if (stream->render && output) {
    for (ULONG b = 0; b < stream->RenderBufferCount(); ++b) {
      if (!output[b]) return kStreamBadArgument;  // the engine writes every channel from its own buffer
    }
  }
  if (input) {
    LONG status = stream->TakeCaptureBuffer(input, frames);
    if (status != kStreamOk) return status;
  }
  if (stream->render) {
    if (output) {
      for (ULONG b = 0; b < stream->RenderBufferCount(); ++b) stream->renderStore[b] = output[b];
      stream->renderBuffers = stream->renderStore;
      stream->renderState = kRenderReady;
    } else if (input) {
      stream->renderBuffers = nullptr;
      stream->renderState = kRenderIdle;
    }
  }
  return kStreamOk;
}

ULONG AudioInterface::StreamAvailable(ClientStream* stream) {
  if (!stream || !stream->IsValid()) return 0;
  Lock lock(&stream->lock);
  return stream->held;
}

// ---- Direct clients -----------------------------------------------------------

LONG AudioInterface::SetDirectSource(DirectClientRecord* record, BYTE* const* buffers, ULONG frames) {
  if (!record || !record->IsValid() || !buffers) return kStreamBadArgument;
  Lock lock(&record->lock);
  if (record->writePending) return kStreamRefused;
  record->buffers = buffers;
  if (frames) record->frames = frames;
  return kStreamOk;
}

LONG AudioInterface::WriteStepLocked(DirectClientRecord* r) {
  if (r->position == -1 || r->generation != generation_.load()) {
    r->writePending = 1;
    if (engine_) engine_->RequestRun(2);  // resynchronise
    return kStreamStale;
  }
  ULONG position = ULONG(r->position);
  LONG status = engine_ ? engine_->WriteRender(r->generation, &position, r->buffers, r->frames, r->format,
                                               r->interleaved ? r->channelCount : 0, r->firstChannel)
                        : kStreamStale;
  if (status == kStreamStale) {
    r->writePending = 1;
    if (engine_) engine_->RequestRun(2);
    return status;
  }
  if (status == kStreamEarly) {
    // Nothing was written and the position stays: the write waits for the
    // next period (taken as written, its audio was lost and every later
    // write landed a write earlier).
    r->writePending = 1;
    return kStreamStale;
  }
  r->credit += LONG(r->frames);
  r->writePending = 0;
  r->position = LONG(position);
  return status;
}

LONG AudioInterface::SubmitDirect(DirectClientRecord* record) {
  if (!record || !record->IsValid()) return kStreamBadArgument;
  {
    Lock lock(&record->lock);
    if (record->writePending) return kStreamRefused;
    if (!record->buffers || !record->frames) return kStreamBadArgument;
  }
  ActivateDirect(record);
  LONG status;
  {
    Lock lock(&record->lock);
    if (record->writePending) return kStreamRefused;
    if (record->credit >= 1) {
      record->writePending = 1;
      return kStreamStale;
    }
    status = WriteStepLocked(record);
  }
  if (status == kStreamLate && record->owner) record->owner->OnClientStatus(record, kClientStatusLate);
  return status;
}

// ---- The period -----------------------------------------------------------------

void AudioInterface::RenderSlotLocked(ClientStream* s, ULONG generation, ULONG capacity, bool* failed) {
  // One render write per client period, when its capture buffer starts.
  bool filling = s->delivered != kNoBuffer && s->delivered != 0;
  if (filling || s->renderState >= kRenderWritten) return;
  if (s->renderState == kRenderReady && s->renderBuffers && engine_) {
    ULONG position = ULONG(s->position);
    LONG status = engine_->WriteRender(generation, &position, s->renderBuffers, s->frames, s->format,
                                       s->interleaved ? s->channelCount : 0, s->firstChannel);
    s->position = LONG(position);
    *failed = status != kStreamOk;
  } else {
    // No output this period: the slot passes.
    if (capacity) s->position = LONG((ULONGLONG(ULONG(s->position)) + s->frames) % capacity);
    *failed = true;
  }
  s->renderState = kRenderWritten;
}

LONG AudioInterface::Deliver(ClientStream* s, ULONG generation, BYTE* const* capture, ULONG frames) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&s->lock, &handle);
  auto unlocked = [&](auto&& call) {
    KeReleaseInStackQueuedSpinLock(&handle);
    call();
    KeAcquireInStackQueuedSpinLock(&s->lock, &handle);
  };
  LONG result = kStreamOk;
  if (s->generation != generation) {
    result = kStreamRefused;
  } else if (s->ClientChannels() == 0) {
    result = 1;
  } else if (!capture) {
    result = kStreamRefused;
  } else {
    ULONG done = 0;
    // A capture-only stream fills as many buffers as its owner hands over
    // during the period; a render stream one per period, so that each new
    // buffer starts a render slot.
    bool more = true;
    while (more && s->active && s->generation == generation) {
      more = !s->render;
      if (s->Room()) {
        s->Drain();
        if (!s->held) {
          ULONG n = Min(s->Room(), frames - done);
          s->DeliverDirect(capture, done, n);
          done += n;
        }
      }
      if (s->delivered == s->frames && !s->fullNotified) {
        s->fullNotified = 1;
        if (s->owner) unlocked([&] { s->owner->OnClientPeriod(s); });
        if (s->Room() == 0) break;
        continue;
      }
      break;
    }
    if (done < frames && s->active && s->generation == generation) {
      ULONG rest = frames - done;
      if (s->ring.Capacity() && s->ring.FreeSpace(s->ring.WriteIndex()) < rest && s->owner) {
        unlocked([&] { s->owner->OnClientStatus(s, kClientStatusOverflow); });
      }
      if (s->active && s->generation == generation) s->Hold(capture, done, rest);
    }
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  return result;
}

ULONG AudioInterface::OnPeriod(ULONG generation, BYTE* const* capture, ULONG frames, ULONG capturePosition,
                               ULONG statusBits) {
  if (active_.load() <= 0 || generation != generation_.load()) return kNoClientResult;
  ULONG result = rate_.load();
  ULONG capacity = engine_ ? engine_->RenderCapacity() : 0;
  Lock list(&listLock_);

  for (DirectClientRecord* r = directs_; r; r = r->next) {
    enum { kNothing, kTellConfiguration, kWritten } action = kNothing;
    LONG written = kStreamOk;
    {
      Lock lock(&r->lock);
      if (!r->active) continue;
      r->credit -= LONG(frames);
      if (r->generation != generation) {
        r->position = -1;
        r->credit = 0;
        action = kTellConfiguration;
      } else if (statusBits & kStatusRestart) {
        r->restartSeen = 1;
      } else if (r->writePending) {
        if (r->position == -1) {
          // Placed after the restart: a restart seen while unplaced no
          // longer concerns it (dropping this placement later would put the
          // next write over this one).
          r->position = LONG(capturePosition);
          r->restartSeen = 0;
          result = 1;
        }
        if (r->credit < 1) {
          written = WriteStepLocked(r);
          if (!r->writePending) action = kWritten;
        } else {
          result = Min(result, ULONG(r->credit));
        }
      }
    }
    if (!r->owner) continue;
    if (action == kTellConfiguration) {
      r->owner->OnClientConfigurationChanged(r, generation);
    } else if (action == kWritten) {
      if (written == kStreamLate) r->owner->OnClientStatus(r, kClientStatusLate);
      r->owner->OnClientPeriod(r);
    }
  }

  for (ClientStream* s = streams_; s; s = s->next) {
    bool tell = false, serve = false, failed = false;
    {
      Lock lock(&s->lock);
      if (!s->active) continue;
      if (s->generation != generation) {
        s->position = -1;
        tell = true;
      } else if (s->position != -1 || !s->render) {
        serve = true;
      } else {
        s->position = LONG(capturePosition);
      }
    }
    if (tell) {
      if (s->owner) s->owner->OnClientConfigurationChanged(s, generation);
      continue;
    }
    if (!serve) continue;
    if (statusBits && s->owner) s->owner->OnClientStatus(s, statusBits);
    if (s->render) {
      Lock lock(&s->lock);
      if (s->active && s->generation == generation) RenderSlotLocked(s, generation, capacity, &failed);
    }
    if (failed && s->owner) s->owner->OnClientStatus(s, kClientStatusLate);
    Deliver(s, generation, capture, frames);
    Lock lock(&s->lock);
    ULONG room = s->Room();
    ULONG need = room > s->held ? room - s->held : 0;
    result = Min(result, need ? need : 1);
  }
  return result;
}
