// The ASIO driver object's methods over control-filter doubles: arguments,
// the driver's refusals, buffers, selectors, parameters, the control panel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "AsioMultiDevice.h"
#include "AsioTestMachine.h"
#include "SimRegistry.h"

namespace {

using AsioTest::AsioTestMachine;
using AsioTest::ControlFilterDouble;
using Vantor::AsioMultiDevice;
using Vantor::FourCC;

// Short names for the property set half of a refuse key. A test scripts a failure as refuse[{set,
// property}] = true, and the double then fails that one request.
constexpr int kDC = ControlFilterDouble::kDriverControl;
constexpr int kSC = ControlFilterDouble::kStreamClient;

// Open is called by the test body instead of from SetUp, because the tests need different device
// lists and the devices must be in place before the driver object is constructed.
class DriverObject : public ::testing::Test {
 protected:
  // The default pair gives 6 inputs and 6 outputs. ASIO channels 0 to 3 belong to the first device
  // and 4 and 5 to the second, so input 5 is the second device's channel 1. Many expectations
  // below rest on this split.
  void Open(std::vector<std::pair<ULONG, ULONG>> devices = {{4, 4}, {2, 2}}) {
    for (auto [in, out] : devices) machine.Add(in, out);
    object = new AsioMultiDevice(nullptr);
    // The test holds this one reference itself and TearDown gives it back, so the object lives
    // through the whole test.
    object->NonDelegatingAddRef();
    ASSERT_TRUE(object->Constructed());
    ASSERT_EQ(object->init(nullptr), ASIOTrue);
  }
  void TearDown() override {
    // Null when a test never reached the construction in Open. The release happens here, before
    // the machine member is destroyed, so the doubles still exist while the object lets go of its
    // devices.
    if (object) object->NonDelegatingRelease();
  }
  ControlFilterDouble& F(size_t i) { return *machine.At(i).filter; }

