#include "StreamEngine.h"

#include <cstring>

namespace {
ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }
ULONG RowBits(ULONG first, ULONG count) {
  if (count == 0) return 0;
  ULONG bits = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
  return first >= 32 ? 0 : bits << first;
}
bool GroupsValid(const ChannelGroupList& list) {
  if (list.count > kMaxRingBlocks || (list.count && !list.groups)) return false;
  for (ULONG g = 0; g < list.count; ++g) {
    const ChannelGroup& group = list.groups[g];
    if (!IsValidSampleFormat(group.format) || group.channelCount > 32 || group.reservedCount > group.channelCount) {
      return false;
    }
  }
  return true;
}
}  // namespace

void StreamSnapshot::Assign(const StreamConfiguration& c) {
  record = c;
  ULONG outputs = Min(c.outputGroups.groups ? c.outputGroups.count : 0, kMaxRingBlocks);
  ULONG inputs = Min(c.inputGroups.groups ? c.inputGroups.count : 0, kMaxRingBlocks);
  ULONG rateCount = Min(c.rates ? c.rateCount : 0, kMaxRingBlocks);
  if (outputs) std::memmove(outputGroups, c.outputGroups.groups, sizeof(ChannelGroup) * outputs);
  if (inputs) std::memmove(inputGroups, c.inputGroups.groups, sizeof(ChannelGroup) * inputs);
  for (ULONG i = 0; i < rateCount; ++i) {
    rates[i] = c.rates[i];
    captureOffsets[i] = c.captureOffsets ? c.captureOffsets[i] : 0;
    perRateValues[i] = c.perRateValues ? c.perRateValues[i] : 0;
  }
  record.outputGroups = {outputs, outputGroups};
  record.inputGroups = {inputs, inputGroups};
  record.rateCount = rateCount;
  record.rates = rates;
  record.captureOffsets = captureOffsets;
  record.perRateValues = perRateValues;
}

StreamEngine::StreamEngine() : mixAllocator_(NonPagedPool, kTagEngineRing) {
  KeInitializeSpinLock(&configLock_);
  KeInitializeSpinLock(&periodLock_);
  KeInitializeSpinLock(&clientMeterLock_);
  KeInitializeSpinLock(&outputMeterLock_);
  KeInitializeSpinLock(&packetLock_);
  KeInitializeSpinLock(&runLock_);
  config_.generation = 0xFFFFFFFF;  // no configuration yet
  renderRing_.Construct(&renderAllocator_, PAGE_SIZE);
  mixRing_.Construct(&mixAllocator_, 1);
}

StreamEngine::~StreamEngine() { Shutdown(); }

ULONG StreamEngine::ExposedOutputs() const {
  ULONG n = 0;
  for (ULONG g = 0; g < config_.outputGroups.count; ++g) n += outputGroups_[g].channelCount - outputGroups_[g].reservedCount;
  return n;
}

// Input groups taken in order while the running sum of their channels stays
// within the physical input count: those the device feeds.
ULONG StreamEngine::MonitorGroupCount(ULONG* channels) const {
  ULONG sum = 0, groups = 0, exposed = 0;
  for (ULONG g = 0; g < config_.inputGroups.count; ++g) {
    if (sum + inputGroups_[g].channelCount > config_.physicalInputChannelCount) break;
    sum += inputGroups_[g].channelCount;
    exposed += inputGroups_[g].channelCount - inputGroups_[g].reservedCount;
    ++groups;
  }
  if (channels) *channels = exposed;
  return groups;
}

ULONG StreamEngine::RingChannelOfColumn(ULONG column) const {
  ULONG ringChannel = 0;
  for (ULONG g = 0; g < config_.outputGroups.count; ++g) {
    ULONG exposed = outputGroups_[g].channelCount - outputGroups_[g].reservedCount;
    if (column < exposed) return ringChannel + column;
    column -= exposed;
    ringChannel += outputGroups_[g].channelCount;
  }
  return ringChannel;
}

