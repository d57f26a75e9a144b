// The simulated KR4400 controller, USB side: its descriptors, its answers to
// standard, audio-class and vendor requests, its bulk MIDI endpoints, a log of
// every setup packet it saw, and the faults a test can give it. The host
// controller (SimHostController.h) carries the driver's URBs to it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SimClock.h"
#include "SimStreaming.h"

namespace SimUsb {

constexpr uint16_t kVendorId = 0x2B7A;
// The product id the device reports by default; the driver's product table
// knows the controller by it.
constexpr uint16_t kKr4400ProductId = 0x4400;
constexpr uint16_t kDeviceRelease = 0x0123;

// Entity ids of the audio control interface.
constexpr uint8_t kClockSourceId = 0x29;
constexpr uint8_t kClockSelectorId = 0x28;
constexpr uint8_t kOutputStreamingTerminal = 0x01;
constexpr uint8_t kInputStreamingTerminal = 0x04;

// Endpoint addresses.
constexpr uint8_t kAudioOutEndpoint = 0x01;
constexpr uint8_t kFeedbackEndpoint = 0x81;
constexpr uint8_t kAudioInEndpoint = 0x82;
constexpr uint8_t kMidiOutEndpoint = 0x03;
constexpr uint8_t kMidiInEndpoint = 0x84;

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  std::array<uint8_t, 8> Bytes() const;
  static SetupPacket FromBytes(const uint8_t* bytes);
  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
  uint8_t Type() const { return (bmRequestType >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
  uint8_t Recipient() const { return bmRequestType & 0x1F; }      // 0 device, 1 interface, 2 endpoint
};

// What the device does with one control transfer.
enum class ControlOutcome { Ack, Stall, NoResponse };

struct ControlReply {
  ControlOutcome outcome = ControlOutcome::Stall;
  std::vector<uint8_t> data;  // the data stage of an IN request (cut to wLength)

  static ControlReply Ack(std::vector<uint8_t> bytes = {}) { return {ControlOutcome::Ack, std::move(bytes)}; }
  static ControlReply Stall() { return {ControlOutcome::Stall, {}}; }
  static ControlReply NoResponse() { return {ControlOutcome::NoResponse, {}}; }
};

// One setup packet as the device saw it: its virtual time, the 8 setup bytes,
// the data stage (OUT: what the host sent; IN: what the device answered) and
// what became of it.
struct SetupLogEntry {
  Sim::Nanos time = 0;
  std::array<uint8_t, 8> setup{};
  std::vector<uint8_t> data;
  ControlOutcome outcome = ControlOutcome::Stall;
};

struct EndpointInfo {
  uint8_t address = 0;
  uint8_t attributes = 0;      // bmAttributes
  uint16_t maxPacketSize = 0;  // wMaxPacketSize as in the descriptor
  uint8_t interval = 0;
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;
  uint8_t Type() const { return attributes & 3; }
  // Bytes per (micro)frame: the size times the transactions.
  uint32_t BytesPerInterval() const { return (maxPacketSize & 0x7FF) * (((maxPacketSize >> 11) & 3) + 1); }
};

struct InterfaceInfo {
  uint8_t number = 0;
  uint8_t alternateSetting = 0;
  uint8_t interfaceClass = 0;
  uint8_t subClass = 0;
  uint8_t protocol = 0;
  std::vector<EndpointInfo> endpoints;
};

struct DeviceOptions {
  bool highSpeed = true;
  uint16_t vendorId = kVendorId;
  uint16_t productId = kKr4400ProductId;
  uint16_t bcdDevice = kDeviceRelease;
  // Streaming interfaces: false serves the older general and format-type
  // descriptors (channels, subframe size, resolution and the rate list in the
  // format-type descriptor), true the Audio Class 2 ones.
  bool audioClass2Formats = false;
  // At full speed, 2 outputs and 2 inputs so the isochronous packets fit.
  bool reducedFullSpeed = false;
  // The serial-number string (the bus names the device's instance by it).
  std::u16string serial = u"KR4400-000001";
};

// What takes the bulk MIDI OUT endpoint's data when one is attached (the
// controller's MIDI side, SimMidi.h) in place of the device's own record.
class MidiOutSink {
 public:
  virtual ~MidiOutSink() = default;
  // False: the endpoint answers NAK and the transfer waits.
  virtual bool Ready(size_t length) = 0;
  virtual void Receive(const uint8_t* data, size_t length) = 0;
};

// The host controller's view of a device: the setup stage of control
// transfers, the bulk endpoints and a notice when IN data arrives.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual bool HighSpeed() const = 0;
  // The reply to a control transfer; outData is the data stage of an OUT
  // request (wLength bytes or fewer).
  virtual ControlReply Control(const SetupPacket& setup, const std::vector<uint8_t>& outData) = 0;
  // The endpoint of the current alternate settings, or null.
  virtual std::optional<EndpointInfo> FindEndpoint(uint8_t address) const = 0;
  virtual bool EndpointHalted(uint8_t address) const = 0;
  // The host reset its side of the endpoint (an isochronous pipe reset).
  virtual void ResetEndpoint(uint8_t address) = 0;
  // Bulk or interrupt OUT data reached the endpoint.
  virtual void BulkOut(uint8_t address, const uint8_t* data, size_t length) = 0;
  // Whether the endpoint takes an OUT transfer now; false answers NAK (the
  // host offers the transfer again later).
  virtual bool BulkOutReady(uint8_t, size_t) { return true; }
  // Takes up to maxLength bytes of one pending IN transfer from the
  // endpoint; nullopt when it has nothing to send (the host retries).
  virtual std::optional<std::vector<uint8_t>> BulkIn(uint8_t address, size_t maxLength) = 0;
  // The host controller's hook, run when IN data becomes available.
  virtual void SetInDataNotice(std::function<void()> notice) = 0;
  // The isochronous packets of one 1 ms frame (absolute frame index), in
  // the order of their microframes.
  virtual void IsoFrame(uint64_t frame, std::vector<IsoPacketRequest>& packets) = 0;
};

// The KR4400's USB side.
class Kr4400Device : public UsbDevice {
 public:
  explicit Kr4400Device(DeviceOptions options = {});