  AsioTestMachine machine;
  AsioMultiDevice* object = nullptr;
};

TEST_F(DriverObject, QueriesAndTheirRefusals) {
  Open();
  ASIOLong a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(object->getLatencies(&a, &b), ASE_OK);
  EXPECT_EQ(a, 600);
  EXPECT_EQ(b, 700);
  EXPECT_EQ(object->getBufferSize(&a, &b, &c, &d), ASE_OK);
  EXPECT_EQ(a, 64);
  EXPECT_EQ(c, 512);
  EXPECT_EQ(object->getDriverVersion(), 3502);

  // A failed driver request leaves the host's values unset and says so.
  F(0).refuse[{kSC, KSPROPERTY_STREAMCLIENT_LATENCIES}] = true;
  F(0).refuse[{kSC, KSPROPERTY_STREAMCLIENT_BUFFER_SIZES}] = true;
  F(0).refuse[{kDC, KSPROPERTY_DRIVERCONTROL_VERSION}] = true;
  // Reset to a value no successful call would leave, so the later check that a is still -1 shows
  // that neither failing call wrote to it.
  a = b = -1;
  EXPECT_EQ(object->getLatencies(&a, &b), ASE_HWMalfunction);
  EXPECT_EQ(object->getBufferSize(&a, &b, &c, &d), ASE_HWMalfunction);
  EXPECT_EQ(a, -1);
  // This method returns a number and has no error code, so a refused version request shows up as
  // 0.
  EXPECT_EQ(object->getDriverVersion(), 0);

  ASIOSampleRate rate = 0;
  EXPECT_EQ(object->getChannels(nullptr, &a), ASE_InvalidParameter);
  // The latency refusal set above is still in force, yet the result is the argument error and not
  // ASE_HWMalfunction: the pointer is checked before a device failure can decide the result.
  EXPECT_EQ(object->getLatencies(nullptr, &a), ASE_InvalidParameter);
  EXPECT_EQ(object->getSampleRate(nullptr), ASE_InvalidParameter);
  EXPECT_EQ(object->getChannelInfo(nullptr), ASE_InvalidParameter);
  EXPECT_EQ(object->getClockSources(nullptr, &a), ASE_InvalidParameter);
  EXPECT_EQ(object->getSamplePosition(nullptr, nullptr), ASE_InvalidParameter);
  // Neither call reports a result to compare. The check is that a null pointer comes back without
  // a crash.
  object->getErrorMessage(nullptr);
  object->getDriverName(nullptr);
  EXPECT_EQ(object->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0);
}

TEST_F(DriverObject, TheRateIsReadAgainWhenTheListChangesInBetween) {
  Open({{2, 2}});
  F(0).refuse.clear();
  ASIOSampleRate rate = 0;
  // Forgets the requests sent while the object was opened, so the count of one list request below
  // belongs to this single getSampleRate call.
  F(0).ClearSent();
  ASSERT_EQ(object->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(F(0).SentOf(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RATE_LIST).size(), 1u);
  // The list itself still answers but its entries do not. That gives ASE_NoClock, unlike the
  // ASE_HWMalfunction an object without devices returns.
  F(0).refuse[{kDC, KSPROPERTY_DRIVERCONTROL_RATE_LIST_ENTRY}] = true;
  EXPECT_EQ(object->getSampleRate(&rate), ASE_NoClock);
}

TEST_F(DriverObject, SetSampleRateRestoresTheDevicesOnARefusal) {
  Open({{2, 2}, {2, 2}, {2, 2}});
  // Static because the callback is a plain function pointer: the lambda cannot capture, but it may
  // use a variable of static storage duration.
  static double notified = 0;
  ASIOCallbacks callbacks{nullptr, [](ASIOSampleRate r) { notified = r; }, nullptr, nullptr};
  // A null array is accepted when the count is 0. The call is made for its callbacks, which have
  // to be registered before a rate change can be notified.
  ASSERT_EQ(object->createBuffers(nullptr, 0, 512, &callbacks), ASE_OK);

  EXPECT_EQ(object->canSampleRate(96000), ASE_OK);
  EXPECT_EQ(object->setSampleRate(96000), ASE_OK);
  EXPECT_EQ(notified, 96000.0);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(F(i).rates[F(i).currentRate], 96000u);

  // The third device refuses the set itself (it claimed it could).
  notified = 0;
  // The refusing device is the last of three, so the first two can already have moved to 44100
  // when the set fails. They must be put back to 96000, the host must not be notified, and the
  // kept rate must stay as it was.
  F(2).refuse[{kDC, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE}] = true;
  EXPECT_EQ(object->setSampleRate(44100), ASE_NoClock);
  EXPECT_EQ(notified, 0.0);
  EXPECT_EQ(object->KeptSampleRate(), 96000.0);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(F(i).rates[F(i).currentRate], 96000u) << i;

  // A rate that one device cannot run at changes nothing.
  F(1).refusedRates = {88200};
  EXPECT_EQ(object->canSampleRate(88200), ASE_NoClock);
  // With the log emptied, the check below shows that the first device got no set at all, although
  // it could run at 88200. The devices' answers are therefore gathered before the first set goes
  // out.
  F(0).ClearSent();
  EXPECT_EQ(object->setSampleRate(88200), ASE_NoClock);
  EXPECT_TRUE(F(0).SentOf(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_SAMPLE_RATE).empty());
  // Rates arrive as doubles. A negative one and 1e12, which is above the 32-bit unsigned limit of
  // 4294967295, are refused as unsupported.
  EXPECT_EQ(object->canSampleRate(-1), ASE_NoClock);
  EXPECT_EQ(object->canSampleRate(1e12), ASE_NoClock);
}

TEST_F(DriverObject, ClockSources) {
  Open({{2, 2}});
  ASIOClockSource clocks[12];
  // The count works both ways: on entry the room in the array, on return the number of entries
  // written.
  ASIOLong n = 12;
  ASSERT_EQ(object->getClockSources(clocks, &n), ASE_OK);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(clocks[0].name, "Internal");
  EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);

  // More sources than the host's array, and a count beyond the record.
  F(0).clockNames = {"Internal", "S/PDIF", "Word", "ADAT"};
  F(0).currentClock = 2;
  n = 2;
  // Fills each byte with a pattern, so an entry the driver skipped reads back as 0x5A5A5A5A. With
  // room for 2 of 4 sources, the third entry must keep it.
  std::memset(clocks, 0x5A, sizeof clocks);
  ASSERT_EQ(object->getClockSources(clocks, &n), ASE_OK);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(clocks[1].name, "S/PDIF");
  EXPECT_EQ(clocks[2].index, 0x5A5A5A5A);  // untouched
  // The current source is index 2, which did not fit in the two entries returned. The object still
  // keeps the real index, not one cut to the host's array.
  EXPECT_EQ(object->CurrentClockSource(), 2);
  F(0).clockNames.assign(14, "X");
  // Claims more room than the array of 12 has. The driver's own limit of 12 is what keeps the
  // write inside the array.
  n = 14;
  ASSERT_EQ(object->getClockSources(clocks, &n), ASE_OK);
  EXPECT_EQ(n, 12);

  EXPECT_EQ(object->setClockSource(-1), ASE_NotPresent);
  EXPECT_EQ(object->setClockSource(99), ASE_NotPresent);
  EXPECT_EQ(object->setClockSource(1), ASE_OK);
  EXPECT_EQ(object->CurrentClockSource(), 1);
  F(0).refuse[{kSC, KSPROPERTY_STREAMCLIENT_CLOCK_SOURCES}] = true;
  EXPECT_EQ(object->setClockSource(0), ASE_OK);  // accepted even when refused
  EXPECT_EQ(object->setClockSource(1), ASE_NotPresent);
  n = 12;
  // With the source list refused the call still succeeds and gives one fixed entry, marked current
  // and tied to no channel. That matches setClockSource, which in this state takes index 0 and
  // turns down 1.
  ASSERT_EQ(object->getClockSources(clocks, &n), ASE_OK);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(clocks[0].name, "See Control Panel");
  EXPECT_EQ(clocks[0].associatedChannel, -1);
  EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
}

TEST_F(DriverObject, ChannelInfo) {
  Open();
  // Buffers exist just for input 5 and output 0, so those two are the channels that must report
  // active in the table below.
  ASIOBufferInfo infos[2] = {{ASIOTrue, 5, {}}, {ASIOFalse, 0, {}}};
  ASIOCallbacks callbacks{};
  ASSERT_EQ(object->createBuffers(infos, 2, 256, &callbacks), ASE_OK);
  struct Case {
    ASIOLong channel;
    ASIOBool input;
    ASIOError result;
    ASIOBool active;
    const char* name;
    // The expected groups fit the channel's index within its own device, halved: input 3 gives 3 /
    // 2 = 1, while input 5 is the second device's channel 1 and gives 0. The names restart per
    // device too, hence "In 2" for input 5.
    ASIOLong group;
  } cases[] = {
      {0, ASIOTrue, ASE_OK, ASIOFalse, "KR4400 In 1", 0},
      {5, ASIOTrue, ASE_OK, ASIOTrue, "KR4400 In 2", 0},  // the second device's second input
      {3, ASIOTrue, ASE_OK, ASIOFalse, "KR4400 In 4", 1},
      {0, ASIOFalse, ASE_OK, ASIOTrue, "KR4400 Out 1", 0},
      {6, ASIOTrue, ASE_InvalidParameter, 0, "", 0},
      {-1, ASIOFalse, ASE_InvalidParameter, 0, "", 0},
      {6, ASIOFalse, ASE_InvalidParameter, 0, "", 0},
  };
  for (const Case& c : cases) {
    ASIOChannelInfo info{};
    info.channel = c.channel;
    info.isInput = c.input;
    ASSERT_EQ(object->getChannelInfo(&info), c.result) << c.channel;
    // A refused query has no result fields to compare. Index 6 is the first one past the 4 + 2
    // channels in either direction.
    if (c.result != ASE_OK) continue;
    EXPECT_EQ(info.isActive, c.active) << c.channel;
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.channelGroup, c.group);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
  }
}

