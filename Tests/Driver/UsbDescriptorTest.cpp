// The transport refuses a configuration descriptor chain it cannot trust
// (STATUS_UNSUCCESSFUL, nothing left allocated) and accepts the well-formed
// descriptors it has no use for.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "DescriptorEdit.h"
#include "UsbTestSupport.h"

using UsbTest::UsbFixture;

namespace {

using namespace DescriptorEdit;

// One named edit of a valid descriptor chain. The name becomes part of the test name, so within a
// table it must be unique and made of letters, digits and underscores.
struct Mutation {
  const char* name;
  std::function<void(Bytes&)> apply;
};

// Each entry should break one rule only. An edit that removes bytes therefore also corrects the
// descriptor's length byte and the total length, or the chain would be refused for those instead
// of the intended reason.
const Mutation kRefused[] = {
    {"TotalLengthBelowHeader", [](Bytes& c) { SetTotal(c, 8); }},
    {"TotalLengthBeyondBound", [](Bytes& c) { SetTotal(c, 0x4001); }},
    {"TotalLengthMoreThanSent", [](Bytes& c) { SetTotal(c, c.size() + 16); }},
    {"ZeroLengthDescriptor", [](Bytes& c) { c[Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_CLOCK_SOURCE)] = 0; }},
    {"OneByteDescriptor", [](Bytes& c) { c[Find(c, USB_ENDPOINT_DESCRIPTOR_TYPE)] = 1; }},
    {"DescriptorRunsPastTheEnd",
     [](Bytes& c) {
       size_t last = Walk(c).back().offset;
       // The last descriptor claims one byte more than is left: with 7 bytes remaining it says 8.
       c[last] = static_cast<uint8_t>(c.size() - last + 1);
     }},
    {"ShortInterfaceDescriptor",
     [](Bytes& c) {
       size_t i = Find(c, USB_INTERFACE_DESCRIPTOR_TYPE, -1, 3);
       // Bytes 5 to 8 go, which turns the 9-byte interface descriptor into one of 5 bytes without
       // its class fields.
       c.erase(c.begin() + static_cast<std::ptrdiff_t>(i) + 5, c.begin() + static_cast<std::ptrdiff_t>(i) + 9);
       c[i] = 5;
       SetTotal(c, c.size());
     }},
    {"ShortEndpointDescriptor",
     [](Bytes& c) {
       size_t e = EndpointOf(c, SimUsb::kMidiInEndpoint);
       // Drops the packet size and the interval, leaving 4 of the 7 bytes; the address and
       // attributes stay readable.
       c.erase(c.begin() + static_cast<std::ptrdiff_t>(e) + 4, c.begin() + static_cast<std::ptrdiff_t>(e) + 7);
       c[e] = 4;
       SetTotal(c, c.size());
     }},
    {"RateCountBeyondFormatDescriptor",
     [](Bytes& c) { c[Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE, 1, 1) + 7] = 3; }},
    {"ContinuousRangeWithoutItsRates",
     [](Bytes& c) { c[Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE, 2, 1) + 7] = 0; }},
    {"GeneralDescriptorShorterThanItsFields",
     [](Bytes& c) {
       size_t g = Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_GENERAL, 1, 1);
       // Removes the two-byte format tag at the end, so 7 bytes become 5.
       c.erase(c.begin() + static_cast<std::ptrdiff_t>(g) + 5, c.begin() + static_cast<std::ptrdiff_t>(g) + 7);
       c[g] = 5;
       SetTotal(c, c.size());
     }},
    {"UnknownClassSpecificSubtypeInStreamingAlternate",
     [](Bytes& c) {
       Insert(c, Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE, 1, 1), {4, USB_AUDIO_CS_INTERFACE, 0x07, 0});
     }},
    {"ReservedTransactionBits",
     [](Bytes& c) { c[EndpointOf(c, SimUsb::kAudioInEndpoint) + 5] |= 0x18; }},
    {"PacketSizeAbove1024",
     [](Bytes& c) {
       size_t e = EndpointOf(c, SimUsb::kAudioOutEndpoint);
       // The packet size is little-endian: 0x01 and 0x04 make 0x0401, one above the limit of 1024.
       c[e + 4] = 0x01;
       c[e + 5] = 0x04;  // 1025
     }},
    {"ReservedPacketSizeBits", [](Bytes& c) { c[EndpointOf(c, SimUsb::kAudioOutEndpoint) + 5] |= 0x20; }},
    // A feedback endpoint too small for the speed's value never delivers one.
    {"FeedbackPacketOfZeroBytes", [](Bytes& c) { SetMaxPacketSize(c, SimUsb::kFeedbackEndpoint, 0); }},
    {"FeedbackPacketShorterThanTheHighSpeedValue",
     [](Bytes& c) { SetMaxPacketSize(c, SimUsb::kFeedbackEndpoint, 3); }},
    {"MoreEndpointsThanPipeRecords",
     [](Bytes& c) {
       // A vendor interface with 31 bulk endpoints.
       Bytes i{9, USB_INTERFACE_DESCRIPTOR_TYPE, 4, 0, 31, 0xFF, 0, 0, 0};
       for (uint8_t e = 0; e < 31; ++e) {
         // An endpoint number has four bits, so e % 15 + 1 repeats the numbers 1 to 15 and
         // addresses occur more than once. The size bytes 0x00, 0x02 mean 512.
         Bytes d{7, USB_ENDPOINT_DESCRIPTOR_TYPE, static_cast<uint8_t>(0x80 | (e % 15 + 1)), 2, 0x00, 0x02, 0};
         i.insert(i.end(), d.begin(), d.end());
       }
       // The interface count in the configuration header is raised to include interface 4, so the
       // number of endpoints is what remains to be refused.
       c[4] = 5;
       Insert(c, c.size(), i);
     }},
    {"ShortClockSource",
     [](Bytes& c) {
       size_t s = Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_CLOCK_SOURCE);
       c.erase(c.begin() + static_cast<std::ptrdiff_t>(s) + 4, c.begin() + static_cast<std::ptrdiff_t>(s) + 8);
       c[s] = 4;
       SetTotal(c, c.size());
       size_t h = Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER);
       // The control header's own span covers the clock source, so it shrinks by the same 4 bytes.
       // Left as it was, it would reach into the next interface and add a second error.
       uint16_t span = static_cast<uint16_t>((c[h + 6] | c[h + 7] << 8) - 4);
       c[h + 6] = static_cast<uint8_t>(span);
       c[h + 7] = static_cast<uint8_t>(span >> 8);
     }},
    {"ControlHeaderSpanPastTheEnd",
     [](Bytes& c) {
       size_t h = Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AC_HEADER);
       // The two bytes form a span of 0x0FFF, or 4095 bytes, while the total length stays correct.
       c[h + 6] = 0xFF;
       c[h + 7] = 0x0F;
     }},
};

