// The USB transport against the simulated controller on the virtual bus.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "UsbTestSupport.h"

using UsbTest::RunDriver;
using UsbTest::UsbFixture;

namespace {

// One combination of bus speed and descriptor layout. The two flags vary independently, which
// shows which results follow the speed and which follow the layout.
struct OpenCase {
  const char* name;
  bool highSpeed;
  bool audioClass2;
};

class TransportOpenTest : public ::testing::TestWithParam<OpenCase> {};

// Opens the transport, compares its view with the state of the simulated device, then closes it
// and checks that nothing remains.
TEST_P(TransportOpenTest, BuildsPipesInterfacesAndClockEntities) {
  const OpenCase& c = GetParam();
  SimUsb::DeviceOptions options;
  options.highSpeed = c.highSpeed;
  options.audioClass2Formats = c.audioClass2;
  UsbFixture f(options);
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  UsbTransport& t = *f.transport;

  EXPECT_EQ(t.BusInterfaceBound(), TRUE);
  EXPECT_EQ(t.Stream().highSpeed, c.highSpeed ? TRUE : FALSE);
  // A high-speed bus has 8000 microframes a second, 8 per millisecond; full speed has 1000 frames.
  // A URB spans 4 ms in both cases: 32 packets at 8 per millisecond, or 4 at 1.
  EXPECT_EQ(t.Stream().packetsPerSecond, c.highSpeed ? 8000u : 1000u);
  EXPECT_EQ(t.Stream().packetsPerMs, c.highSpeed ? 8u : 1u);
  EXPECT_EQ(t.Stream().urbPackets, c.highSpeed ? 32u : 4u);
  EXPECT_EQ(t.DeviceDescriptor().idProduct, SimUsb::kKr4400ProductId);
  EXPECT_EQ(std::u16string(t.ManufacturerString()), u"Corvix");
  EXPECT_EQ(std::u16string(t.ProductString()), u"Corvix DJ KR4400");

  // Interfaces: every one kept, the streaming ones at their alternates.
  ASSERT_EQ(t.InterfaceCount(), 4u);
  // Indexed by interface number and not by position, so the check does not depend on the order in
  // which the transport lists its interfaces. The values match kTable.
  const UCHAR alternates[] = {0, 1, 1, 0};
  for (ULONG i = 0; i < 4; ++i) {
    const USBD_INTERFACE_INFORMATION* info = t.Interface(i);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->AlternateSetting, alternates[info->InterfaceNumber]) << "interface " << int(info->InterfaceNumber);
    // The transport's record is not enough: the device itself must have received the same
    // alternate setting.
    EXPECT_EQ(f.device->AlternateSetting(info->InterfaceNumber), alternates[info->InterfaceNumber]);
  }
  EXPECT_EQ(f.device->Configuration(), 1);