TEST_F(DriverObject, CreateBuffersFailures) {
  Open();
  ASIOCallbacks callbacks{};
  // Each row is one failing call. The script, where there is one, sets up the device's refusal
  // just before createBuffers. In the rounding row the device turns 250 into 256, and a size other
  // than the one asked for counts as a failure.
  struct Case {
    const char* what;
    std::vector<ASIOBufferInfo> infos;
    ASIOLong size;
    std::function<void()> script;
    ASIOError result;
  } cases[] = {
      {"channel at the input total", {{ASIOTrue, 0, {}}, {ASIOTrue, 6, {}}}, 256, nullptr, ASE_InvalidParameter},
      {"negative channel", {{ASIOFalse, -1, {}}}, 256, nullptr, ASE_InvalidParameter},
      {"duplicate channel", {{ASIOFalse, 1, {}}, {ASIOFalse, 1, {}}}, 256, nullptr, ASE_InvalidParameter},
      {"size 0", {{ASIOTrue, 0, {}}}, 0, nullptr, ASE_InvalidParameter},
      {"size refused", {{ASIOTrue, 0, {}}}, 256,
       [&] { F(1).refuse[{kDC, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE}] = true; }, ASE_InvalidParameter},
      {"size rounded", {{ASIOTrue, 0, {}}}, 250, [&] { F(1).roundBufferTo = 256; }, ASE_InvalidParameter},
      {"buffers refused", {{ASIOTrue, 0, {}}}, 256,
       [&] { F(1).refuse[{kSC, KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS}] = true; }, ASE_HWMalfunction},
  };
  // Refusals and rounding are cleared before each row, so a result can come only from that row's
  // own cause.
  for (Case& c : cases) {
    for (size_t i = 0; i < 2; ++i) {
      F(i).refuse.clear();
      F(i).roundBufferTo = 0;
    }
    if (c.script) c.script();
    F(0).ClearSent();
    ASIOError r = object->createBuffers(c.infos.data(), static_cast<ASIOLong>(c.infos.size()), c.size, &callbacks);
    EXPECT_EQ(r, c.result) << c.what;
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    object->getChannelInfo(&info);
    EXPECT_EQ(info.isActive, ASIOFalse) << c.what << ": no buffer left behind";
    // Here the first device has accepted its buffers before the second refuses, so it must be told
    // once to release them. The row asks for input 0 alone, yet the second device's output request
    // still decides the outcome: a device gets that request even when none of its channels are
    // wanted.
    if (c.result == ASE_HWMalfunction) {
      EXPECT_EQ(F(0).SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_INPUT_BUFFERS).size(), 1u);
    }
  }
  // Null is accepted only together with a count of 0. A positive or negative count with no array
  // is an argument error.
  EXPECT_EQ(object->createBuffers(nullptr, 1, 256, &callbacks), ASE_InvalidParameter);
  EXPECT_EQ(object->createBuffers(nullptr, -1, 256, &callbacks), ASE_InvalidParameter);
}