LONG StreamEngine::CopyConfiguration(const StreamConfiguration& c) {
  for (WritePlan& plan : writePlans_) plan.used = false;
  config_ = c;
  std::memcpy(outputGroups_, c.outputGroups.groups ? c.outputGroups.groups : outputGroups_,
              sizeof(ChannelGroup) * c.outputGroups.count);
  std::memcpy(inputGroups_, c.inputGroups.groups ? c.inputGroups.groups : inputGroups_,
              sizeof(ChannelGroup) * c.inputGroups.count);
  for (ULONG i = 0; i < c.rateCount; ++i) {
    rates_[i] = c.rates[i];
    captureOffsets_[i] = c.captureOffsets ? c.captureOffsets[i] : 0;
    perRateValues_[i] = c.perRateValues ? c.perRateValues[i] : 0;
  }
  config_.outputGroups.groups = outputGroups_;
  config_.inputGroups.groups = inputGroups_;
  config_.rates = rates_;
  config_.captureOffsets = captureOffsets_;
  config_.perRateValues = perRateValues_;
  return kStreamOk;
}

LONG StreamEngine::ApplyConfiguration(const StreamConfiguration& c, ULONG extraBufferingMs) {
  if (core_ && core_->IsReconfigurationBlocked()) return kStreamRefused;
  // The record is checked before anything changes.
  if (c.outputGroups.count > kMaxRingBlocks) return kStreamBadArgument;
  if (!GroupsValid(c.outputGroups) || !GroupsValid(c.inputGroups)) return kStreamBadArgument;
  if (c.rateCount > kMaxRingBlocks || (c.rateCount && !c.rates)) return kStreamBadArgument;
  if (c.clientCaptureChannelCount > 32) return kStreamBadArgument;
  {
    // Rows: client render channels plus the monitorable input channels.
    ULONG sum = 0, rows = c.clientRenderChannelCount;
    for (ULONG g = 0; g < c.inputGroups.count; ++g) {
      if (sum + c.inputGroups.groups[g].channelCount > c.physicalInputChannelCount) break;
      sum += c.inputGroups.groups[g].channelCount;
      rows += c.inputGroups.groups[g].channelCount - c.inputGroups.groups[g].reservedCount;
    }
    if (c.clientRenderChannelCount > 32 || rows > 32) return kStreamNoMemory;
  }

  ULONG guard = core_ ? core_->GetGuardFrames() : 400;
  LONG result = kStreamOk;
  ULONG oldRate = currentRate_;
  // What the listener and the core hear, with its own tables: ours change
  // with the next configuration.
  StreamSnapshot applied;
  {
    ScopedLock lock(&configLock_);
    // Client writes and the monitor path read the matrix under this lock.
    matrix_.Release();
    CopyConfiguration(c);
    if (selectedRate_ >= config_.rateCount) selectedRate_ = config_.rateCount ? config_.rateCount - 1 : 0;

    // Ring sizing.
    LONGLONG lastRate = config_.rateCount ? rates_[config_.rateCount - 1] : 0;
    LONGLONG capacity = 3 * LONGLONG(config_.bufferSize) + lastRate * LONGLONG(LONG(extraBufferingMs)) / 1000;
    if (config_.clientRenderChannelCount == 0) {
      renderRing_.Reset();
      mixRing_.Reset();
    } else if (capacity > 0x7FFFFFFF || capacity < 0) {
      renderRing_.Reset();
      mixRing_.Reset();
      result = kStreamRingFailed;
    } else {
      ChannelGroup mixGroup{kFormatInt32LE, config_.clientRenderChannelCount, 0, 0};
      LONG a = mixRing_.SetLayout(ULONG(capacity), 1, &mixGroup, guard);
      LONG b = a == kStreamOk ? renderRing_.SetLayout(ULONG(capacity), config_.outputGroups.count, outputGroups_, guard)
                              : a;
      if (a != kStreamOk || b != kStreamOk) {
        renderRing_.Reset();
        mixRing_.Reset();
        result = kStreamRingFailed;
      }
    }

    // Gain matrix: the client rows on the diagonal, the monitor rows silent.
    ULONG monitorChannels = 0;
    MonitorGroupCount(&monitorChannels);
    ULONG clientRows = config_.clientRenderChannelCount;
    ULONG columns = ExposedOutputs();
    monitorRows_ = monitorChannels;
    if (!matrix_.Allocate(clientRows + monitorChannels, columns)) {
      if (result == kStreamOk) result = kStreamNoMemory;
    } else if (matrix_.Rows() && monitorChannels) {
      matrix_.Fill(clientRows, monitorChannels, 0, columns, 0, 0);
    }
    {
      ScopedLock meterLock(&clientMeterLock_);
      clientMeters_.Resize(config_.clientRenderChannelCount + config_.clientCaptureChannelCount);
      if (clientMeters_.Count() != config_.clientRenderChannelCount + config_.clientCaptureChannelCount &&
          result == kStreamOk) {
        result = kStreamNoMemory;
      }
    }
    {
      ScopedLock meterLock(&outputMeterLock_);
      outputMeters_.Resize(columns);
      if (outputMeters_.Count() != columns && result == kStreamOk) result = kStreamNoMemory;
    }
    if (result == kStreamNoMemory) {
      // Without its matrix or meters the engine cannot serve writes.
      renderRing_.Reset();
      mixRing_.Reset();
      matrix_.Release();
    }
    currentRate_ = config_.rateCount ? rates_[selectedRate_] : 0;
    // Positions and packet placement start anew with the new layout before
    // the lock goes: a packet or a write in between must not use a position
    // or a bounce record of the old one.
    ResetPositionsLocked();
    applied.Assign(config_);
  }
  // The listener hears of the change outside the configuration lock: it
  // takes its own client locks, under which its clients write into the
  // engine (configuration lock inside them).
  if (listener_) listener_->OnConfigurationChanged(applied.record);
  if (core_) core_->OnConfigurationApplied(applied.record);
  if (currentRate_ != oldRate && listener_) listener_->OnRateChanged(applied.record.generation, currentRate_);
  return result;
}