  // Pipes: address, type, bytes per packet, feedback flag.
  struct PipeCase {
    UCHAR address;
    USBD_PIPE_TYPE type;
    ULONG highSpeedSize, fullSpeedSize;
    bool feedback;
  };
  // Output sample frames are 4 channels of 4 bytes, input frames 6 of 4. At 44100 Hz a microframe
  // carries about 5.5 sample frames, so 7 fit with room: 112 bytes out and 168 in. A full-speed
  // frame carries 44.1, and the output pipe has room for 46, or 736 bytes. Feedback values take 4
  // bytes at high speed and 3 at full speed.
  const PipeCase pipes[] = {
      {SimUsb::kAudioOutEndpoint, UsbdPipeTypeIsochronous, 7 * 16, 46 * 16, false},
      {SimUsb::kFeedbackEndpoint, UsbdPipeTypeIsochronous, 4, 3, true},
      {SimUsb::kAudioInEndpoint, UsbdPipeTypeIsochronous, 7 * 24, 1023, false},
      {SimUsb::kMidiOutEndpoint, UsbdPipeTypeBulk, 512, 64, false},
      {SimUsb::kMidiInEndpoint, UsbdPipeTypeBulk, 512, 64, false},
  };
  ASSERT_EQ(t.PipeCount(), std::size(pipes));
  for (const PipeCase& p : pipes) {
    UsbPipe* pipe = t.FindPipe(p.address);
    ASSERT_NE(pipe, nullptr) << std::hex << int(p.address);
    EXPECT_EQ(pipe->type, p.type) << std::hex << int(p.address);
    EXPECT_EQ(pipe->maximumPacketSize, c.highSpeed ? p.highSpeedSize : p.fullSpeedSize) << std::hex << int(p.address);
    EXPECT_EQ(pipe->feedback != 0, p.feedback) << std::hex << int(p.address);
    // The feedback pipe is found and described but is not active after the open; the other four
    // are.
    EXPECT_EQ(pipe->active != 0, !p.feedback);
    if (p.type == UsbdPipeTypeIsochronous) {
      // Each buffer holds 4 ms of packets at the maximum size. For audio output that is 4 * 8 *
      // 112 = 3584 bytes at high speed and 4 * 1 * 736 = 2944 at full speed.
      EXPECT_EQ(pipe->dataBufferSize, 4 * t.Stream().packetsPerMs * pipe->maximumPacketSize);
      // Among the isochronous pipes, only audio output is marked contiguous. LedgerClean counts
      // contiguous memory apart from pool for this reason.
      EXPECT_EQ(pipe->contiguous != 0, p.address == SimUsb::kAudioOutEndpoint);
      for (PUCHAR b : pipe->dataBuffers) EXPECT_NE(b, nullptr);
    }
  }

  // Formats from the class-specific descriptors, in either layout.
  UsbPipe* out = t.FindPipe(SimUsb::kAudioOutEndpoint);
  UsbPipe* in = t.FindPipe(SimUsb::kAudioInEndpoint);
  EXPECT_EQ(out->format.channels, 4);
  EXPECT_EQ(in->format.channels, 6);
  for (UsbPipe* p : {out, in}) {
    EXPECT_EQ(p->format.subframeSize, 4);
    EXPECT_EQ(p->format.bitResolution, 32);
    EXPECT_EQ(p->format.formatTag, USB_AUDIO_FORMAT_TAG_PCM);
    EXPECT_TRUE(p->format.asynchronous);
    // Class 2 format descriptors carry no rate list, as rates belong to the clock entity there.
    // The count is then 0 and rates[0] must not be read.
    EXPECT_EQ(p->format.rateCount, c.audioClass2 ? 0u : 1u);
    if (!c.audioClass2) {
      EXPECT_EQ(p->format.rates[0], 44100u);
    }
  }
  EXPECT_FALSE(out->format.in);
  EXPECT_TRUE(in->format.in);
  EXPECT_EQ(out->format.terminalLink, SimUsb::kOutputStreamingTerminal);
  EXPECT_EQ(in->format.terminalLink, SimUsb::kInputStreamingTerminal);
  EXPECT_TRUE(t.MidiInPipe()->format.midiStreaming);
  EXPECT_EQ(t.MidiInPipe()->endpointAddress, SimUsb::kMidiInEndpoint);
  EXPECT_EQ(t.MidiOutPipe()->endpointAddress, SimUsb::kMidiOutEndpoint);

  // Clock entities are looked for at high speed only.
  EXPECT_EQ(t.ClockSourceId(), c.highSpeed ? SimUsb::kClockSourceId : 0);
  EXPECT_EQ(t.ClockSelectorId(), c.highSpeed ? SimUsb::kClockSelectorId : 0);
  EXPECT_FALSE(t.ClockSourceFixed());

