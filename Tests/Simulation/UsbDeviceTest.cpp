// The simulated controller's answers to control transfers, its setup log and
// its faults, without the bus.
#include <gtest/gtest.h>

#include <vector>

#include "SimClock.h"
#include "SimUsbDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;
using SimUsb::ControlOutcome;
using SimUsb::Kr4400Device;
using SimUsb::SetupPacket;

// Lays out the eight setup bytes in USB order: request type, request, then value, index and length
// with the low byte first. An index of 0x2900 becomes 00 29, for instance.
SetupPacket Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  return SetupPacket::FromBytes(std::array<uint8_t, 8>{type, request, uint8_t(value), uint8_t(value >> 8),
                                                       uint8_t(index), uint8_t(index >> 8), uint8_t(length),
                                                       uint8_t(length >> 8)}
                                    .data());
}

// One request with the answer expected for it. Cases do not build on each other, since the test
// makes a new device for each: SetSelectorZero does not affect what GetSelector reads.
struct RequestCase {
  const char* name;
  SetupPacket setup;
  // Data sent along with the request, numbers low byte first: 44 AC 00 00 is 0xAC44, or 44100,
  // which the device takes, and 80 BB 00 00 is 48000, which it stalls.
  Bytes out;
  ControlOutcome outcome;
  Bytes reply;  // empty: not checked
};

// Builds a string descriptor: total length, type 3, then the UTF-16 units low byte first. "Corvix
// DJ KR4400" has 16 units, so its length byte is 2 + 32 = 34. That byte limits the text to 126
// units.
Bytes Utf16Descriptor(const std::u16string& s) {
  Bytes d{uint8_t(2 + 2 * s.size()), 3};
  for (char16_t c : s) {
    d.push_back(uint8_t(c));
    d.push_back(uint8_t(c >> 8));
  }
  return d;
}

// Each request on a configured device with its streaming alternates set.
const RequestCase kRequests[] = {
    {"DeviceDescriptorShortRead", Request(0x80, 6, 0x0100, 0, 8), {}, ControlOutcome::Ack,
     {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64}},
    {"ConfigurationHead", Request(0x80, 6, 0x0200, 0, 2), {}, ControlOutcome::Ack, {9, 2}},
    {"Languages", Request(0x80, 6, 0x0300, 0, 255), {}, ControlOutcome::Ack, {4, 3, 0x09, 0x04}},
    {"ProductStringHead", Request(0x80, 6, 0x0302, 0x0409, 4), {}, ControlOutcome::Ack, {34, 3, 'C', 0}},
    {"ProductString", Request(0x80, 6, 0x0302, 0x0409, 255), {}, ControlOutcome::Ack,
     Utf16Descriptor(u"Corvix DJ KR4400")},
    {"StringInOtherLanguage", Request(0x80, 6, 0x0302, 0x0407, 255), {}, ControlOutcome::Stall, {}},
    {"UnknownString", Request(0x80, 6, 0x0309, 0x0409, 255), {}, ControlOutcome::Stall, {}},
    {"SecondConfiguration", Request(0x80, 6, 0x0201, 0, 9), {}, ControlOutcome::Stall, {}},
    {"SetConfigurationTwo", Request(0x00, 9, 2, 0, 0), {}, ControlOutcome::Stall, {}},
    {"GetConfiguration", Request(0x80, 8, 0, 0, 1), {}, ControlOutcome::Ack, {1}},
    {"GetInterface", Request(0x81, 10, 0, 1, 1), {}, ControlOutcome::Ack, {1}},
    {"MissingAlternate", Request(0x01, 11, 2, 1, 0), {}, ControlOutcome::Stall, {}},
    {"ClearHalt", Request(0x02, 1, 0, 0x84, 0), {}, ControlOutcome::Ack, {}},
    {"ClearHaltOfUnknownEndpoint", Request(0x02, 1, 0, 0x8F, 0), {}, ControlOutcome::Stall, {}},
    {"GetSamplingFrequency", Request(0xA1, 1, 0x0100, 0x2900, 4), {}, ControlOutcome::Ack, {0x44, 0xAC, 0, 0}},
    {"SetSamplingFrequency", Request(0x21, 1, 0x0100, 0x2900, 4), {0x44, 0xAC, 0, 0}, ControlOutcome::Ack, {}},
    {"SetUnsupportedFrequency", Request(0x21, 1, 0x0100, 0x2900, 4), {0x80, 0xBB, 0, 0}, ControlOutcome::Stall, {}},
    {"SamplingFrequencyRange", Request(0xA1, 2, 0x0100, 0x2900, 14), {}, ControlOutcome::Ack,
     {1, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0}},
    {"ClockValid", Request(0xA1, 1, 0x0200, 0x2900, 1), {}, ControlOutcome::Ack, {1}},
    {"GetSelector", Request(0xA1, 1, 0x0100, 0x2800, 1), {}, ControlOutcome::Ack, {1}},
    {"SetSelectorZero", Request(0x21, 1, 0x0100, 0x2800, 1), {0}, ControlOutcome::Ack, {}},
    {"SetSelectorBeyondPins", Request(0x21, 1, 0x0100, 0x2800, 1), {2}, ControlOutcome::Stall, {}},
    {"UnknownEntity", Request(0xA1, 1, 0x0100, 0x3000, 4), {}, ControlOutcome::Stall, {}},
    {"UnknownVendorRequest", Request(0xC0, 0x42, 0, 0, 8), {}, ControlOutcome::Stall, {}},
};

class DeviceRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DeviceRequestTest, AnswersAsTheControllerDoes) {
  Sim::Clock::Instance().Reset(0);
  Kr4400Device device;
  // Selects configuration 1 and then alternate 1 of interface 1. The order matters, as an
  // unconfigured device stalls the interface request; ASSERT stops here, since the answers below
  // depend on this state.
  ASSERT_EQ(device.Control(Request(0x00, 9, 1, 0, 0), {}).outcome, ControlOutcome::Ack);
  ASSERT_EQ(device.Control(Request(0x01, 11, 1, 1, 0), {}).outcome, ControlOutcome::Ack);
  const RequestCase& c = GetParam();
  SimUsb::ControlReply reply = device.Control(c.setup, c.out);
  EXPECT_EQ(reply.outcome, c.outcome);
  // An empty expected reply means "not checked", so a request that should return no data is not
  // verified to do so here.
  if (!c.reply.empty()) {
    EXPECT_EQ(reply.data, c.reply);
  }
  // The device may send less than wLength but not more: the 18-byte device descriptor asked for
  // with length 8 must come back as its first 8 bytes.
  EXPECT_LE(reply.data.size(), c.setup.wLength);
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Requests, DeviceRequestTest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows the device from unconfigured to configured, to streaming and back. The MIDI endpoint
// appears with the configuration, the audio and feedback endpoints after alternate 1 of interface
// 1 is chosen.
TEST(SimUsbDevice, SetConfigurationAndInterfaceChangeWhatTheEndpointsAre) {
  Kr4400Device device;
  EXPECT_FALSE(device.FindEndpoint(SimUsb::kMidiInEndpoint));
  EXPECT_EQ(device.Control(Request(0x01, 11, 1, 1, 0), {}).outcome, ControlOutcome::Stall);  // not configured
  device.Control(Request(0x00, 9, 1, 0, 0), {});
  EXPECT_TRUE(device.FindEndpoint(SimUsb::kMidiInEndpoint));
  EXPECT_FALSE(device.FindEndpoint(SimUsb::kAudioOutEndpoint));
  device.Control(Request(0x01, 11, 1, 1, 0), {});
  EXPECT_EQ(device.AlternateSetting(1), 1);
  EXPECT_TRUE(device.FindEndpoint(SimUsb::kAudioOutEndpoint));
  EXPECT_TRUE(device.FindEndpoint(SimUsb::kFeedbackEndpoint));
  device.HaltEndpoint(SimUsb::kMidiInEndpoint);
  EXPECT_TRUE(device.EndpointHalted(SimUsb::kMidiInEndpoint));
  // Configuration 0 returns the device to the unconfigured state, which removes the endpoints and
  // also forgets the halt set above.
  device.Control(Request(0x00, 9, 0, 0, 0), {});
  EXPECT_EQ(device.Configuration(), 0);
  EXPECT_FALSE(device.FindEndpoint(SimUsb::kAudioOutEndpoint));
  EXPECT_FALSE(device.EndpointHalted(SimUsb::kMidiInEndpoint));
}

TEST(SimUsbDevice, SetupLogKeepsTimeBytesDataAndOutcome) {
  Sim::Clock& clock = Sim::Clock::Instance();
  clock.Reset(0);
  Kr4400Device device;
  clock.Advance(3 * Sim::kMillisecond);
  // Answered although no configuration was set; the log below expects Ack for it.
  device.Control(Request(0x21, 1, 0x0100, 0x2900, 4), {0x44, 0xAC, 0, 0});
  clock.Advance(Sim::kMicroframe);
  device.Control(Request(0xA1, 1, 0x0200, 0x2900, 1), {});
  device.Control(Request(0xC0, 0x42, 0, 0, 2), {});
  std::vector<SimUsb::SetupLogEntry> log = device.SetupLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time, 3 * Sim::kMillisecond);
  // The setup is kept as raw bytes, so value 0x0100 shows as 00 01 and index 0x2900 as 00 29.
  EXPECT_EQ(log[0].setup, (std::array<uint8_t, 8>{0x21, 1, 0x00, 0x01, 0x00, 0x29, 4, 0}));
  EXPECT_EQ(log[0].data, (Bytes{0x44, 0xAC, 0, 0}));
  EXPECT_EQ(log[0].outcome, ControlOutcome::Ack);
  EXPECT_EQ(log[1].time, 3 * Sim::kMillisecond + Sim::kMicroframe);
  // For a read, the logged data is what the device answered; for the write above it is what the
  // host sent.
  EXPECT_EQ(log[1].data, (Bytes{1}));
  // A stalled request is logged as well, so the log shows each request made and not just those
  // that succeeded.
  EXPECT_EQ(log[2].outcome, ControlOutcome::Stall);
}