TEST_F(DriverObject, CreateBuffersRegistersEachDevicesHalvesAndASecondCallDisposesFirst) {
  Open();
  static ASIOLong timeInfo = 1;
  ASIOCallbacks callbacks{nullptr, nullptr, [](ASIOLong s, ASIOLong, void*, double*) -> ASIOLong {
                            return s == kAsioSupportsTimeInfo ? timeInfo : 0;
                          },
                          nullptr};
  std::vector<ASIOBufferInfo> infos;
  // The order makes infos[c] ASIO input c and infos[6 + c] ASIO output c. The pointer checks
  // further down index the vector on that basis.
  for (int c = 0; c < 6; ++c) infos.push_back({ASIOTrue, c, {}});
  for (int c = 0; c < 6; ++c) infos.push_back({ASIOFalse, c, {}});
  ASSERT_EQ(object->createBuffers(infos.data(), 12, 128, &callbacks), ASE_OK);
  for (const ASIOBufferInfo& i : infos) {
    ASSERT_NE(i.buffers[0], nullptr);
    // The two halves of a channel lie 128 samples apart, one buffer size.
    EXPECT_EQ(static_cast<int32_t*>(i.buffers[1]) - static_cast<int32_t*>(i.buffers[0]), 128);
  }
  auto sent = F(1).SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS);
  ASSERT_EQ(sent.size(), 1u);
  DriverControl::ClientBufferRecord record;
  ASSERT_EQ(sent[0].data.size(), sizeof record);
  std::memcpy(&record, sent[0].data.data(), sizeof record);
  // The record counts bytes where createBuffers counts samples: 128 samples of 4 bytes are 512.
  EXPECT_EQ(record.HalfLength, 512u);
  // Buffers is indexed by the device's own channel, then by half. ASIO input 4 is channel 0 of the
  // second device and input 5 its channel 1; with two inputs, entry 2 stays zero.
  EXPECT_EQ(record.Buffers[0][0], reinterpret_cast<ULONG_PTR>(infos[4].buffers[0]));  // ASIO input 4
  EXPECT_EQ(record.Buffers[1][1], reinterpret_cast<ULONG_PTR>(infos[5].buffers[1]));
  EXPECT_EQ(record.Buffers[2][0], 0u);

  F(0).ClearSent();
  // There is no disposeBuffers before this call. The first set must be released by createBuffers
  // itself, which shows as one release request and as input 0 no longer being active.
  ASIOBufferInfo one{ASIOFalse, 3, {}};
  ASSERT_EQ(object->createBuffers(&one, 1, 128, &callbacks), ASE_OK);
  EXPECT_EQ(F(0).SentOf(KSPROPSETID_StreamClient, KSPROPERTY_STREAMCLIENT_RELEASE_OUTPUT_BUFFERS).size(), 1u);
  ASIOChannelInfo info{};
  info.channel = 0;
  info.isInput = ASIOTrue;
  object->getChannelInfo(&info);
  EXPECT_EQ(info.isActive, ASIOFalse);
  EXPECT_EQ(object->disposeBuffers(), ASE_OK);
}