  // Close unconfigures the device and frees everything.
  f.device->ClearSetupLog();
  f.Close();
  EXPECT_EQ(f.device->Configuration(), 0);
  std::vector<SimUsb::SetupLogEntry> log = f.device->SetupLog();
  ASSERT_FALSE(log.empty());
  // SET_CONFIGURATION (request 9) with value 0 must be the last request, which puts the device
  // back in its unconfigured state.
  EXPECT_EQ(log.back().setup, (std::array<uint8_t, 8>{0x00, 0x09, 0, 0, 0, 0, 0, 0}));
  // The transport object outlives its close, so it can still be queried and must report no pipes.
  EXPECT_EQ(t.PipeCount(), 0u);
  EXPECT_TRUE(f.LedgerClean());
}

// The last argument turns the name field into the test's suffix. GoogleTest requires these
// suffixes to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Speeds, TransportOpenTest,
                         ::testing::Values(OpenCase{"HighSpeed", true, false}, OpenCase{"FullSpeed", false, false},
                                           OpenCase{"HighSpeedClass2Layout", true, true},
                                           OpenCase{"FullSpeedClass2Layout", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TransportOpen, ReadsDescriptorsAsTheDeviceSizesThem) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // Device descriptor, then each string and the configuration in two reads:
  // first the head that gives the length, then the whole.
  std::vector<std::array<uint8_t, 8>> reads;
  // Byte 1 of a setup packet is the request code. Filtering on it drops the configuration and
  // interface requests that the open also sends.
  for (const SimUsb::SetupLogEntry& e : f.device->SetupLog()) {
    if (e.setup[1] == USB_REQUEST_GET_DESCRIPTOR) reads.push_back(e.setup);
  }
  uint16_t total = static_cast<uint16_t>(f.device->ConfigurationDescriptor().size());
  // Bytes 2 and 3 hold the descriptor index and type, 4 and 5 the language (0x0409), 6 and 7 the
  // length, low byte first. A string descriptor is 2 bytes plus 2 per character: 6 characters give
  // 14 and 16 characters give 34. The configuration length comes from the device, so the test
  // follows changes to that descriptor.
  const std::vector<std::array<uint8_t, 8>> expected = {
      {0x80, 6, 0, 1, 0, 0, 18, 0},
      {0x80, 6, 1, 3, 0x09, 0x04, 4, 0},
      {0x80, 6, 1, 3, 0x09, 0x04, 14, 0},
      {0x80, 6, 2, 3, 0x09, 0x04, 4, 0},
      {0x80, 6, 2, 3, 0x09, 0x04, 34, 0},
      {0x80, 6, 0, 2, 0, 0, 9, 0},
      {0x80, 6, 0, 2, 0, 0, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)},
  };
  EXPECT_EQ(reads, expected);
  f.Close();
}

// ---------------------------------------------------------------------------
// Control requests

