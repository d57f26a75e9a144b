#include "SimStreaming.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace SimUsb {

namespace {

constexpr IsoStatus kPacketFailed = static_cast<IsoStatus>(0xC0000005L);  // device not responding
constexpr uint64_t kMaxGapFrames = 16;

// A deterministic value in [-1, 1] for a microframe.
double Noise(uint64_t microframe) {
  uint64_t x = microframe * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return static_cast<double>(x >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

}  // namespace

void StreamingSide::Configure(bool highSpeed, uint32_t outChannels, uint32_t inChannels, uint8_t outEndpoint,
                              uint8_t inEndpoint, uint8_t feedbackEndpoint) {
  std::lock_guard lock(mutex_);
  highSpeed_ = highSpeed;
  outChannels_ = outChannels;
  inChannels_ = inChannels;
  outEndpoint_ = outEndpoint;
  inEndpoint_ = inEndpoint;
  feedbackEndpoint_ = feedbackEndpoint;
  ResetLoop();
}

void StreamingSide::SetRate(uint32_t rate) {
  std::lock_guard lock(mutex_);
  rate_ = rate;
  ResetLoop();  // the converters' figures follow the rate
}

uint32_t StreamingSide::Rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

void StreamingSide::SetClockProfile(const ClockProfile& profile) {
  std::lock_guard lock(mutex_);
  profile_ = profile;
}

double StreamingSide::DriftPpm(Sim::Nanos t, uint64_t microframe) const {
  double ppm = profile_.ppm;
  if (profile_.wanderPpm != 0 && profile_.wanderPeriodS > 0) {
    ppm += profile_.wanderPpm * std::sin(2 * M_PI * static_cast<double>(t) / (profile_.wanderPeriodS * 1e9));
  }
  if (profile_.stepPpm != 0 && t >= profile_.stepAt) ppm += profile_.stepPpm;
  if (profile_.jitterPpm != 0) ppm += profile_.jitterPpm * Noise(microframe);
  return ppm;
}

double StreamingSide::TrueRate() const {
  std::lock_guard lock(mutex_);
  Sim::Nanos t = Sim::Clock::Instance().Now();
  ClockProfile p = profile_;
  p.jitterPpm = 0;
  double ppm = p.ppm;
  if (p.wanderPpm != 0 && p.wanderPeriodS > 0) {
    ppm += p.wanderPpm * std::sin(2 * M_PI * static_cast<double>(t) / (p.wanderPeriodS * 1e9));
  }
  if (p.stepPpm != 0 && t >= p.stepAt) ppm += p.stepPpm;
  return rate_ * (1 + ppm / 1e6);
}

void StreamingSide::SetFeedbackFault(FeedbackFault fault, int count) {
  std::lock_guard lock(mutex_);
  feedbackFault_ = fault;
  feedbackFaultCount_ = count;
}

void StreamingSide::SetFullSpeedFeedback16(bool on) {
  std::lock_guard lock(mutex_);
  feedback16_ = on;
}

void StreamingSide::FailPackets(uint8_t endpoint, int count, IsoStatus status) {
  std::lock_guard lock(mutex_);
  failures_.push_back({endpoint, count, status});
}

void StreamingSide::SetLoopback(bool on, uint32_t delayFrames) {
  std::lock_guard lock(mutex_);
  loopback_ = on;
  // The line holds the delay: what is played now comes back that many
  // frames later. An IN packet takes its frames before the frame's playing
  // refills the line, so the delay is at least one packet's frames.
  const uint32_t packet = rate_ / (highSpeed_ ? 8000 : 1000) + 2;
  loopbackDelay_ = delayFrames > packet ? delayFrames : packet;
  ResetLoop();
}

void StreamingSide::ConverterLatency(uint32_t rate, uint32_t* inFrames, uint32_t* outFrames) {
  // The converters' figures per rate (the same table the driver reports from).
  struct Row {
    uint32_t rate, in, out;
  };
  static constexpr Row kRows[] = {{44100, 110, 110}};
  uint32_t in = 0, out = 0;
  for (const Row& r : kRows) {
    if (r.rate == rate) in = r.in, out = r.out;
  }
  if (inFrames) *inFrames = in;
  if (outFrames) *outFrames = out;
}

void StreamingSide::SetConverterLatency(int32_t inFrames, int32_t outFrames) {
  std::lock_guard lock(mutex_);
  converterIn_ = inFrames;
  converterOut_ = outFrames;
  ResetLoop();
}

uint32_t StreamingSide::InConverterDelay() const {
  uint32_t in = 0;
  ConverterLatency(rate_, &in, nullptr);
  return converterIn_ >= 0 ? uint32_t(converterIn_) : in;
}

uint32_t StreamingSide::OutConverterDelay() const {
  uint32_t out = 0;
  ConverterLatency(rate_, nullptr, &out);
  if (converterOut_ >= 0) out = uint32_t(converterOut_);
  // The figure runs from the bus to the jack: the FIFO's fill is part of it.
  return out > Nominal() ? out - Nominal() : 0;
}

void StreamingSide::ResetLoop() {
  loopbackLine_.assign(size_t(loopbackDelay_) * outChannels_, 0);
  outConverter_.assign(size_t(OutConverterDelay()) * outChannels_, 0);
  inConverter_.assign(size_t(InConverterDelay()) * outChannels_, 0);
}

void StreamingSide::LoopPlayed(const uint32_t* samples, uint32_t frames) {
  if (!loopback_ || outChannels_ == 0) return;
  const size_t converter = size_t(OutConverterDelay()) * outChannels_;
  const size_t line = size_t(loopbackDelay_) * outChannels_;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < outChannels_; ++c) outConverter_.push_back(samples ? samples[size_t(f) * outChannels_ + c] : 0);
    while (outConverter_.size() > converter) {
      loopbackLine_.push_back(outConverter_.front());
      outConverter_.pop_front();
    }
  }
  // What no IN packet took came back while nobody listened.
  while (loopbackLine_.size() > line) loopbackLine_.pop_front();
}