TEST_F(DriverObject, FutureSelectors) {
  Open();
  int32_t value = 0;
  int32_t four[4] = {};
  ASIOInputMonitor monitor{0, 0, 0x20000000, ASIOTrue, 0};
  // The vendor flag marks selectors that switch the object into vendor mode. They do so even when
  // the call is refused, as 'PT03' with a null argument shows.
  struct Case {
    ASIOLong selector;
    void* opt;
    ASIOError result;
    bool vendor;
  } cases[] = {
      {kAsioEnableTimeCodeRead, nullptr, ASE_SUCCESS, false},
      {kAsioDisableTimeCodeRead, nullptr, ASE_SUCCESS, false},
      {kAsioCanInputMonitor, nullptr, ASE_SUCCESS, false},
      {kAsioCanTimeInfo, nullptr, ASE_SUCCESS, false},
      {kAsioCanTimeCode, nullptr, ASE_SUCCESS, false},
      {kAsioSetInputMonitor, &monitor, ASE_SUCCESS, false},
      {kAsioSetInputMonitor, nullptr, ASE_InvalidParameter, false},
      {kAsioTransport, nullptr, ASE_NotPresent, false},
      {FourCC('D', 'g', '0', '1'), &value, ASE_SUCCESS, false},
      {FourCC('D', 'g', '0', '2'), four, ASE_SUCCESS, false},
      {FourCC('D', 'g', '0', '3'), nullptr, ASE_SUCCESS, false},
      {FourCC('D', 'g', '0', '1'), nullptr, ASE_InvalidParameter, false},
      {FourCC('X', 'x', '0', '0'), nullptr, ASE_NotPresent, false},
      {FourCC('P', 'T', '0', '3'), nullptr, ASE_InvalidParameter, true},
      {FourCC('P', 'T', '0', '4'), nullptr, ASE_InvalidParameter, true},
      {FourCC('P', 'T', '0', '7'), nullptr, ASE_InvalidParameter, true},
      {FourCC('P', 'T', '0', '2'), nullptr, ASE_SUCCESS, true},
      {FourCC('P', 'T', '0', '5'), nullptr, ASE_InvalidParameter, true},
      {FourCC('P', 'T', '0', '9'), nullptr, ASE_InvalidParameter, true},
      {FourCC('G', 'd', '0', '2'), nullptr, ASE_InvalidParameter, true},
  };
  for (const Case& c : cases) {
    // Vendor mode stays on once set, so the rows that must not set it come first. After the first
    // vendor row a false flag would no longer test anything.
    bool vendorBefore = object->VendorMode();
    ASSERT_EQ(object->future(c.selector, c.opt), c.result) << std::hex << c.selector;
    EXPECT_EQ(object->VendorMode(), vendorBefore || c.vendor) << std::hex << c.selector;
  }
  // The first character lands in the highest byte: 'D' is 0x44, 'g' 0x67, '0' 0x30 and '1' 0x31.
  EXPECT_EQ(FourCC('D', 'g', '0', '1'), 0x44673031);
  EXPECT_EQ(four[0], 48000);
  EXPECT_EQ(four[1], 48000);
  EXPECT_EQ(four[3], 1);  // clock status 1: locked
  F(0).clockStatus = 2;
  object->future(FourCC('D', 'g', '0', '2'), four);
  EXPECT_EQ(four[3], 0);

  value = 77;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '5'), &value), ASE_SUCCESS);
  // Cleared between the two calls, so the 77 read through 'PT06' can only be what 'PT05' stored in
  // the object.
  value = 0;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '6'), &value), ASE_SUCCESS);
  EXPECT_EQ(value, 77);

  // Live position: the master's position, split, and its time (100 ns
  // units) in nanoseconds.
  F(0).position = 0x100000002ull;
  Sim::Clock::Instance().Advance(3 * Sim::kMillisecond + 750);
  ASIOSamples pos{};
  ASIOTimeStamp stamp{};
  ASSERT_EQ(object->getSamplePosition(&pos, &stamp), ASE_OK);
  EXPECT_EQ(pos.hi, 1u);
  EXPECT_EQ(pos.lo, 2u);
  ULONG64 nanos = (static_cast<ULONG64>(stamp.hi) << 32) | stamp.lo;
  // Dividing and multiplying by 100 drops what the coarser unit cannot hold: an offset of 750 ns
  // becomes 700. The odd amount added to the clock above is there to make that rounding visible.
  EXPECT_EQ(nanos, static_cast<ULONG64>(Sim::Clock::Instance().Now()) / 100 * 100);
}