TEST(TransportClassRequest, SamplingFrequencyGoesOutWithItsExactBytes) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  f.device->ClearSetupLog();
  NTSTATUS set = STATUS_UNSUCCESSFUL, get = STATUS_UNSUCCESSFUL;
  // 44100 is 0xAC44, sent with the low byte first.
  UCHAR rate[4] = {0x44, 0xAC, 0x00, 0x00};
  UCHAR back[4] = {};
  ULONG setLength = 4, getLength = 4;
  // The high byte of the index names the clock entity and the low byte the interface, here 0.
  USHORT index = static_cast<USHORT>(f.transport->ClockSourceId() << 8);
  RunDriver([&] {
    set = f.transport->ClassRequest(FALSE, USB_AUDIO_REQUEST_CUR, 0x0100, index, rate, &setLength);
    get = f.transport->ClassRequest(TRUE, USB_AUDIO_REQUEST_CUR, 0x0100, index, back, &getLength);
  });
  EXPECT_EQ(set, STATUS_SUCCESS);
  EXPECT_EQ(get, STATUS_SUCCESS);
  EXPECT_EQ(getLength, 4u);
  EXPECT_EQ(f.device->SampleRate(), 44100u);
  std::vector<SimUsb::SetupLogEntry> log = f.device->SetupLog();
  // Exactly one transfer per call, with no retry and no extra query.
  ASSERT_EQ(log.size(), 2u);
  // 0x21 is a class request to an interface, host to device. The read below uses 0xA1, the same
  // with the direction bit set. Value 0x0100 appears as bytes 0x00, 0x01, and the index puts the
  // entity id in byte 5.
  EXPECT_EQ(log[0].setup, (std::array<uint8_t, 8>{0x21, 0x01, 0x00, 0x01, 0x00, SimUsb::kClockSourceId, 4, 0}));
  EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));
  EXPECT_EQ(log[1].setup, (std::array<uint8_t, 8>{0xA1, 0x01, 0x00, 0x01, 0x00, SimUsb::kClockSourceId, 4, 0}));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{0x44, 0xAC, 0x00, 0x00}));

  // A rate the device does not have is stalled and reported as a failure.
  UCHAR other[4] = {0x80, 0xBB, 0x00, 0x00};
  ULONG otherLength = 4;
  NTSTATUS refused = STATUS_SUCCESS;
  RunDriver([&] { refused = f.transport->ClassRequest(FALSE, 1, 0x0100, index, other, &otherLength); });
  EXPECT_EQ(refused, STATUS_UNSUCCESSFUL);
  // The refused request must leave the earlier rate in force.
  EXPECT_EQ(f.device->SampleRate(), 44100u);
  f.Close();
}

// At high speed while streaming, a control request follows the next
// isochronous completion (at most 15 ms later).
TEST(TransportClassRequest, WhileStreamingWaitsForTheNextIsochronousCompletion) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // Set by hand with no stream running, so the only completion the transport can see is the one
  // signalled below.
  f.transport->Stream().streaming = TRUE;
  f.device->ClearSetupLog();
  Sim::Clock& clock = Sim::Clock::Instance();
  const Sim::Nanos start = clock.Now();
  UCHAR valid = 0;
  ULONG length = 1;
  // RunDriver would return only after the request ended. A separate thread lets the test move the
  // clock and signal while the request waits.
  UsbTest::DriverThread driver([&] {
    f.transport->ClassRequest(TRUE, 1, 0x0200, static_cast<USHORT>(SimUsb::kClockSourceId << 8), &valid, &length);
  });
  // The stub completion comes 4 ms later.
  UsbTest::Step(4 * Sim::kMillisecond);
  // After 4 ms nothing has reached the device, so the request is really being held back.
  EXPECT_TRUE(f.device->SetupLog().empty());
  f.transport->SignalIsoDataCompletion();
  driver.Finish();
  std::vector<SimUsb::SetupLogEntry> log = f.device->SetupLog();
  ASSERT_EQ(log.size(), 1u);
  // The request goes out at the moment of the signal, without waiting for the rest of the 15 ms.
  EXPECT_EQ(log[0].time, start + 4 * Sim::kMillisecond);
  EXPECT_EQ(valid, 1);

  // Without a completion it goes down after 15 ms.
  f.device->ClearSetupLog();
  const Sim::Nanos second = clock.Now();
  RunDriver([&] {
    // The length is both input and output, so it is set again before each call.
    length = 1;
    f.transport->ClassRequest(TRUE, 1, 0x0200, static_cast<USHORT>(SimUsb::kClockSourceId << 8), &valid, &length);
  });
  log = f.device->SetupLog();
  ASSERT_EQ(log.size(), 1u);
  // With no signal the wait runs to its limit and the request is then sent anyway. A stalled
  // stream delays control requests but does not block them.
  EXPECT_EQ(log[0].time, second + 15 * Sim::kMillisecond);

  // Not streaming: at once.
  f.transport->Stream().streaming = FALSE;
  f.device->ClearSetupLog();
  const Sim::Nanos third = clock.Now();
  RunDriver([&] {
    length = 1;
    f.transport->ClassRequest(TRUE, 1, 0x0200, static_cast<USHORT>(SimUsb::kClockSourceId << 8), &valid, &length);
  });
  log = f.device->SetupLog();
  ASSERT_EQ(log.size(), 1u);
  // The clock has not moved between the call and the setup packet, so no wait took place.
  EXPECT_EQ(log[0].time, third);
  f.Close();
}