ULONG StreamEngine::SelectRate(ULONG* generation, ULONG rateIndex) {
  if (!generation) return currentRate_;
  bool act;
  ULONG current;
  {
    ScopedLock lock(&configLock_);
    act = *generation == config_.generation && rateIndex < config_.rateCount && rateIndex != selectedRate_;
    if (*generation != config_.generation) *generation = config_.generation;  // not an error
    current = currentRate_;
  }
  if (!act) return current;
  bool wasRunning;
  {
    ScopedLock run(&runLock_);
    wasRunning = running_ != 0;
    running_ = 0;
  }
  if (wasRunning && core_ && !(listener_ && listener_->IsActive())) core_->StopStreaming();
  LONG status = core_ ? core_->SwitchRate(rateIndex) : kStreamOk;
  if (NT_SUCCESS(status)) {
    ScopedLock lock(&configLock_);
    if (rateIndex < config_.rateCount) {
      selectedRate_ = rateIndex;
      currentRate_ = rates_[rateIndex];
    }
  }
  bool requested;
  {
    ScopedLock run(&runLock_);
    requested = runRequested_ != 0;
    if (requested) running_ = 1;
  }
  if (requested && core_) core_->StartStreaming(1);
  if (NT_SUCCESS(status) && listener_) listener_->OnRateChanged(config_.generation, currentRate_);
  return currentRate_;
}

ULONG StreamEngine::GetRate(ULONG* generation, ULONG* rateIndex) {
  ScopedLock lock(&configLock_);
  if (generation) *generation = config_.generation;
  if (rateIndex) *rateIndex = selectedRate_;
  return currentRate_;
}

LONG StreamEngine::RequestRun(ULONG mode) {
  if (mode == 0) {
    bool keep;
    {
      ScopedLock run(&runLock_);
      runRequested_ = 0;
      keep = running_ != 0;
    }
    if (!keep && core_) core_->StopStreaming();
    return kStreamOk;
  }
  if (mode == 1 || mode == 2) {
    {
      ScopedLock run(&runLock_);
      runRequested_ = 1;
    }
    // A further client or one asking to be placed again (mode 2) finds a
    // running stream as it is: the audio interface places it at the next
    // period's capture position.
    if (core_) core_->StartStreaming(mode);
    return kStreamOk;
  }
  return kStreamRefused;
}

LONG StreamEngine::SetRunSwitch(ULONG value) {
  BYTE on = BYTE(value);
  {
    ScopedLock run(&runLock_);
    running_ = on;
  }
  if (!core_) return kStreamOk;
  if (on) core_->SetAudioRunning(true);
  else if (!(listener_ && listener_->IsActive())) core_->SetAudioRunning(false);
  return kStreamOk;
}

void StreamEngine::ResetPositionsLocked() {
  renderRing_.ResetIndices();
  mixRing_.ResetIndices();
  renderRing_.FillSilence(0, renderRing_.Capacity());
  mixRing_.FillSilence(0, mixRing_.Capacity());
  capturePosition_ = 0;
  renderRead_ = 0;
  packetPlaced_ = false;
  ScopedLock packets(&packetLock_);
  producer_ = consumer_ = 0;
  std::memset(bounce_, 0, sizeof bounce_);
}

