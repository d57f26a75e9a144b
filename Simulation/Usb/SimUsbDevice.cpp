#include "SimUsbDevice.h"

#include <algorithm>

namespace SimUsb {

namespace {

constexpr uint32_t kRates[] = {44100};

void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put24(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 3; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Patch16(std::vector<uint8_t>& v, size_t at, size_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

std::vector<uint8_t> Utf16String(const std::u16string& text) {
  std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
  for (char16_t c : text) Put16(d, c);
  return d;
}

// One alternate setting of an audio streaming interface: the general and
// format-type descriptors in the layout asked for.
void StreamingFormat(std::vector<uint8_t>& c, const DeviceOptions& o, uint8_t terminal, uint8_t channels) {
  const uint8_t subframe = 4;
  const uint8_t bits = 32;
  if (o.audioClass2Formats) {
    c.insert(c.end(), {16, 0x24, 0x01, terminal, 0x00, 0x01});
    Put32(c, 0x00000001);  // PCM
    c.push_back(channels);
    Put32(c, 0);  // channel configuration
    c.push_back(0);
    c.insert(c.end(), {6, 0x24, 0x02, 0x01, subframe, bits});
  } else {
    c.insert(c.end(), {7, 0x24, 0x01, terminal, 0x01});
    Put16(c, 0x0001);  // PCM
    c.insert(c.end(), {static_cast<uint8_t>(8 + 3 * std::size(kRates)), 0x24, 0x02, 0x01, channels, subframe,
                       bits, static_cast<uint8_t>(std::size(kRates))});
    for (uint32_t r : kRates) Put24(c, r);
  }
}

void AudioEndpoint(std::vector<uint8_t>& c, const DeviceOptions& o, uint8_t address, uint8_t attributes,
                   uint16_t maxPacket, uint8_t interval) {
  c.insert(c.end(), {7, 0x05, address, attributes});
  Put16(c, maxPacket);
  c.push_back(interval);
  if ((attributes & 0x30) == 0x10) return;  // a feedback endpoint has no class descriptor
  if (o.audioClass2Formats) {
    c.insert(c.end(), {8, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  } else {
    c.insert(c.end(), {7, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00});
  }
}

// wMaxPacketSize of an isochronous data endpoint carrying `channels` 4-byte
// samples at the highest rate, one frame more than the nominal packet.
uint16_t DataPacketSize(const DeviceOptions& o, uint8_t channels) {
  uint32_t rate = *std::max_element(std::begin(kRates), std::end(kRates));
  uint32_t perSecond = o.highSpeed ? 8000 : 1000;
  uint32_t frames = (rate + perSecond - 1) / perSecond + 1;
  uint32_t bytes = frames * channels * 4;
  return static_cast<uint16_t>(std::min<uint32_t>(bytes, o.highSpeed ? 1024 : 1023));
}

}  // namespace

std::array<uint8_t, 8> SetupPacket::Bytes() const {
  return {bmRequestType,
          bRequest,
          static_cast<uint8_t>(wValue),
          static_cast<uint8_t>(wValue >> 8),
          static_cast<uint8_t>(wIndex),
          static_cast<uint8_t>(wIndex >> 8),
          static_cast<uint8_t>(wLength),
          static_cast<uint8_t>(wLength >> 8)};
}

SetupPacket SetupPacket::FromBytes(const uint8_t* b) {
  SetupPacket s;
  s.bmRequestType = b[0];
  s.bRequest = b[1];
  s.wValue = static_cast<uint16_t>(b[2] | b[3] << 8);
  s.wIndex = static_cast<uint16_t>(b[4] | b[5] << 8);
  s.wLength = static_cast<uint16_t>(b[6] | b[7] << 8);
  return s;
}

std::vector<uint8_t> Kr4400Device::BuildConfigurationDescriptor(const DeviceOptions& o) {
  const bool reduced = o.reducedFullSpeed && !o.highSpeed;
  const uint8_t outChannels = reduced ? 2 : 4;
  const uint8_t inChannels = reduced ? 2 : 6;
  const uint8_t streamingProtocol = o.audioClass2Formats ? 0x20 : 0x00;
  std::vector<uint8_t> c;
  c.reserve(512);  // as in DeviceDescriptor
  c.insert(c.end(), {9, 0x02, 0, 0, 4, 1, 0, 0x80, 250});
  // Interface association: audio control and the two streaming interfaces.
  c.insert(c.end(), {8, 0x0B, 0, 3, 0x01, 0x00, 0x20, 0});

  // Interface 0: audio control.
  c.insert(c.end(), {9, 0x04, 0, 0, 0, 0x01, 0x01, 0x20, 0});
  size_t header = c.size();
  c.insert(c.end(), {9, 0x24, 0x01, 0x00, 0x02, 0x0A, 0, 0, 0x00});
  c.insert(c.end(), {8, 0x24, 0x0A, kClockSourceId, 0x03, 0x07, 0x00, 0});
  c.insert(c.end(), {8, 0x24, 0x0B, kClockSelectorId, 1, kClockSourceId, 0x03, 0});
  // Playback: USB streaming input terminal to a line output.
  c.insert(c.end(), {17, 0x24, 0x02, kOutputStreamingTerminal, 0x01, 0x01, 0, kClockSelectorId, outChannels});
  Put32(c, 0);
  c.insert(c.end(), {0, 0x00, 0x00, 0});
  c.insert(c.end(), {12, 0x24, 0x03, 0x02, 0x03, 0x06, 0, kOutputStreamingTerminal, kClockSelectorId, 0x00, 0x00, 0});
  // Capture: a line input to the USB streaming output terminal.
  c.insert(c.end(), {17, 0x24, 0x02, 0x03, 0x03, 0x06, 0, kClockSelectorId, inChannels});
  Put32(c, 0);
  c.insert(c.end(), {0, 0x00, 0x00, 0});
  c.insert(c.end(), {12, 0x24, 0x03, kInputStreamingTerminal, 0x01, 0x01, 0, 0x03, kClockSelectorId, 0x00, 0x00, 0});
  Patch16(c, header + 6, c.size() - header);

  const uint8_t dataInterval = 1;
  const uint16_t feedbackSize = o.highSpeed ? 4 : 3;
  const uint8_t feedbackInterval = o.highSpeed ? 4 : 1;

  // Interface 1: playback streaming, alternate 1 with the asynchronous data
  // OUT endpoint and its feedback IN endpoint.
  c.insert(c.end(), {9, 0x04, 1, 0, 0, 0x01, 0x02, streamingProtocol, 0});
  c.insert(c.end(), {9, 0x04, 1, 1, 2, 0x01, 0x02, streamingProtocol, 0});
  StreamingFormat(c, o, kOutputStreamingTerminal, outChannels);
  AudioEndpoint(c, o, kAudioOutEndpoint, 0x05, DataPacketSize(o, outChannels), dataInterval);
  AudioEndpoint(c, o, kFeedbackEndpoint, 0x11, feedbackSize, feedbackInterval);

  // Interface 2: capture streaming, alternate 1 with the asynchronous data
  // IN endpoint.
  c.insert(c.end(), {9, 0x04, 2, 0, 0, 0x01, 0x02, streamingProtocol, 0});
  c.insert(c.end(), {9, 0x04, 2, 1, 1, 0x01, 0x02, streamingProtocol, 0});
  StreamingFormat(c, o, kInputStreamingTerminal, inChannels);
  AudioEndpoint(c, o, kAudioInEndpoint, 0x05, DataPacketSize(o, inChannels), dataInterval);

  // Interface 3: MIDI streaming with one embedded and one external jack per
  // direction and a bulk endpoint each way.
  const uint16_t bulkSize = o.highSpeed ? 512 : 64;
  c.insert(c.end(), {9, 0x04, 3, 0, 2, 0x01, 0x03, 0x00, 0});
  size_t ms = c.size();
  c.insert(c.end(), {7, 0x24, 0x01, 0x00, 0x01, 0, 0});
  c.insert(c.end(), {6, 0x24, 0x02, 0x01, 0x01, 0});
  c.insert(c.end(), {6, 0x24, 0x02, 0x02, 0x02, 0});
  c.insert(c.end(), {9, 0x24, 0x03, 0x01, 0x03, 1, 0x02, 1, 0});
  c.insert(c.end(), {9, 0x24, 0x03, 0x02, 0x04, 1, 0x01, 1, 0});
  c.insert(c.end(), {7, 0x05, kMidiOutEndpoint, 0x02});
  Put16(c, bulkSize);
  c.push_back(0);
  c.insert(c.end(), {5, 0x25, 0x01, 1, 0x01});
  c.insert(c.end(), {7, 0x05, kMidiInEndpoint, 0x02});
  Put16(c, bulkSize);
  c.push_back(0);
  c.insert(c.end(), {5, 0x25, 0x01, 1, 0x03});
  Patch16(c, ms + 5, c.size() - ms);

  Patch16(c, 2, c.size());
  return c;
}

std::vector<InterfaceInfo> ParseInterfaces(const std::vector<uint8_t>& c) {
  std::vector<InterfaceInfo> out;
  size_t total = c.size() >= 4 ? std::min<size_t>(c.size(), c[2] | c[3] << 8) : 0;
  size_t at = 0;
  while (at + 2 <= total && c[at] >= 2 && at + c[at] <= total) {
    const uint8_t* d = &c[at];
    if (d[1] == 0x04 && d[0] >= 9) {
      out.push_back({d[2], d[3], d[5], d[6], d[7], {}});
    } else if (d[1] == 0x05 && d[0] >= 7 && !out.empty()) {
      EndpointInfo e;
      e.address = d[2];
      e.attributes = d[3];
      e.maxPacketSize = static_cast<uint16_t>(d[4] | d[5] << 8);
      e.interval = d[6];
      e.interfaceNumber = out.back().number;
      e.alternateSetting = out.back().alternateSetting;
      out.back().endpoints.push_back(e);
    }
    at += d[0];
  }
  return out;
}

Kr4400Device::Kr4400Device(DeviceOptions options)
    : options_(options), configuration_(BuildConfigurationDescriptor(options)) {
  interfaces_ = ParseInterfaces(configuration_);
  const bool reduced = options.reducedFullSpeed && !options.highSpeed;
  streaming_.Configure(options.highSpeed, reduced ? 2 : 4, reduced ? 2 : 6, kAudioOutEndpoint, kAudioInEndpoint,
                       kFeedbackEndpoint);
}

std::vector<uint8_t> Kr4400Device::DeviceDescriptor() const {
  // Room for the whole descriptor first: gcc 12's Release build otherwise
  // warns about the growth of a small vector (a false positive).
  std::vector<uint8_t> d;
  d.reserve(18);
  d.insert(d.end(), {18, 0x01});
  Put16(d, 0x0200);
  d.insert(d.end(), {0xEF, 0x02, 0x01, 64});
  Put16(d, options_.vendorId);
  Put16(d, options_.productId);
  Put16(d, options_.bcdDevice);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

std::vector<uint8_t> Kr4400Device::ConfigurationDescriptor() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

void Kr4400Device::SetConfigurationDescriptor(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(bytes);
  interfaces_ = ParseInterfaces(configuration_);
}

std::vector<InterfaceInfo> Kr4400Device::Interfaces() const {
  std::lock_guard lock(mutex_);
  return interfaces_;
}

std::vector<uint8_t> Kr4400Device::StringDescriptor(uint8_t index) const {
  switch (index) {
    case 0:
      return {4, 0x03, 0x09, 0x04};
    case 1:
      return Utf16String(u"Corvix");
    case 2:
      return Utf16String(u"Corvix DJ KR4400");
    case 3:
      return Utf16String(options_.serial);
    default:
      return {};
  }
}

ControlReply Kr4400Device::GetDescriptor(const SetupPacket& s) const {
  uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
  uint8_t index = static_cast<uint8_t>(s.wValue);
  std::vector<uint8_t> d;
  switch (type) {
    case 0x01:
      d = DeviceDescriptor();
      break;
    case 0x02:
      if (index != 0) return ControlReply::Stall();
      d = configuration_;
      break;
    case 0x03:
      if (index != 0 && s.wIndex != 0x0409) return ControlReply::Stall();
      d = StringDescriptor(index);
      if (d.empty()) return ControlReply::Stall();
      break;
    default:
      return ControlReply::Stall();
  }
  if (d.size() > s.wLength) d.resize(s.wLength);
  return ControlReply::Ack(std::move(d));
}

bool Kr4400Device::HasAlternate(uint8_t number, uint8_t alternate) const {
  return std::any_of(interfaces_.begin(), interfaces_.end(),
                     [&](const InterfaceInfo& i) { return i.number == number && i.alternateSetting == alternate; });
}

ControlReply Kr4400Device::Standard(const SetupPacket& s, const std::vector<uint8_t>&) {
  switch (s.bRequest) {
    case 0x06:  // GET_DESCRIPTOR
      if (!s.DeviceToHost()) return ControlReply::Stall();
      return GetDescriptor(s);
    case 0x09:  // SET_CONFIGURATION
      if (s.wValue > 1) return ControlReply::Stall();
      configurationValue_ = static_cast<uint8_t>(s.wValue);
      alternates_.clear();
      halted_.clear();
      return ControlReply::Ack();
    case 0x08:  // GET_CONFIGURATION
      return ControlReply::Ack({configurationValue_});
    case 0x0B:  // SET_INTERFACE
      if (configurationValue_ == 0 || !HasAlternate(static_cast<uint8_t>(s.wIndex), static_cast<uint8_t>(s.wValue)))
        return ControlReply::Stall();
      alternates_[static_cast<uint8_t>(s.wIndex)] = static_cast<uint8_t>(s.wValue);
      for (const InterfaceInfo& i : interfaces_) {
        if (i.number != s.wIndex) continue;
        for (const EndpointInfo& e : i.endpoints) {
          halted_.erase(e.address);
          streaming_.EndpointReset(e.address);
        }
      }
      return ControlReply::Ack();
    case 0x0A:  // GET_INTERFACE
      if (configurationValue_ == 0) return ControlReply::Stall();
      return ControlReply::Ack({alternates_[static_cast<uint8_t>(s.wIndex)]});
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
      if (s.Recipient() == 2 && s.wValue == 0) {
        uint8_t address = static_cast<uint8_t>(s.wIndex);
        bool known = false;
        for (const InterfaceInfo& i : interfaces_) {
          for (const EndpointInfo& e : i.endpoints) known |= e.address == address;
        }
        if (!known && (address & 0x7F) != 0) return ControlReply::Stall();
        halted_[address] = s.bRequest == 0x03;
        return ControlReply::Ack();
      }
      return s.Recipient() == 0 && s.wValue == 1 ? ControlReply::Ack() : ControlReply::Stall();
    case 0x00:  // GET_STATUS
      return ControlReply::Ack({0, 0});
    default:
      return ControlReply::Stall();
  }
}

ControlReply Kr4400Device::Class(const SetupPacket& s, const std::vector<uint8_t>& out) {
  // Audio-class controls of the audio control interface's entities.
  if (s.Recipient() != 1 || (s.wIndex & 0xFF) != 0) return ControlReply::Stall();
  uint8_t entity = static_cast<uint8_t>(s.wIndex >> 8);
  uint8_t selector = static_cast<uint8_t>(s.wValue >> 8);
  bool get = s.DeviceToHost();
  if (entity == kClockSourceId && selector == 0x01) {
    if (s.bRequest == 0x01) {
      if (get) {
        std::vector<uint8_t> d;
        Put32(d, sampleRate_);
        d.resize(std::min<size_t>(d.size(), s.wLength));
        return ControlReply::Ack(d);
      }
      if (out.size() != 4) return ControlReply::Stall();
      uint32_t rate = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
      if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates)) return ControlReply::Stall();
      sampleRate_ = rate;
      streaming_.SetRate(rate);
      return ControlReply::Ack();
    }
    if (s.bRequest == 0x02 && get) {  // RANGE: one sub-range per rate
      std::vector<uint8_t> d;
      Put16(d, static_cast<uint16_t>(std::size(kRates)));
      for (uint32_t r : kRates) {
        Put32(d, r);
        Put32(d, r);
        Put32(d, 0);
      }
      d.resize(std::min<size_t>(d.size(), s.wLength));
      return ControlReply::Ack(d);
    }
    return ControlReply::Stall();
  }
  if (entity == kClockSourceId && selector == 0x02 && s.bRequest == 0x01 && get) {
    return ControlReply::Ack({static_cast<uint8_t>(clockValid_ ? 1 : 0)});
  }
  if (entity == kClockSelectorId && selector == 0x01 && s.bRequest == 0x01) {
    if (get) return ControlReply::Ack({selector_});
    // One input pin; 0 is taken as that pin too.
    if (out.size() != 1 || out[0] > 1 || (strictSelector_ && out[0] == 0)) return ControlReply::Stall();
    selector_ = 1;
    return ControlReply::Ack();
  }
  return ControlReply::Stall();
}

ControlReply Kr4400Device::Control(const SetupPacket& s, const std::vector<uint8_t>& out) {
  std::unique_lock lock(mutex_);
  ControlReply reply;
  bool decided = false;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->match || !it->match(s)) continue;
    reply.outcome = it->outcome;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    decided = true;
    break;
  }
  if (!decided && s.Type() != 0 && responder_) {
    Responder responder = responder_;
    lock.unlock();
    std::optional<ControlReply> r = responder(s, out);
    lock.lock();
    if (r) {
      reply = std::move(*r);
      decided = true;
    }
  }
  if (!decided) {
    if (s.Type() == 0) {
      reply = Standard(s, out);
    } else if (s.Type() == 1) {
      reply = Class(s, out);
    } else {
      reply = ControlReply::Stall();
    }
  }
  if (reply.data.size() > s.wLength) reply.data.resize(s.wLength);
  SetupLogEntry entry;
  entry.time = Sim::Clock::Instance().Now();
  entry.setup = s.Bytes();
  entry.data = s.DeviceToHost() ? reply.data : out;
  entry.outcome = reply.outcome;
  log_.push_back(std::move(entry));
  return reply;
}

std::optional<EndpointInfo> Kr4400Device::FindEndpoint(uint8_t address) const {
  std::lock_guard lock(mutex_);
  if (configurationValue_ == 0) return std::nullopt;
  for (const InterfaceInfo& i : interfaces_) {
    auto alt = alternates_.find(i.number);
    uint8_t current = alt == alternates_.end() ? 0 : alt->second;
    if (i.alternateSetting != current) continue;
    for (const EndpointInfo& e : i.endpoints) {
      if (e.address == address) return e;
    }
  }
  return std::nullopt;
}

bool Kr4400Device::EndpointHalted(uint8_t address) const {
  std::lock_guard lock(mutex_);
  auto it = halted_.find(address);
  return it != halted_.end() && it->second;
}

void Kr4400Device::ResetEndpoint(uint8_t address) {
  std::lock_guard lock(mutex_);
  halted_.erase(address);
}

void Kr4400Device::HaltEndpoint(uint8_t address) {
  std::lock_guard lock(mutex_);
  halted_[address] = true;
}

uint8_t Kr4400Device::Configuration() const {
  std::lock_guard lock(mutex_);
  return configurationValue_;
}

uint8_t Kr4400Device::AlternateSetting(uint8_t number) const {
  std::lock_guard lock(mutex_);
  auto it = alternates_.find(number);
  return it == alternates_.end() ? 0 : it->second;
}

uint32_t Kr4400Device::SampleRate() const {
  std::lock_guard lock(mutex_);
  return sampleRate_;
}

bool Kr4400Device::ClockValid() const {
  std::lock_guard lock(mutex_);
  return clockValid_;
}

void Kr4400Device::SetStrictClockSelector(bool strict) {
  std::lock_guard lock(mutex_);
  strictSelector_ = strict;
}

void Kr4400Device::IsoFrame(uint64_t frame, std::vector<IsoPacketRequest>& packets) {
  streaming_.RunFrame(frame, packets);
}

void Kr4400Device::SetClockValid(bool valid) {
  std::lock_guard lock(mutex_);
  clockValid_ = valid;
}

uint8_t Kr4400Device::ClockSelector() const {
  std::lock_guard lock(mutex_);
  return selector_;
}

std::vector<SetupLogEntry> Kr4400Device::SetupLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void Kr4400Device::ClearSetupLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void Kr4400Device::AddFault(FaultRule rule) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(rule));
}