TEST(SimUsbDevice, FaultsAndTheResponderComeBeforeTheModel) {
  Kr4400Device device;
  device.SetResponder([](const SetupPacket& s, const Bytes&) -> std::optional<SimUsb::ControlReply> {
    // Type 2 is a vendor request, bits 5 and 6 of the request type 0xC0. Returning nullopt passes
    // the request on to the model.
    if (s.Type() == 2 && s.bRequest == 0x42) return SimUsb::ControlReply::Ack({0xAB, 0xCD, 0xEF});
    return std::nullopt;
  });
  // The responder gives three bytes but the request asks for two, so its reply is cut to wLength
  // like the model's own.
  EXPECT_EQ(device.Control(Request(0xC0, 0x42, 0, 0, 2), {}).data, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(device.Control(Request(0xC0, 0x43, 0, 0, 2), {}).outcome, ControlOutcome::Stall);
  // The responder leaves what it does not answer to the model.
  EXPECT_EQ(device.Control(Request(0xA1, 1, 0x0200, 0x2900, 1), {}).data, (Bytes{1}));

  // The last field says how many matching requests the fault hits: with 2, the first two
  // descriptor reads stall and the third reaches the model.
  device.AddFault({[](const SetupPacket& s) { return s.bRequest == 0x06; }, ControlOutcome::Stall, 2});
  device.AddFault({[](const SetupPacket& s) { return s.bRequest == 0x42; }, ControlOutcome::NoResponse, -1});
  EXPECT_EQ(device.Control(Request(0x80, 6, 0x0100, 0, 18), {}).outcome, ControlOutcome::Stall);
  EXPECT_EQ(device.Control(Request(0x80, 6, 0x0100, 0, 18), {}).outcome, ControlOutcome::Stall);
  EXPECT_EQ(device.Control(Request(0x80, 6, 0x0100, 0, 18), {}).outcome, ControlOutcome::Ack);
  // The responder would answer this request, so NoResponse shows that faults are looked at first.
  EXPECT_EQ(device.Control(Request(0xC0, 0x42, 0, 0, 2), {}).outcome, ControlOutcome::NoResponse);
  device.ClearFaults();
  // ClearFaults leaves the responder in place, which is why this request is acknowledged and not
  // stalled by the model.
  EXPECT_EQ(device.Control(Request(0xC0, 0x42, 0, 0, 2), {}).outcome, ControlOutcome::Ack);
}

struct LayoutCase {
  const char* name;
  SimUsb::DeviceOptions options;
  // Expected maximum packet sizes in bytes. At full speed the input would need 46 * 24 = 1104,
  // more than the 1023 USB allows for an isochronous packet there, so 1023 is expected; the
  // reduced form fits with 46 * 8 = 368.
  uint16_t outPacket, inPacket, midiPacket;
};

// The descriptor builder at both speeds, in both layouts, and in the reduced
// full-speed configuration.
TEST(SimUsbDevice, ConfigurationFollowsSpeedAndLayoutOptions) {
  const LayoutCase cases[] = {
      {"HighSpeed", {true, SimUsb::kVendorId, SimUsb::kKr4400ProductId, SimUsb::kDeviceRelease, false, false},
       7 * 16, 7 * 24, 512},
      {"FullSpeed", {false, SimUsb::kVendorId, SimUsb::kKr4400ProductId, SimUsb::kDeviceRelease, false, false},
       46 * 16, 1023, 64},
      {"FullSpeedReduced", {false, SimUsb::kVendorId, SimUsb::kKr4400ProductId, SimUsb::kDeviceRelease, false, true},
       46 * 8, 46 * 8, 64},
      {"HighSpeedClass2", {true, SimUsb::kVendorId, 0x4401, SimUsb::kDeviceRelease, true, false}, 7 * 16, 7 * 24,
       512},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Kr4400Device device(c.options);
    Bytes config = device.ConfigurationDescriptor();
    // Bytes 2 and 3 hold the total length, low byte first, and must match the real size, because a
    // host uses them to decide how much to read.
    EXPECT_EQ(config[2] | config[3] << 8, int(config.size()));
    // Lists every alternate without the device being configured, so audio endpoints can be
    // examined here without any control request.
    std::vector<SimUsb::InterfaceInfo> interfaces = device.Interfaces();
    ASSERT_EQ(interfaces.size(), 6u);  // 0; 1 alt 0, 1; 2 alt 0, 1; 3
    // Searches all alternates and returns a copy of the first match. An address that is missing
    // yields an EndpointInfo{}, so the checks below do the reporting.
    auto endpoint = [&](uint8_t address) {
      for (const auto& i : interfaces)
        for (const auto& e : i.endpoints)
          if (e.address == address) return e;
      return SimUsb::EndpointInfo{};
    };
    EXPECT_EQ(endpoint(SimUsb::kAudioOutEndpoint).maxPacketSize, c.outPacket);
    EXPECT_EQ(endpoint(SimUsb::kAudioInEndpoint).maxPacketSize, c.inPacket);
    EXPECT_EQ(endpoint(SimUsb::kAudioOutEndpoint).attributes, 0x05);  // isochronous, asynchronous
    EXPECT_EQ(endpoint(SimUsb::kFeedbackEndpoint).attributes, 0x11);  // isochronous, feedback
    EXPECT_EQ(endpoint(SimUsb::kMidiOutEndpoint).maxPacketSize, c.midiPacket);
    Bytes d = device.DeviceDescriptor();
    // Bytes 10 and 11 of a device descriptor are the product id, low byte first; it must come from
    // the options and not from a fixed value.
    EXPECT_EQ(d[10] | d[11] << 8, c.options.productId);
    // The streaming interfaces' protocol names the layout.
    EXPECT_EQ(interfaces[1].protocol, c.options.audioClass2Formats ? 0x20 : 0x00);
  }
}

TEST(SimUsbDevice, MidiBulkEndpointsCarryBytesBothWays) {
  Kr4400Device device;
  int notices = 0;
  device.SetInDataNotice([&] { ++notices; });
  // With nothing queued there is no result at all, which differs from an empty packet.
  EXPECT_FALSE(device.BulkIn(SimUsb::kMidiInEndpoint, 64));
  device.QueueMidiIn({1, 2, 3, 4, 5, 6, 7, 8});
  // One call to QueueMidiIn gives one notice, however many bytes it brings.
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(*device.BulkIn(SimUsb::kMidiInEndpoint, 4), (Bytes{1, 2, 3, 4}));
  // Nothing stays pending although 4 of the 8 queued bytes were asked for: the rest is not kept
  // for a later read.
  EXPECT_EQ(device.PendingMidiIn(), 0u);
  const uint8_t out[] = {0x09, 0x90, 0x3C, 0x40};
  device.BulkOut(SimUsb::kMidiOutEndpoint, out, 4);
  EXPECT_EQ(device.TakeMidiOut(), (Bytes{0x09, 0x90, 0x3C, 0x40}));
  // Taking the output also empties it, so a second call must not return the same bytes again.
  EXPECT_TRUE(device.TakeMidiOut().empty());
}

}  // namespace