void StreamEngine::ResetPositions() {
  ScopedLock lock(&configLock_);
  ResetPositionsLocked();
}

void StreamEngine::PrepareStart() {
  ScopedLock period(&periodLock_);
  ScopedLock lock(&configLock_);
  started_ = 0;
  restartPending_ = 1;
  received_ = consumed_ = 0;
  deficit_ = 0;
  monitorWrite_ = -1;
  loopbackRead_ = -1;
}

void StreamEngine::Shutdown() {
  {
    ScopedLock lock(&configLock_);
    listener_ = nullptr;
    currentRate_ = 0;
    core_ = nullptr;
    {
      ScopedLock meterLock(&clientMeterLock_);
      clientMeters_.Resize(0);
    }
    {
      ScopedLock meterLock(&outputMeterLock_);
      outputMeters_.Resize(0);
    }
    matrix_.Release();
  }
  renderRing_.Reset();
  mixRing_.Reset();
}

LONG StreamEngine::WriteRender(ULONG generation, ULONG* position, const BYTE* const* sources, ULONG frames,
                               ULONG format, ULONG channelCount, ULONG firstChannel) {
  ScopedLock lock(&configLock_);
  if (generation != config_.generation) return kStreamStale;
  if (renderRing_.IsEmpty() || mixRing_.IsEmpty()) return kStreamOk;
  const ULONG capacity = renderRing_.Capacity();
  const ULONG clients = config_.clientRenderChannelCount;
  if (!position || *position >= capacity || !sources || !IsValidSampleFormat(format) || firstChannel >= clients) {
    return kStreamBadArgument;
  }
  // The source layout: one interleaved buffer, or one mono buffer per
  // client render channel from the first channel on.
  if (channelCount) {
    if (channelCount > clients - firstChannel || !sources[0]) return kStreamBadArgument;
  } else {
    for (ULONG i = 0; i < clients - firstChannel; ++i) {
      if (!sources[i]) return kStreamBadArgument;
    }
  }
  WritePlan* plan = PlanFor(format, channelCount, firstChannel);
  const ULONG count = plan->count;

  const ULONG pos = *position;
  const ULONG free = renderRing_.FreeSpace(pos);
  renderRing_.SetWriteIndex(pos);
  if (free < config_.bufferSize) {
    *position = ULONG((ULONGLONG(pos) + frames) % capacity);  // late: dropped
    return kStreamLate;
  }
  if (LONGLONG(free) - LONGLONG(frames) < LONGLONG(config_.bufferSize)) return kStreamEarly;

  mixRing_.SetWriteIndex(pos);
  LONG status = mixRing_.WritePlanned(plan->mix, frames, sources, 0);
  if (status != kStreamOk) return status;

  ULONG bits = RowBits(firstChannel, count);
  if (matrix_.Columns() == 0 || (matrix_.SilentRowMask() & bits) == bits) {  // nothing reaches an output
    renderRing_.SetWriteIndex(ULONG((ULONGLONG(pos) + frames) % capacity));
  } else if ((matrix_.IdentityRowMask() & bits) == bits) {
    status = renderRing_.WritePlanned(plan->render, frames, sources, 0);
  } else {
    status = renderRing_.WriteWithGains(frames, plan->groups, plan->groupCount, sources, 0, count,
                                        matrix_.RowPointers() + firstChannel, count, matrix_.Columns());
  }
  if (status != kStreamOk) return status;
  RefreshBounces(pos, frames);
  *position = ULONG((ULONGLONG(pos) + frames) % capacity);
  return kStreamOk;
}