TEST_F(DriverObject, DeviceDetailsAndChannelNames) {
  Open();
  Vantor::DeviceDetails details{};
  Vantor::DeviceDetailsRequest request{};
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '1'), nullptr), ASE_InvalidParameter);
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '1'), &request), ASE_InvalidParameter);  // no buffer
  // The version is filled in even though the call was refused for its missing buffer.
  EXPECT_EQ(request.version, 1u);
  request.buffer = &details;
  request.capacity = 39;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '1'), &request), ASE_NoMemory);
  request.capacity = sizeof details;
  ASSERT_EQ(object->future(FourCC('P', 'T', '0', '1'), &request), ASE_SUCCESS);
  EXPECT_STREQ(details.productName, "KR4400");
  EXPECT_EQ(details.word4, 512u);
  EXPECT_EQ(details.word340, 96u);

  char name[32];
  Vantor::ChannelNameRequest names{1, 1, name, sizeof name};
  ASSERT_EQ(object->future(FourCC('P', 'T', '0', '8'), &names), ASE_SUCCESS);
  EXPECT_STREQ(name, "KR4400 In 2");
  names.capacity = 5;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '8'), &names), ASE_NoMemory);
  // Capacity is also an output: on ASE_NoMemory it becomes the size needed, here 11 characters of
  // "KR4400 In 2" plus the terminator.
  EXPECT_EQ(names.capacity, 12u);
  // No buffer and no capacity is the way to ask for the size. A real buffer with capacity 0, tried
  // next, is an argument error instead.
  names.buffer = nullptr;
  names.capacity = 0;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '8'), &names), ASE_NoMemory);
  EXPECT_EQ(names.capacity, 12u);
  names.buffer = name;
  names.capacity = 0;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '8'), &names), ASE_InvalidParameter);
  names.channel = 40;
  names.capacity = 32;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '8'), &names), ASE_InvalidParameter);
  F(0).refuse[{kDC, KSPROPERTY_DRIVERCONTROL_DEVICE_INFO}] = true;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '1'), &request), ASE_NotPresent);
}

// The -242 record as the device received it.
Vantor::InputMonitorGains GainsOf(const AsioTest::FakeDoorDevice::Set& set) {
  Vantor::InputMonitorGains g{};
  EXPECT_EQ(set.value.bytes.size(), sizeof g);
  // EXPECT_EQ does not stop the function, so the size is tested again before copying. A record of
  // the wrong size yields zeros and a failed test, not a read past its end.
  if (set.value.bytes.size() == sizeof g) std::memcpy(&g, set.value.bytes.data(), sizeof g);
  return g;
}