void Kr4400Device::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void Kr4400Device::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<uint8_t> Kr4400Device::TakeMidiOut() {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  out.swap(midiOut_);
  return out;
}

void Kr4400Device::QueueMidiIn(std::vector<uint8_t> bytes) {
  std::function<void()> notice;
  {
    std::lock_guard lock(mutex_);
    midiIn_.push_back(std::move(bytes));
    notice = inNotice_;
  }
  if (notice) notice();
}

size_t Kr4400Device::PendingMidiIn() const {
  std::lock_guard lock(mutex_);
  return midiIn_.size();
}

void Kr4400Device::SetMidiOutSink(MidiOutSink* sink) {
  std::lock_guard lock(mutex_);
  midiSink_ = sink;
}

bool Kr4400Device::BulkOutReady(uint8_t address, size_t length) {
  std::lock_guard lock(mutex_);
  return address != kMidiOutEndpoint || midiSink_ == nullptr || midiSink_->Ready(length);
}

void Kr4400Device::BulkOut(uint8_t address, const uint8_t* data, size_t length) {
  std::lock_guard lock(mutex_);
  if (address != kMidiOutEndpoint) return;
  if (midiSink_ != nullptr) {
    midiSink_->Receive(data, length);
  } else {
    midiOut_.insert(midiOut_.end(), data, data + length);
  }
}

std::optional<std::vector<uint8_t>> Kr4400Device::BulkIn(uint8_t address, size_t maxLength) {
  std::lock_guard lock(mutex_);
  if (address != kMidiInEndpoint || midiIn_.empty()) return std::nullopt;
  std::vector<uint8_t> d = std::move(midiIn_.front());
  midiIn_.pop_front();
  if (d.size() > maxLength) d.resize(maxLength);
  return d;
}

void Kr4400Device::SetInDataNotice(std::function<void()> notice) {
  std::lock_guard lock(mutex_);
  inNotice_ = std::move(notice);
}

}  // namespace SimUsb