StreamEngine::WritePlan* StreamEngine::PlanFor(ULONG format, ULONG channelCount, ULONG firstChannel) {
  auto fits = [&](const WritePlan& p) {
    return p.used && p.format == format && p.channelCount == channelCount && p.firstChannel == firstChannel &&
           p.mix.layoutEpoch == mixRing_.LayoutEpoch() && p.render.layoutEpoch == renderRing_.LayoutEpoch();
  };
  if (fits(writePlans_[lastPlan_])) {  // clients of one layout in a row
    writePlans_[lastPlan_].lastUse = ++planUse_;
    return &writePlans_[lastPlan_];
  }
  WritePlan* oldest = &writePlans_[0];
  for (WritePlan& p : writePlans_) {
    if (fits(p)) {
      p.lastUse = ++planUse_;
      lastPlan_ = ULONG(&p - writePlans_);
      return &p;
    }
    if (!p.used || (oldest->used && LONG(p.lastUse - oldest->lastUse) < 0)) oldest = &p;
  }
  WritePlan& p = *oldest;
  p.used = true;
  p.format = format;
  p.channelCount = channelCount;
  p.firstChannel = firstChannel;
  p.lastUse = ++planUse_;
  if (channelCount) {
    p.groups[0] = {format, channelCount, 0, 0};
    p.groupCount = 1;
    p.count = channelCount;
  } else {
    p.count = config_.clientRenderChannelCount - firstChannel;
    for (ULONG i = 0; i < p.count; ++i) p.groups[i] = {format, 1, 0, 0};
    p.groupCount = p.count;
  }
  lastPlan_ = ULONG(&p - writePlans_);
  mixRing_.PlanWrite(&p.mix, true, firstChannel, p.groups, p.groupCount, p.count);
  renderRing_.PlanWrite(&p.render, true, RingChannelOfColumn(firstChannel), p.groups, p.groupCount, p.count);
  return &p;
}

LONG StreamEngine::ReadMonitor(LONG* position, BYTE* const* captureBuffers, ULONG frames) {
  ScopedLock lock(&configLock_);
  if (renderRing_.IsEmpty()) return kStreamOk;
  const ULONG capacity = renderRing_.Capacity();
  if (!position || *position < 0 || ULONG(*position) >= capacity || !captureBuffers) return kStreamBadArgument;
  const ULONG pos = ULONG(*position);
  const ULONG free = renderRing_.FreeSpace(pos);
  renderRing_.SetWriteIndex(pos);
  if (free < config_.bufferSize) {
    *position = LONG((ULONGLONG(pos) + frames) % capacity);
    return kStreamLate;
  }
  if (LONGLONG(free) - LONGLONG(frames) < LONGLONG(config_.bufferSize)) return kStreamEarly;
  ULONG monitorChannels = 0;
  ULONG groups = MonitorGroupCount(&monitorChannels);
  ULONG first = config_.clientRenderChannelCount;
  ULONG bits = RowBits(first, monitorRows_);
  if (monitorRows_ == 0 || groups == 0 || matrix_.Rows() < first + monitorRows_ ||
      (matrix_.SilentRowMask() & bits) == bits) {
    renderRing_.SetWriteIndex(ULONG((ULONGLONG(pos) + frames) % capacity));
  } else {
    LONG status = renderRing_.WriteWithGains(frames, inputGroups_, groups, captureBuffers, 0, monitorChannels,
                                             matrix_.RowPointers() + first, monitorRows_, matrix_.Columns());
    if (status != kStreamOk) return status;
    RefreshBounces(pos, frames);
  }
  *position = LONG((ULONGLONG(pos) + frames) % capacity);
  return kStreamOk;
}

void StreamEngine::RefreshBounces(ULONG position, ULONG frames) {
  const ULONG capacity = renderRing_.Capacity();
  if (capacity == 0 || frames == 0) return;
  if (frames > capacity) frames = capacity;
  position %= capacity;
  ScopedLock packets(&packetLock_);
  // Only the pending records are looked at (most writes find none), each
  // against the written frames of its own block.
  const ULONG firstEnd = Min(position + frames, capacity);
  for (ULONG i = consumer_; i != producer_; i = (i + 1) % kBounceRecords) {
    OutputBounceRecord& r = bounce_[i];
    if (!r.transferBuffer || r.block >= renderRing_.BlockCount()) continue;
    BYTE* base = renderRing_.BlockData(r.block);
    ULONG fs = renderRing_.FrameSize(r.block);
    const BYTE* pieces[2][2] = {{base + size_t(position) * fs, base + size_t(firstEnd) * fs},
                                {base, base + size_t(position + frames - firstEnd) * fs}};
    auto overlaps = [&](const BYTE* start, ULONG bytes) {
      if (!start || bytes == 0) return false;
      for (auto& p : pieces) {
        if (p[0] < p[1] && start < p[1] && p[0] < start + bytes) return true;
      }
      return false;
    };
    if (overlaps(r.first, r.firstBytes) || overlaps(r.second, r.secondBytes)) {
      r.done = 1;
      std::memcpy(r.transferBuffer, r.first, r.firstBytes);
      if (r.secondBytes) std::memcpy(r.transferBuffer + r.firstBytes, r.second, r.secondBytes);
    }
  }
}