TEST_F(DriverObject, InputMonitoringAndParameters) {
  Open();
  // Drops what the object sent to the devices while it was opened, so the counts below cover the
  // monitor call alone.
  for (size_t i = 0; i < 2; ++i) machine.At(i).door->ClearSets();
  ASIOInputMonitor monitor{5, 0, 0x20000000, ASIOTrue, 0};  // 0 dB, panned left
  ASSERT_EQ(object->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS);
  auto sets0 = machine.At(0).door->Sets();
  auto sets1 = machine.At(1).door->Sets();
  ASSERT_EQ(sets0.size(), 2u);  // -240 and -241 true; the gains go to the owner only
  EXPECT_EQ(sets0[0].id, -240);
  EXPECT_EQ(sets0[1].id, -241);
  ASSERT_EQ(sets1.size(), 3u);
  EXPECT_EQ(sets1[2].id, -242);
  Vantor::InputMonitorGains g = GainsOf(sets1[2]);
  EXPECT_NEAR(g.first, 0.0, 1e-9);
  EXPECT_EQ(g.second, -200.0);  // sin(0) = 0: floored, not -inf
  // The owner gets its own channel number: ASIO input 5 less the first device's 4 inputs.
  EXPECT_EQ(g.channel, 1);

  // -1 means every input; an index beyond the inputs is refused.
  for (size_t i = 0; i < 2; ++i) machine.At(i).door->ClearSets();
  monitor = {-1, 0, 0, ASIOFalse, 0};
  ASSERT_EQ(object->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS);
  // One gain record per input, 4 and 2. The two switches are not sent again, since each record on
  // the first device must have the size of a gain record. With monitoring off, the gain is the
  // floor of -200.
  EXPECT_EQ(machine.At(0).door->Sets().size(), 4u);
  EXPECT_EQ(machine.At(1).door->Sets().size(), 2u);
  for (auto& s : machine.At(0).door->Sets()) EXPECT_EQ(GainsOf(s).first, -200.0);
  monitor.input = 6;
  EXPECT_EQ(object->future(kAsioSetInputMonitor, &monitor), ASE_InvalidParameter);
  monitor.input = -2;
  EXPECT_EQ(object->future(kAsioSetInputMonitor, &monitor), ASE_InvalidParameter);

  // 'Gd01' gains, 'PT09' (-240 only when it changes), 'Gd02' (-241 through the work queue).
  machine.At(0).door->ClearSets();
  // Passed through an untyped pointer, so the order and widths of the fields are part of the
  // contract. g1 feeds the first gain, where 8192 is 0 dB, and g2 the second, where 0 is floored
  // at -200.
  struct {
    int32_t input;
    uint16_t g2, g1;
  } gd01{2, 0, 8192};
  ASSERT_EQ(object->future(FourCC('G', 'd', '0', '1'), &gd01), ASE_SUCCESS);
  auto sets = machine.At(0).door->Sets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_NEAR(GainsOf(sets[0]).first, 0.0, 1e-9);
  EXPECT_EQ(GainsOf(sets[0]).second, -200.0);
  EXPECT_EQ(GainsOf(sets[0]).channel, 2);
  // Unlike the standard monitor selector, 'Gd01' reports success for an input beyond the total.
  // The set count staying at 1 shows that nothing was sent.
  gd01.input = 70;
  EXPECT_EQ(object->future(FourCC('G', 'd', '0', '1'), &gd01), ASE_SUCCESS);
  EXPECT_EQ(machine.At(0).door->Sets().size(), 1u);

  machine.At(0).door->ClearSets();
  int32_t on = 1;
  EXPECT_EQ(object->future(FourCC('P', 'T', '0', '9'), &on), ASE_SUCCESS);  // already true
  EXPECT_TRUE(machine.At(0).door->Sets().empty());
  int32_t off = 0;
  EXPECT_EQ(object->future(FourCC('G', 'd', '0', '2'), &off), ASE_SUCCESS);
  // The set is made on another thread, so the test waits for it to arrive before reading its
  // contents.
  ASSERT_TRUE(AsioTest::WaitFor([&] { return machine.At(0).door->Sets().size() == 1; }));
  EXPECT_EQ(machine.At(0).door->Sets()[0].id, -241);
  EXPECT_EQ(machine.At(0).door->Sets()[0].value, Sim::DoorValue::Bool(false));
}