TEST(TransportSendUrbSync, RequestThatNeverCompletesTimesOutAfterFiveSecondsAndIsFreed) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // Matches only vendor requests (type 2) with code 0x42, so that nothing else the transport sends
  // is left unanswered.
  f.device->AddFault({[](const SimUsb::SetupPacket& s) { return s.Type() == 2 && s.bRequest == 0x42; },
                      SimUsb::ControlOutcome::NoResponse, -1});
  // Taken after the open, so the later comparison covers only what the timed-out request
  // allocated.
  KrKernel::PoolUsage before = KrKernel::PoolUsageTotal();
  Sim::Clock& clock = Sim::Clock::Instance();
  NTSTATUS status = STATUS_SUCCESS;
  Sim::Nanos started = 0, ended = 0;
  UCHAR data[8] = {};
  ULONG length = sizeof(data);
  // The 1 ms step reaches the 5 s timeout in about 5000 steps; the default microframe step would
  // need eight times as many.
  RunDriver(
      [&] {
        // Both times are read on the driver thread, right around the call, so clock steps taken
        // before or after it do not count.
        started = clock.Now();
        status = f.transport->VendorRequest(TRUE, 0, 0x42, 0, 0, data, &length);
        ended = clock.Now();
      },
      Sim::kMillisecond);
  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
  EXPECT_EQ(ended - started, 5 * Sim::kSecond);
  // The length comes back as 0, telling the caller that none of the 8 bytes in the buffer were
  // received.
  EXPECT_EQ(length, 0u);
  // The timeout must take the request back from the controller as well. A request left there could
  // still complete into memory that has been freed.
  EXPECT_EQ(f.bus->PendingRequests(), 0u);
  EXPECT_EQ(KrKernel::PoolUsageTotal(), before);
  EXPECT_EQ(KrKernel::PoolUsageOfTag(KrKernel::kIrpTag).blocks, 0u);

  // The transport goes on working.
  f.device->ClearFaults();
  ULONG frame = 0;
  NTSTATUS frameStatus = STATUS_UNSUCCESSFUL;
  RunDriver([&] { frameStatus = f.transport->GetCurrentFrame(&frame); });
  EXPECT_EQ(frameStatus, STATUS_SUCCESS);
  // The frame counter follows the clock that the fixture reset to 0, so the frame number is the
  // elapsed time in whole frames.
  EXPECT_EQ(frame, static_cast<ULONG>(clock.Now() / Sim::kFrame));
  f.Close();
  EXPECT_TRUE(f.LedgerClean());
}

TEST(TransportRequests, PortControlsFrameNumberAndPipeReset) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // The clock starts at 0 in the fixture and the open uses no virtual time, hence frame 37 below.
  Sim::Clock::Instance().Advance(37 * Sim::kMillisecond);
  ULONG passive = 0, dispatch = 0;
  NTSTATUS reset = STATUS_UNSUCCESSFUL, cycle = STATUS_UNSUCCESSFUL, pipe = STATUS_UNSUCCESSFUL;
  // Halted first, so that the pipe reset has something to clear.
  f.device->HaltEndpoint(SimUsb::kMidiInEndpoint);
  RunDriver([&] {
    f.transport->GetCurrentFrame(&passive);
    KIRQL old;
    // A thread at DISPATCH_LEVEL may not block, so the frame number has to be obtained without
    // waiting for a request. The level is lowered again before the port and pipe requests.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    f.transport->GetCurrentFrame(&dispatch);
    KeLowerIrql(old);
    reset = f.transport->ResetPort();
    cycle = f.transport->CyclePort();
    pipe = f.transport->ResetPipe(f.transport->MidiInPipe());
  });
  EXPECT_EQ(passive, 37u);
  EXPECT_EQ(dispatch, 37u);
  EXPECT_EQ(reset, STATUS_SUCCESS);
  EXPECT_EQ(cycle, STATUS_SUCCESS);
  EXPECT_EQ(pipe, STATUS_SUCCESS);
  EXPECT_EQ(f.bus->ResetPortCount(), 1);
  EXPECT_EQ(f.bus->CyclePortCount(), 1);
  EXPECT_FALSE(f.device->EndpointHalted(SimUsb::kMidiInEndpoint));
  // CLEAR_FEATURE for an endpoint: recipient 0x02, request 1, feature 0 (halt), with the endpoint
  // address as index. It is the last log entry because the pipe reset is the last call made.
  EXPECT_EQ(f.device->SetupLog().back().setup,
            (std::array<uint8_t, 8>{0x02, 0x01, 0x00, 0x00, SimUsb::kMidiInEndpoint, 0, 0, 0}));
  f.Close();
}