// Serves the mutated configuration descriptor and opens the transport on it.
NTSTATUS OpenMutated(UsbFixture& f, const Mutation& m) {
  // Starts from the device's valid descriptor, so the edit is the only difference from a chain
  // that opens.
  Bytes c = f.device->ConfigurationDescriptor();
  m.apply(c);
  f.device->SetConfigurationDescriptor(c);
  return f.Open();
}

class MalformedDescriptorTest : public ::testing::TestWithParam<Mutation> {};

TEST_P(MalformedDescriptorTest, IsRefusedAndNothingLeaks) {
  UsbFixture f;
  // There is no Close after a refused open: the failed open itself must release what it allocated.
  EXPECT_EQ(OpenMutated(f, GetParam()), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(f.transport->PipeCount(), 0u);
  EXPECT_EQ(f.transport->InterfaceCount(), 0u);
  EXPECT_EQ(f.transport->ConfigurationDescriptor(), nullptr);
  // Configuration 0 means unconfigured, so the chain was refused before the device was told to
  // select a configuration.
  EXPECT_EQ(f.device->Configuration(), 0);
  EXPECT_EQ(f.bus->PendingRequests(), 0u);
  EXPECT_TRUE(f.LedgerClean());
}

INSTANTIATE_TEST_SUITE_P(Chains, MalformedDescriptorTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptors the parser has no use for: well-formed ones of any type are
// passed over.
const Mutation kAccepted[] = {
    {"UnknownDescriptorTypeInStreamingAlternate",
     [](Bytes& c) {
       // Unlike the refused unknown subtype, this one has a type of its own, 0x41, and its length
       // of 5 matches its bytes, so the parser can step over it.
       Insert(c, Find(c, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_TYPE, 1, 1), {5, 0x41, 1, 2, 3});
     }},
    {"FormatSpecificDescriptor",
     [](Bytes& c) {
       Insert(c, EndpointOf(c, SimUsb::kAudioInEndpoint), {6, USB_AUDIO_CS_INTERFACE, USB_AUDIO_AS_FORMAT_SPECIFIC, 1, 0, 0});
     }},
    {"UnknownDescriptorBetweenInterfaces",
     [](Bytes& c) { Insert(c, Find(c, USB_INTERFACE_DESCRIPTOR_TYPE, -1, 3), {3, 0x30, 0}); }},
};

class WellFormedDescriptorTest : public ::testing::TestWithParam<Mutation> {};

TEST_P(WellFormedDescriptorTest, IsPassedOver) {
  UsbFixture f;
  // An assertion, since the checks below use the result of FindPipe directly and a failed open
  // would have no pipes to find.
  ASSERT_EQ(OpenMutated(f, GetParam()), STATUS_SUCCESS);
  // The full pipe count and both formats show that parsing went on correctly after the inserted
  // descriptor.
  EXPECT_EQ(f.transport->PipeCount(), 5u);
  EXPECT_EQ(f.transport->FindPipe(SimUsb::kAudioOutEndpoint)->format.channels, 4);
  EXPECT_EQ(f.transport->FindPipe(SimUsb::kAudioInEndpoint)->format.channels, 6);
  EXPECT_EQ(f.transport->ClockSourceId(), SimUsb::kClockSourceId);
  f.Close();
  EXPECT_TRUE(f.LedgerClean());
}

INSTANTIATE_TEST_SUITE_P(Chains, WellFormedDescriptorTest, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportOpenFailure, PoolExhaustionDuringOpenLeavesNothingBehind) {
  // Fail each of the first allocations in turn: every failure is reported
  // and nothing stays allocated.
  for (uint64_t nth = 1; nth <= 60; ++nth) {
    UsbFixture f;
    // Armed after the fixture is built, so its own allocations do not count and nth refers to
    // allocations from Open onwards.
    KrKernel::FailNthAllocation(nth);
    NTSTATUS status = f.Open();
    // If Open made fewer than nth allocations, the failure is still armed and could hit a later
    // one, so it is cleared before Close.
    KrKernel::ClearAllocationFailures();
    // Success is allowed, because a high nth may lie beyond the last allocation of Open. The
    // transport must then be closed before the ledger can balance.
    if (NT_SUCCESS(status)) {
      f.Close();
    } else {
      EXPECT_TRUE(status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY) << nth << " " << std::hex << status;
    }
    EXPECT_TRUE(f.LedgerClean()) << "allocation " << nth;
  }
}

}  // namespace