TEST_F(DriverObject, ErrorMessageAndDriverName) {
  Open({{2, 2}});
  char text[124];
  // Filled with a non-zero character, so the string comparison passes only if the driver writes
  // the terminator too.
  std::memset(text, 'x', sizeof text);
  object->getErrorMessage(text);
  EXPECT_STREQ(text, "No hardware found or already in use!");
  char name[32];
  object->getDriverName(name);
  EXPECT_STREQ(name, "KR4400 ASIO");
  // A device is open here, so the missing callbacks give ASE_NotPresent. Without devices, start
  // answers ASE_HWMalfunction.
  EXPECT_EQ(object->start(), ASE_NotPresent);  // no callbacks yet
  EXPECT_EQ(object->stop(), ASE_OK);
  EXPECT_EQ(object->outputReady(), ASE_OK);
}

TEST_F(DriverObject, ControlPanelRaisesTheWindowOrStartsTheProgramByPath) {
  Open({{2, 2}});
  // These records are shared by the process, so leftovers from other tests are removed before
  // programs and windows are counted.
  KrWin32::ClearStartedPrograms();
  KrWin32::ClearWindows();
  HWND window = KrWin32::AddWindow("{f4032bc1-5036-4556-a305-7022ad85a20f}_ControlPanel", "KR4400");
  EXPECT_EQ(object->controlPanel(), ASE_OK);
  KrWin32::WindowRecord record;
  ASSERT_TRUE(KrWin32::GetWindowRecord(window, &record));
  EXPECT_EQ(record.lastShowCommand, SW_SHOW);
  EXPECT_EQ(record.foregroundCount, 1);
  EXPECT_TRUE(KrWin32::StartedPrograms().empty());
  // With the window gone, the next controlPanel call has nothing to raise and must start the
  // program.
  KrWin32::ClearWindows();

  // No window: the registered program, by its path, blanks and all. The
  // path is read once per process, so the program sits where the installer
  // of this test put it.
  std::string program = AsioTestMachine::ProgramFolder() + "\\KR4400.exe";
  { std::ofstream(KrWin32::MapPath(program)) << "x"; }
  EXPECT_EQ(object->controlPanel(), ASE_OK);
  auto started = KrWin32::StartedPrograms();
  ASSERT_EQ(started.size(), 1u);
  // The path goes in as the application name with an empty command line, so blanks in it need no
  // quoting.
  EXPECT_EQ(started[0].applicationName, program);
  EXPECT_EQ(started[0].commandLine, "");
  EXPECT_EQ(started[0].showCommand, static_cast<UINT>(SW_SHOWNORMAL));
  std::remove(KrWin32::MapPath(program).c_str());
}

// Stands outside the fixture because Open asserts that construction succeeds, and here it must
// fail: the machine has no devices added.
TEST(DriverObjectAlone, WithoutDevicesEveryMethodAnswers) {
  AsioTestMachine machine;
  auto* o = new AsioMultiDevice(nullptr);
  o->NonDelegatingAddRef();
  EXPECT_FALSE(o->Constructed());
  EXPECT_EQ(o->init(nullptr), ASIOFalse);
  ASIOLong a = 0, b = 0, c = 0, d = 0;
  ASIOSampleRate rate = 0;
  // Counting channels succeeds with 0, and disposing of buffers that were never made is fine too.
  // Calls that need a device's answer fail, with ASE_NoClock for the two that take a rate.
  EXPECT_EQ(o->getChannels(&a, &b), ASE_OK);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(o->getLatencies(&a, &b), ASE_HWMalfunction);
  EXPECT_EQ(o->getBufferSize(&a, &b, &c, &d), ASE_HWMalfunction);
  EXPECT_EQ(o->getSampleRate(&rate), ASE_HWMalfunction);
  EXPECT_EQ(o->canSampleRate(48000), ASE_NoClock);
  EXPECT_EQ(o->setSampleRate(48000), ASE_NoClock);
  EXPECT_EQ(o->start(), ASE_HWMalfunction);
  EXPECT_EQ(o->stop(), ASE_HWMalfunction);
  EXPECT_EQ(o->disposeBuffers(), ASE_OK);
  EXPECT_EQ(o->getDriverVersion(), 0);
  // A failed construction still leaves an object holding the reference taken above, so it is
  // released in the usual way.
  o->NonDelegatingRelease();
}

}  // namespace