// ---------------------------------------------------------------------------
// The per-device registry value

TEST(TransportDeviceSetting, ValueNameCarriesTheTopologyAddressOrTheBareHardwareId) {
  {
    // The transport is bound but not opened, so the name needs only the device object below it.
    UsbFixture f;
    USB_TOPOLOGY_ADDRESS address{};
    address.PciBusNumber = 0;
    address.PciDeviceNumber = 20;
    address.PciFunctionNumber = 0;
    address.RootHubPortNumber = 3;
    address.HubPortNumber[0] = 2;
    address.HubPortNumber[1] = 4;
    f.bus->SetTopologyAddress(address);
    std::u16string name;
    RunDriver([&] { name = f.transport->DeviceSettingValueName(); });
    // The hardware id is followed by PCI bus 0, device 20, function 0, root port 3 and the five
    // hub ports. Unused hub ports stay in the name as 0, so the number of fields does not vary
    // with the depth of the hubs.
    EXPECT_EQ(name, u"USB\\VID_2B7A&PID_4400.0.20.0.3.2.4.0.0.0");
  }
  {
    UsbFixture f;
    // Without a topology address the name is the hardware id alone, with no trailing dots or
    // zeros.
    f.bus->FailTopologyQuery(true);
    std::u16string name;
    RunDriver([&] { name = f.transport->DeviceSettingValueName(); });
    EXPECT_EQ(name, u"USB\\VID_2B7A&PID_4400");
  }
  {
    // A name longer than 256 units is cut there.
    SimUsb::Kr4400Device device;
    KrKernel::WaitIdle();
    // Built by hand because UsbFixture has no parameter for the hardware id. This id has 4 + 250 =
    // 254 units, so only ".0" fits before the limit of 256.
    SimUsb::HostController bus(device, u"USB\\" + std::u16string(250, u'X'));
    // Declared after the bus so that it is destroyed first, the same order in which the fixture
    // tears down.
    UsbTransport transport;
    transport.Bind({bus.PhysicalDevice(), bus.PhysicalDevice(), nullptr, UsbTest::kRegistryPath});
    std::u16string name;
    RunDriver([&] { name = transport.DeviceSettingValueName(); });
    EXPECT_EQ(name.size(), 256u);
    EXPECT_EQ(name.substr(250), u"XXXX.0");  // "USB\\" and 250 units, then ".0" of the PCI bus
  }
}