BYTE* StreamEngine::ProvideOutputPacket(ULONG frameNumber, ULONG frames, ULONG block, BYTE* transferBuffer,
                                        bool forceCopy, ULONG referenceFrame, ULONG referencePosition,
                                        ULONG* recordIndex) {
  if (recordIndex) *recordIndex = kNoRecord;
  ScopedLock lock(&configLock_);
  const ULONG capacity = renderRing_.Capacity();
  if (capacity == 0 || block >= renderRing_.BlockCount() || frames == 0 || frames > renderRing_.Guard() + 1) {
    return nullptr;
  }
  // The packet's ring position follows the frame numbers.
  LONG ahead = LONG(frameNumber - packetFrame_);
  ULONG pos;
  if (!packetPlaced_ || ahead > 0) {
    if (!packetPlaced_ || referenceFrame != lastReference_) {
      // A packet before the reference frame has no ring position.
      if (LONG(frameNumber - referenceFrame) < 0) return nullptr;
      ULONGLONG offset = ULONGLONG(ULONG(frameNumber - referenceFrame)) * frames;
      packetPosition_ = ULONG((ULONGLONG(referencePosition) + offset) % capacity);
      lastReference_ = referenceFrame;
      lastResyncFrame_ = frameNumber;
      lastResyncPosition_ = packetPosition_;
    } else {
      packetPosition_ = ULONG((ULONGLONG(packetPosition_) + packetFrames_) % capacity);
    }
    packetFrame_ = frameNumber;
    packetFrames_ = frames;
    packetPlaced_ = true;
    pos = packetPosition_;
  } else if (ahead == 0) {
    if (frames > packetFrames_) packetFrames_ = frames;
    pos = packetPosition_;
  } else if (frameNumber == lastResyncFrame_) {
    pos = lastResyncPosition_;
  } else {
    return nullptr;
  }

  BYTE* base = renderRing_.BlockData(block);
  ULONG fs = renderRing_.FrameSize(block);
  BYTE* ringAddress = base + size_t(pos) * fs;
  ULONG bytes = frames * fs;
  bool crossesPage = (reinterpret_cast<ULONG_PTR>(ringAddress) & (PAGE_SIZE - 1)) + bytes > PAGE_SIZE;
  if (!crossesPage && !forceCopy) return ringAddress;  // the guard keeps it contiguous across the wrap
  if (!transferBuffer) return nullptr;

  ScopedLock packets(&packetLock_);
  ULONG next = (producer_ + 1) % kBounceRecords;
  if (next == consumer_) return ringAddress;  // table full: sent from the ring unchanged
  ULONG firstFrames = Min(frames, capacity - pos);
  OutputBounceRecord& r = bounce_[producer_];
  r.done = 0;
  r.block = block;
  r.first = ringAddress;
  r.firstBytes = firstFrames * fs;
  r.second = frames > firstFrames ? base : nullptr;
  r.secondBytes = (frames - firstFrames) * fs;
  r.transferBuffer = transferBuffer;
  std::memcpy(transferBuffer, r.first, r.firstBytes);
  if (r.secondBytes) std::memcpy(transferBuffer + r.firstBytes, r.second, r.secondBytes);
  if (recordIndex) *recordIndex = producer_;
  producer_ = next;
  return transferBuffer;
}

void StreamEngine::ReleaseOutputRecord(ULONG index) {
  ScopedLock packets(&packetLock_);
  if (index >= kBounceRecords) return;
  // Only a live record (between consumer and producer) can be retired.
  bool live = false;
  for (ULONG i = consumer_; i != producer_; i = (i + 1) % kBounceRecords) live |= i == index;
  if (!live) return;
  bounce_[index].transferBuffer = nullptr;
  while (consumer_ != producer_ && !bounce_[consumer_].transferBuffer) consumer_ = (consumer_ + 1) % kBounceRecords;
}

ULONG StreamEngine::OutputBounceCount() {
  ScopedLock packets(&packetLock_);
  return (producer_ + kBounceRecords - consumer_) % kBounceRecords;
}