  const DeviceOptions& Options() const { return options_; }

  // Descriptors. A test may replace the configuration descriptor with its own
  // bytes (malformed chains); the model then answers from those bytes.
  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;
  void SetConfigurationDescriptor(std::vector<uint8_t> bytes);
  // The interfaces of the configuration as parsed from its descriptor.
  std::vector<InterfaceInfo> Interfaces() const;
  static std::vector<uint8_t> BuildConfigurationDescriptor(const DeviceOptions& options);

  // State a test can read.
  uint8_t Configuration() const;
  uint8_t AlternateSetting(uint8_t interfaceNumber) const;
  uint32_t SampleRate() const;
  bool ClockValid() const;
  uint8_t ClockSelector() const;
  void SetClockValid(bool valid);
  // A strict device refuses the clock selector value 0 (its pins count from
  // 1); by default 0 is taken as the one pin.
  void SetStrictClockSelector(bool strict);

  // The isochronous side (SimStreaming.h).
  StreamingSide& Streaming() { return streaming_; }

  // The log of every setup packet, oldest first.
  std::vector<SetupLogEntry> SetupLog() const;
  void ClearSetupLog();

  // Faults. A rule matches setup packets; the first matching rule decides
  // (remaining counts down; -1 = always).
  struct FaultRule {
    std::function<bool(const SetupPacket&)> match;
    ControlOutcome outcome = ControlOutcome::Stall;
    int remaining = -1;
  };
  void AddFault(FaultRule rule);
  void ClearFaults();
  // Class and vendor requests go to the responder first; nullopt hands the
  // request to the model, which stalls what it does not know.
  using Responder = std::function<std::optional<ControlReply>(const SetupPacket&, const std::vector<uint8_t>&)>;
  void SetResponder(Responder responder);
  // Sets an endpoint's halt (what a stalled transfer leaves behind).
  void HaltEndpoint(uint8_t address);

  // Bulk MIDI: bytes the host sent, and bytes queued for the host (each call
  // one IN transfer, cut to the host's buffer).
  std::vector<uint8_t> TakeMidiOut();
  void QueueMidiIn(std::vector<uint8_t> bytes);
  size_t PendingMidiIn() const;
  // The MIDI OUT endpoint's data goes to the sink while one is set.
  void SetMidiOutSink(MidiOutSink* sink);

  // UsbDevice.
  bool HighSpeed() const override { return options_.highSpeed; }
  ControlReply Control(const SetupPacket& setup, const std::vector<uint8_t>& outData) override;
  std::optional<EndpointInfo> FindEndpoint(uint8_t address) const override;
  bool EndpointHalted(uint8_t address) const override;
  void ResetEndpoint(uint8_t address) override;
  void BulkOut(uint8_t address, const uint8_t* data, size_t length) override;
  bool BulkOutReady(uint8_t address, size_t length) override;
  std::optional<std::vector<uint8_t>> BulkIn(uint8_t address, size_t maxLength) override;
  void SetInDataNotice(std::function<void()> notice) override;
  void IsoFrame(uint64_t frame, std::vector<IsoPacketRequest>& packets) override;

 private:
  ControlReply Standard(const SetupPacket& setup, const std::vector<uint8_t>& outData);
  ControlReply Class(const SetupPacket& setup, const std::vector<uint8_t>& outData);
  ControlReply GetDescriptor(const SetupPacket& setup) const;
  std::vector<uint8_t> StringDescriptor(uint8_t index) const;
  bool HasAlternate(uint8_t interfaceNumber, uint8_t alternate) const;

  DeviceOptions options_;
  mutable std::mutex mutex_;
  std::vector<uint8_t> configuration_;
  std::vector<InterfaceInfo> interfaces_;  // every alternate setting
  uint8_t configurationValue_ = 0;
  std::map<uint8_t, uint8_t> alternates_;
  std::map<uint8_t, bool> halted_;
  uint32_t sampleRate_ = 44100;
  bool clockValid_ = true;
  uint8_t selector_ = 1;
  std::vector<SetupLogEntry> log_;
  std::vector<FaultRule> faults_;
  Responder responder_;
  std::vector<uint8_t> midiOut_;
  std::deque<std::vector<uint8_t>> midiIn_;
  MidiOutSink* midiSink_ = nullptr;
  std::function<void()> inNotice_;
  bool strictSelector_ = false;
  StreamingSide streaming_;
};

// Parses the interfaces and endpoints of a configuration descriptor, as far
// as its chain is well formed.
std::vector<InterfaceInfo> ParseInterfaces(const std::vector<uint8_t>& configuration);

}  // namespace SimUsb