TEST(TransportDeviceSetting, WriteStoresADwordUnderTheDriversKey) {
  UsbFixture f;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RunDriver([&] { status = f.transport->WriteDeviceSetting(7); });
  ASSERT_EQ(status, STATUS_SUCCESS);

  UNICODE_STRING path, name;
  RtlInitUnicodeString(&path, UsbTest::kRegistryPath);
  // Kept in a variable because the UNICODE_STRING only points at these characters, and it is used
  // until the end of the test.
  std::u16string valueName = f.transport->DeviceSettingValueName();
  RtlInitUnicodeString(&name, valueName.c_str());
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  ASSERT_EQ(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes), STATUS_SUCCESS);
  // Room for the fixed part of KEY_VALUE_PARTIAL_INFORMATION and the 4 data bytes that follow it.
  UCHAR buffer[64] = {};
  ULONG got = 0;
  ASSERT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &got), STATUS_SUCCESS);
  ZwClose(key);
  auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  EXPECT_EQ(value->Type, static_cast<ULONG>(REG_DWORD));
  ASSERT_EQ(value->DataLength, 4u);
  ULONG stored;
  // Copied out bytewise, since Data is a byte array and not a ULONG.
  std::memcpy(&stored, value->Data, 4);
  EXPECT_EQ(stored, 7u);

  // The same value seen through the 32-bit view of the key without the
  // redirection in its path, and absent from the 64-bit view.
  UNICODE_STRING plain;
  RtlInitUnicodeString(&plain, u"\\Registry\\Machine\\Software\\Halvorn\\Audio\\Drivers\\"
                               u"{f4032bc1-5036-4556-a305-7022ad85a20f}");
  InitializeObjectAttributes(&attributes, &plain, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  // KEY_WOW64_32KEY makes the plain path resolve to the WOW6432Node branch, where the driver
  // wrote.
  ASSERT_EQ(ZwOpenKey(&key, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &attributes), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &got), STATUS_SUCCESS);
  ZwClose(key);
  HANDLE native = nullptr;
  // The same path without the flag reaches the 64-bit view. The key may not exist there at all,
  // which is just as good; if it does, it must not hold the value.
  NTSTATUS nativeStatus = ZwOpenKey(&native, KEY_QUERY_VALUE, &attributes);
  if (NT_SUCCESS(nativeStatus)) {
    EXPECT_NE(ZwQueryValueKey(native, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &got),
              STATUS_SUCCESS);
    ZwClose(native);
  }
}

}  // namespace

namespace {

// Every request holds the driver's remove lock until it completes; once
// removal has begun nothing more is sent.
TEST(TransportRemoveLock, HeldWhileARequestIsOutAndNothingIsSentOnceRemovalBegan) {
  UsbFixture f;
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0x74736554, 0, 0);
  // Binds again, this time with a remove lock, before the open. The fixture's own binding passes
  // none.
  f.transport->Bind({f.bus->PhysicalDevice(), f.bus->PhysicalDevice(), &lock, UsbTest::kRegistryPath});
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  // Each request of the open has given its hold on the lock back.
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 0);

  // An unanswered request stays out until its timeout, which gives the test time to look at the
  // lock.
  f.device->AddFault({[](const SimUsb::SetupPacket& s) { return s.bRequest == 0x42; },
                      SimUsb::ControlOutcome::NoResponse, -1});
  UCHAR data[2];
  ULONG length = sizeof(data);
  NTSTATUS status = STATUS_SUCCESS;
  UsbTest::DriverThread driver([&] { status = f.transport->VendorRequest(TRUE, 0, 0x42, 0, 0, data, &length); });
  // One second is well short of the 5 s timeout, so the request is still pending when the count is
  // read.
  UsbTest::Step(Sim::kSecond, Sim::kMillisecond);
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 1);
  EXPECT_EQ(f.bus->PendingRequests(), 1u);
  driver.Finish(Sim::kMillisecond);
  EXPECT_EQ(status, STATUS_IO_TIMEOUT);
  // The count must be back at 0 here, or the wait for the lock below would not end.
  EXPECT_EQ(KrKernel::RemoveLockCount(&lock), 0);

  // IoReleaseRemoveLockAndWait gives up one hold of its caller, so one has to be taken first.
  // After it returns, further attempts to acquire the lock fail with STATUS_DELETE_PENDING.
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &lock), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWait(&lock, &lock);
  f.device->ClearSetupLog();
  NTSTATUS after = STATUS_SUCCESS;
  UCHAR rate[4];
  ULONG rateLength = sizeof(rate);
  RunDriver([&] {
    after = f.transport->ClassRequest(TRUE, 1, 0x0100, static_cast<USHORT>(SimUsb::kClockSourceId << 8), rate,
                                      &rateLength);
  });
  EXPECT_EQ(after, STATUS_DELETE_PENDING);
  // The refusal comes before anything is sent: the device has seen no setup packet.
  EXPECT_TRUE(f.device->SetupLog().empty());
  // Closing must still free the transport's memory after removal has begun, when its requests are
  // refused.
  RunDriver([&] { f.transport->TransportClose(); });
  EXPECT_TRUE(f.LedgerClean());
}