void StreamEngine::MeterRing(MultiChannelRing& ring, ULONG position, ULONG frames, ULONG* peaks, ULONG peakCount) {
  const ULONG capacity = ring.Capacity();
  if (capacity == 0 || frames == 0 || !peaks) return;
  if (frames > capacity) frames = capacity;
  ULONG first = Min(frames, capacity - position);
  ULONG column = 0;
  for (ULONG g = 0; g < ring.GroupCount(); ++g) {
    const ChannelGroup& group = ring.Groups()[g];
    ULONG exposed = group.channelCount - group.reservedCount;
    BYTE* base = ring.BlockData(g);
    ULONG fs = ring.FrameSize(g);
    ULONG c = 0, runFirst, runLength;
    while (FindChannelRun(group, c, &runFirst, &runLength) && runFirst < exposed) {
      c = runFirst + runLength;
      ULONG index = column + runFirst;
      if (index >= peakCount) break;
      ULONG span = Min(Min(runLength, exposed - runFirst), peakCount - index);
      SampleSpan s{group.format, group.channelCount, runFirst, span};
      MeterSpan(first, s, base + size_t(position) * fs, peaks + index);
      if (frames > first) MeterSpan(frames - first, s, base, peaks + index);
    }
    column += exposed;
  }
}

ULONG StreamEngine::RunPeriod(ULONG, BYTE* const* captureBuffers, ULONG framesReceived, ULONG statusBits,
                              ULONG framesConsumed, ULONG positionOffset) {
  ScopedLock period(&periodLock_);
  ULONG remembered = 0;
  ULONG capacity;
  ULONG generation;
  BYTE* buffers[kMaxRingBlocks] = {};
  ULONG inputGroups;
  // The period's own copies: a configuration applied meanwhile resets the
  // position and may change the rate.
  ULONG position = 0;
  ULONG rate;
  {
    ScopedLock lock(&configLock_);
    rate = currentRate_;
    capacity = renderRing_.Capacity();
    generation = config_.generation;
    inputGroups = config_.inputGroups.count;
    if (capacity) {
      remembered = renderRing_.ReadIndex();
      renderRing_.AdvanceRead(framesConsumed, true);
      mixRing_.AdvanceRead(framesConsumed, true);
      consumed_ += framesConsumed;
      received_ += framesReceived;
      ULONG offset = config_.rateCount ? captureOffsets_[selectedRate_] : 0;
      LONGLONG p = LONGLONG(received_) - LONGLONG(consumed_) + remembered + positionOffset + offset;
      p %= LONGLONG(capacity);
      if (p < 0) p += capacity;
      capturePosition_ = ULONG(p);
      position = capturePosition_;
    }
  }

  // Frames to process: the deficit carries what the device received less
  // than it consumed.
  ULONG toProcess;
  if (framesReceived == framesConsumed) {
    toProcess = framesConsumed;
  } else if (framesReceived > framesConsumed) {
    ULONG take = Min(framesReceived - framesConsumed, deficit_);
    toProcess = framesConsumed + take;
    deficit_ -= take;
  } else {
    toProcess = framesReceived;
    deficit_ += framesConsumed - framesReceived;
  }

  if (!started_ && received_ >= ULONG(ULONGLONG(startDelayMs_) * rate / 1000)) {
    started_ = 1;
    if (restartPending_) {
      restartPending_ = 0;
      statusBits |= kStatusRestart;
    }
  }

  ULONG result = 1;
  if (started_) {
    // The device's buffers cover the received frames; a ring position can be
    // handed out for at most guard + 1 frames (contiguous through the guard).
    ULONG frames = framesReceived;
    {
      ScopedLock lock(&configLock_);
      if (capacity && frames > renderRing_.Guard() + 1) frames = renderRing_.Guard() + 1;
      if (captureBuffers) {
        for (ULONG g = 0; g < inputGroups; ++g) buffers[g] = captureBuffers[g];
      }
      ULONG fed = MonitorGroupCount(nullptr);
      if (capacity) {
        if (loopbackRead_ == -1) loopbackRead_ = LONG(remembered);
        // Groups the device does not feed read back what the device was sent.
        for (ULONG g = fed; g < inputGroups; ++g) {
          BYTE* address = nullptr;
          if (renderRing_.BlockAddress(g, ULONG(loopbackRead_), &address, nullptr, nullptr, nullptr) == kStreamOk) {
            buffers[g] = address;
          } else {
            buffers[g] = nullptr;
          }
        }
        loopbackRead_ = LONG((ULONGLONG(loopbackRead_) + framesReceived) % capacity);
      }
      // Meter the captured input into the entries after the client render
      // channels.
      ScopedLock meterLock(&clientMeterLock_);
      ULONG base = config_.clientRenderChannelCount;
      for (ULONG g = 0; g < fed; ++g) {
        const ChannelGroup& group = inputGroups_[g];
        ULONG c = 0, runFirst, runLength;
        while (buffers[g] && FindChannelRun(group, c, &runFirst, &runLength)) {
          c = runFirst + runLength;
          ULONG index = base + runFirst;
          if (index >= clientMeters_.Count()) break;
          ULONG span = Min(runLength, clientMeters_.Count() - index);
          SampleSpan s{group.format, group.channelCount, runFirst, span};
          MeterSpan(frames, s, buffers[g], clientMeters_.Data() + index);
        }
        base += group.channelCount;
      }
    }
    if (capacity && captureBuffers) {
      if (monitorWrite_ == -1) monitorWrite_ = LONG(position);
      ReadMonitor(&monitorWrite_, buffers, frames);
    }
    if (!listener_) {
      result = kNoClientResult;
    } else if (listener_->IsActive()) {
      result = listener_->OnPeriod(generation, captureBuffers ? buffers : nullptr, frames, position, statusBits);
    } else {
      result = rate / 1000;
    }
  }

  ScopedLock lock(&configLock_);
  capacity = renderRing_.Capacity();
  if (capacity) {
    ULONG frames = Min(toProcess, capacity);
    ULONG read = renderRead_ % capacity;
    {
      ScopedLock meterLock(&clientMeterLock_);
      MeterRing(mixRing_, read, frames, clientMeters_.Data(), Min(clientMeters_.Count(), config_.clientRenderChannelCount));
    }
    {
      ScopedLock meterLock(&outputMeterLock_);
      MeterRing(renderRing_, read, frames, outputMeters_.Data(), outputMeters_.Count());
    }
    renderRing_.FillSilence(read, frames);
    mixRing_.FillSilence(read, frames);
    renderRead_ = ULONG((ULONGLONG(read) + frames) % capacity);
    RefreshBounces(renderRead_, frames);
  }
  return result;
}