void StreamingSide::LoopCapture(uint32_t* looped) {
  const size_t converter = size_t(InConverterDelay()) * outChannels_;
  for (uint32_t c = 0; c < outChannels_; ++c) {
    uint32_t v = 0;
    if (!loopbackLine_.empty()) {
      v = loopbackLine_.front();
      loopbackLine_.pop_front();
    }
    inConverter_.push_back(v);
  }
  for (uint32_t c = 0; c < outChannels_; ++c) {
    uint32_t v = 0;
    if (inConverter_.size() > converter) {
      v = inConverter_.front();
      inConverter_.pop_front();
    }
    if (looped && c < 64) looped[c] = v;
  }
}

LoopStats StreamingSide::Loop() const {
  std::lock_guard lock(mutex_);
  LoopStats s;
  s.on = loopback_;
  s.lineDelay = loopbackDelay_;
  const size_t ch = outChannels_ ? outChannels_ : 1;
  s.lineFrames = uint32_t(loopbackLine_.size() / ch);
  s.outConverterDelay = OutConverterDelay();
  s.outConverterFrames = uint32_t(outConverter_.size() / ch);
  s.inConverterDelay = InConverterDelay();
  s.inConverterFrames = uint32_t(inConverter_.size() / ch);
  return s;
}

void StreamingSide::SetNominalFill(uint32_t frames) {
  std::lock_guard lock(mutex_);
  nominalFill_ = frames;
  ResetLoop();
}

void StreamingSide::SetOutWindow(size_t frames) {
  std::lock_guard lock(mutex_);
  window_ = frames;
}

void StreamingSide::EndpointReset(uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  if (endpoint == inEndpoint_) inCounter_ = 0;
  if (endpoint == outEndpoint_) {
    fifoCount_ = 0;
    out_.playing = false;
    startArmed_ = false;
  }
  // A stream that stops and starts again finds its loop empty.
  if (endpoint == inEndpoint_ || endpoint == outEndpoint_) ResetLoop();
}

OutStats StreamingSide::Out() const {
  std::lock_guard lock(mutex_);
  OutStats s = out_;
  s.nominalFill = Nominal();
  return s;
}

InStats StreamingSide::In() const {
  std::lock_guard lock(mutex_);
  return in_;
}

void StreamingSide::ResetFillRange() {
  std::lock_guard lock(mutex_);
  out_.fillMin = INT64_MAX;
  out_.fillMax = INT64_MIN;
}

std::vector<uint32_t> StreamingSide::ConsumedOut() const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> out;
  out.reserve(consumedCount_);
  const size_t size = consumed_.size();
  for (size_t k = 0; k < consumedCount_; ++k) out.push_back(consumed_[(consumedNext_ + size - consumedCount_ + k) % size]);
  return out;
}

void StreamingSide::EnsureFifo() {
  size_t capacity = static_cast<size_t>(Nominal()) * 4 * outChannels_;
  if (fifo_.size() != capacity) {
    fifo_.assign(capacity, 0);
    fifoHead_ = fifoCount_ = 0;
  }
  size_t window = window_ * outChannels_;
  if (consumed_.size() != window) {
    consumed_.assign(window, 0);
    consumedNext_ = consumedCount_ = 0;
  }
}

bool StreamingSide::TakeFailure(uint8_t endpoint, IsoStatus* status) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->endpoint != endpoint) continue;
    *status = it->status;
    if (it->count > 0 && --it->count == 0) failures_.erase(it);
    return true;
  }
  return false;
}