TEST(TransportInterfaces, StreamingAlternatesMoveBothWays) {
  UsbFixture f;
  ASSERT_EQ(f.Open(), STATUS_SUCCESS);
  NTSTATUS idle = STATUS_UNSUCCESSFUL, streaming = STATUS_UNSUCCESSFUL;
  // The argument 1 selects the idle state, alternate 0 on both streaming interfaces; 0 goes back
  // to the alternates of the table.
  RunDriver([&] { idle = f.transport->SelectStreamingAlternates(1); });
  EXPECT_EQ(idle, STATUS_SUCCESS);
  EXPECT_EQ(f.device->AlternateSetting(1), 0);
  EXPECT_EQ(f.device->AlternateSetting(2), 0);
  // Only the MIDI pipes are left.
  EXPECT_EQ(f.transport->PipeCount(), 2u);
  // Pipes of the alternate that was left are gone, so a pipe pointer obtained earlier must be
  // looked up again after a switch.
  EXPECT_EQ(f.transport->FindPipe(SimUsb::kAudioOutEndpoint), nullptr);
  EXPECT_NE(f.transport->MidiInPipe(), nullptr);
  RunDriver([&] { streaming = f.transport->SelectStreamingAlternates(0); });
  EXPECT_EQ(streaming, STATUS_SUCCESS);
  EXPECT_EQ(f.device->AlternateSetting(1), 1);
  // Audio out, feedback and audio in are back beside the two MIDI pipes.
  EXPECT_EQ(f.transport->PipeCount(), 5u);
  // An alternate the interface does not have.
  NTSTATUS missing = STATUS_SUCCESS;
  // Interface 1 exists but has no alternate 5, so the call must fail and not fall back to another
  // setting.
  RunDriver([&] { missing = f.transport->SelectInterface(1, 5); });
  EXPECT_EQ(missing, STATUS_UNSUCCESSFUL);
  f.Close();
  EXPECT_TRUE(f.LedgerClean());
}

TEST(TransportInterfaces, TableNamingAnInterfaceTheDeviceLacksIsRefused) {
  UsbFixture f;
  // The first two entries are valid and the third names interface 7, while the device has 0 to 3.
  // One bad entry is enough to refuse the whole table.
  const UsbInterfaceTableEntry entries[] = {{0, 0}, {1, 1}, {7, 1}};
  NTSTATUS status = STATUS_SUCCESS;
  RunDriver([&] { status = f.transport->TransportOpen({3, entries}); });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  // The failed open must not leave the device configured.
  EXPECT_EQ(f.device->Configuration(), 0);
  EXPECT_TRUE(f.LedgerClean());
}

TEST(TransportOpenFailure, UnpluggedDeviceFailsTheOpen) {
  UsbFixture f;
  // Unplugged after the transport was bound but before it was opened, so the open itself meets the
  // missing device.
  f.bus->Unplug();
  EXPECT_EQ(f.Open(), STATUS_DEVICE_NOT_CONNECTED);
  // No close is called here: a failed open has to free its own allocations.
  EXPECT_TRUE(f.LedgerClean());
}

}  // namespace