ULONG StreamEngine::TakeClientMeters(ULONG* peaks, ULONG count) {
  ScopedLock lock(&configLock_);
  ScopedLock meterLock(&clientMeterLock_);
  ULONG n = Min(count, clientMeters_.Count());
  if (peaks && n) std::memcpy(peaks, clientMeters_.Data(), n * sizeof(ULONG));
  if (clientMeters_.Count()) std::memset(clientMeters_.Data(), 0, clientMeters_.Count() * sizeof(ULONG));
  return peaks ? n : 0;
}

ULONG StreamEngine::TakeOutputMeters(ULONG* peaks, ULONG count) {
  ScopedLock lock(&configLock_);
  ScopedLock meterLock(&outputMeterLock_);
  ULONG n = Min(count, outputMeters_.Count());
  if (peaks && n) std::memcpy(peaks, outputMeters_.Data(), n * sizeof(ULONG));
  if (outputMeters_.Count()) std::memset(outputMeters_.Data(), 0, outputMeters_.Count() * sizeof(ULONG));
  return peaks ? n : 0;
}

LONG StreamEngine::SetGainRow(ULONG row, const ULONGLONG* values, ULONG firstColumn, ULONG count) {
  ScopedLock lock(&configLock_);
  return matrix_.SetRow(row, values, firstColumn, count);
}

ULONGLONG StreamEngine::GetGain(ULONG row, ULONG column) {
  ScopedLock lock(&configLock_);
  return matrix_.Get(row, column);
}

void StreamEngine::PlacementState(ULONG* position, ULONG* received, ULONG* capacity) {
  ScopedLock lock(&configLock_);
  *position = capturePosition_;
  *received = received_;
  *capacity = renderRing_.Capacity();
}

ULONG StreamEngine::RenderCapacity() {
  ScopedLock lock(&configLock_);
  return renderRing_.Capacity();
}

ULONG StreamEngine::Generation() {
  ScopedLock lock(&configLock_);
  return config_.generation;
}

void StreamEngine::Configuration(StreamSnapshot* snapshot) {
  ScopedLock lock(&configLock_);
  snapshot->Assign(config_);
}