void StreamingSide::StepClock(uint64_t frame, uint32_t produced[8]) {
  for (uint32_t u = 0; u < 8; ++u) {
    uint64_t microframe = frame * 8 + u;
    Sim::Nanos t = static_cast<Sim::Nanos>(microframe) * Sim::kMicroframe;
    position_ += rate_ * (1 + DriftPpm(t, microframe) / 1e6) / 8000.0;
    uint64_t whole = static_cast<uint64_t>(position_);
    produced[u] = static_cast<uint32_t>(whole - wholeFrames_);
    wholeFrames_ = whole;
  }
}

void StreamingSide::InPacket(IsoPacketRequest& p, uint32_t frames) {
  p.actual = 0;
  p.status = 0;
  // The line holds exactly its delay as the packet is made: what played
  // while no packet took it is gone, what has not played yet is silence.
  if (loopback_) {
    const size_t line = size_t(loopbackDelay_) * outChannels_;
    while (loopbackLine_.size() > line) loopbackLine_.pop_front();
    while (loopbackLine_.size() < line) loopbackLine_.push_front(0);
  }
  IsoStatus failure;
  if (TakeFailure(p.endpoint, &failure)) {
    p.status = failure;
    // The device's clock and its loop ran on.
    for (uint32_t f = 0; f < frames && loopback_; ++f) LoopCapture(nullptr);
    inCounter_ += frames;
    return;
  }
  const uint32_t frameBytes = inChannels_ * 4;
  uint32_t room = std::min<uint32_t>(p.length, p.maxPacketSize);
  uint32_t fit = frameBytes == 0 ? 0 : room / frameBytes;
  uint32_t n = std::min(frames, fit);
  auto* out = reinterpret_cast<uint32_t*>(p.data);
  for (uint32_t f = 0; f < frames; ++f) {
    uint32_t looped[64] = {};
    if (loopback_) LoopCapture(looped);
    // Frames that did not fit are lost to the host, as on the wire.
    if (f >= n) continue;
    for (uint32_t c = 0; c < inChannels_; ++c) {
      uint32_t v = Encode(c, inCounter_ + f);
      if (loopback_ && c < outChannels_) v = c < 64 ? looped[c] : 0;
      std::memcpy(out + f * inChannels_ + c, &v, 4);
    }
    monitor_.Tap(out + f * inChannels_, inChannels_);
  }
  inCounter_ += frames;
  p.actual = n * frameBytes;
  ++in_.packets;
  in_.frames += n;
}

void StreamingSide::OutPacket(IsoPacketRequest& p) {
  p.status = 0;
  IsoStatus failure;
  if (TakeFailure(p.endpoint, &failure)) {
    p.status = failure;
    return;
  }
  ++out_.packets;
  const uint32_t frameBytes = outChannels_ * 4;
  uint32_t length = p.length;
  if (length > p.maxPacketSize) {
    ++out_.oversized;
    length = p.maxPacketSize;
  }
  if (frameBytes == 0 || length % frameBytes != 0) {
    ++out_.misaligned;
    length -= frameBytes == 0 ? length : length % frameBytes;
  }
  uint32_t frames = frameBytes == 0 ? 0 : length / frameBytes;
  out_.framesReceived += frames;
  EnsureFifo();
  const size_t capacity = fifo_.size();
  const size_t samples = static_cast<size_t>(frames) * outChannels_;
  if (fifoCount_ + samples > capacity) {
    ++out_.overruns;
    return;
  }
  const uint8_t* in = p.data;
  for (size_t s = 0; s < samples; ++s) {
    uint32_t v;
    std::memcpy(&v, in + 4 * s, 4);
    fifo_[(fifoHead_ + fifoCount_ + s) % capacity] = v;
  }
  fifoCount_ += samples;
  if (samples && !out_.playing && !startArmed_) {
    // Playback begins the nominal fill after this packet's first frame.
    startArmed_ = true;
    playAt_ = deviceTime_ + Nominal();
  }
}

void StreamingSide::FeedbackPacket(IsoPacketRequest& p, Sim::Nanos t, uint64_t microframe) {
  p.actual = 0;
  p.status = 0;
  IsoStatus failure;
  if (TakeFailure(p.endpoint, &failure)) {
    p.status = failure;
    return;
  }
  FeedbackFault fault = feedbackFault_;
  if (fault != FeedbackFault::None && feedbackFaultCount_ > 0 && --feedbackFaultCount_ == 0) {
    feedbackFault_ = FeedbackFault::None;
  }
  if (fault == FeedbackFault::Silent) {
    p.status = kPacketFailed;
    return;
  }
  ++in_.feedbackPackets;
  if (fault == FeedbackFault::ZeroLength) return;
  double rate = rate_ * (1 + DriftPpm(t, microframe) / 1e6);
  if (fault == FeedbackFault::OutOfRange) rate *= 2;
  uint32_t value;
  uint32_t bytes;
  if (highSpeed_) {
    value = static_cast<uint32_t>(std::llround(rate / 8000.0 * 65536.0));
    bytes = 4;
  } else if (feedback16_) {
    value = static_cast<uint32_t>(std::llround(rate / 1000.0 * 65536.0));
    bytes = 4;
  } else {
    value = static_cast<uint32_t>(std::llround(rate / 1000.0 * 16384.0)) & 0xFFFFFF;
    bytes = 3;
  }
  bytes = std::min<uint32_t>(bytes, std::min<uint32_t>(p.length, p.maxPacketSize));
  for (uint32_t i = 0; i < bytes; ++i) p.data[i] = static_cast<uint8_t>(value >> (8 * i));
  p.actual = bytes;
}

void StreamingSide::Consume(uint32_t frames) {
  if (outChannels_ == 0) return;
  EnsureFifo();
  uint32_t lead = 0;  // silence before playback begins inside this microframe
  if (!out_.playing) {
    if (!startArmed_ || playAt_ >= deviceTime_ + frames) {
      // Silence plays while the FIFO fills; it comes back as silence.
      LoopPlayed(nullptr, frames);
      deviceTime_ += frames;
      return;
    }
    lead = playAt_ > deviceTime_ ? uint32_t(playAt_ - deviceTime_) : 0;
    LoopPlayed(nullptr, lead);
    out_.playing = true;
    startArmed_ = false;
  }
  const uint32_t want = frames - lead;
  const size_t have = fifoCount_ / outChannels_;
  uint32_t take = want;
  if (have < want) {
    ++out_.underruns;
    take = static_cast<uint32_t>(have);
  }
  const size_t capacity = fifo_.size();
  const size_t window = consumed_.size();
  uint32_t frame[64];
  for (uint32_t f = 0; f < take; ++f) {
    for (uint32_t c = 0; c < outChannels_; ++c) {
      uint32_t v = fifo_[fifoHead_];
      fifoHead_ = (fifoHead_ + 1) % capacity;
      if (window > 0) {
        consumed_[consumedNext_] = v;
        consumedNext_ = (consumedNext_ + 1) % window;
        if (consumedCount_ < window) ++consumedCount_;
      }
      if (c < 64) frame[c] = v;
    }
    if (outChannels_ <= 64) LoopPlayed(frame, 1);
  }
  fifoCount_ -= static_cast<size_t>(take) * outChannels_;
  // Silence played in place of the missing frames comes back as silence.
  LoopPlayed(nullptr, want - take);
  out_.framesConsumed += take;
  deviceTime_ += frames;
  if (take < want) {
    out_.playing = false;
    return;
  }
  int64_t fill = static_cast<int64_t>(fifoCount_ / outChannels_);
  out_.fillMin = std::min(out_.fillMin, fill);
  out_.fillMax = std::max(out_.fillMax, fill);
}

void StreamingSide::RunFrame(uint64_t frame, std::vector<IsoPacketRequest>& packets) {
  std::lock_guard lock(mutex_);
  if (!clockStarted_ || frame < nextFrame_) {
    clockStarted_ = true;
    nextFrame_ = frame;
  }
  if (frame - nextFrame_ > kMaxGapFrames) {
    // A long pause of the bus: the clock ran on, nothing was played.
    nextFrame_ = frame;
    out_.playing = false;
    startArmed_ = false;
  }
  uint32_t produced[8];
  while (nextFrame_ < frame) {
    StepClock(nextFrame_++, produced);
    for (uint32_t u = 0; u < 8; ++u) Consume(produced[u]);
  }
  StepClock(nextFrame_++, produced);
  size_t next = 0;
  for (uint32_t u = 0; u < 8; ++u) {
    for (; next < packets.size() && packets[next].microframe <= u; ++next) {
      IsoPacketRequest& p = packets[next];
      uint64_t microframe = frame * 8 + p.microframe;
      if (p.endpoint == feedbackEndpoint_) {
        FeedbackPacket(p, static_cast<Sim::Nanos>(microframe) * Sim::kMicroframe, microframe);
      } else if (p.endpoint == inEndpoint_) {
        uint32_t frames = 0;
        for (uint32_t k = p.microframe; k < p.microframe + p.span && k < 8; ++k) frames += produced[k];
        InPacket(p, frames);
      } else if (p.endpoint == outEndpoint_) {
        OutPacket(p);
      } else {
        p.status = kPacketFailed;
      }
    }
    Consume(produced[u]);
  }
}

}  // namespace SimUsb
