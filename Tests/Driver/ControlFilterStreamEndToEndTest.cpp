// A user-mode host on the whole driver and the plugged simulated controller,
// written the way an ASIO driver uses the control filter: it opens the
// filter by its interface path, reads what it needs, sets its buffer size,
// maps its half-buffers, registers its two events and streams; the events
// alternate, its output reaches the device bit-exact and its input holds the
// device's counter without a gap, for a 64-bit and a 32-bit caller.
#include <sys/mman.h>

#include <cstring>

#include "ControlFilter.h"
#include "DriverControlProtocol.h"
#include "KsDeviceTestRig.h"
#include "kr_ks_user.h"
#include "windows.h"

namespace {

using namespace DriverControl;
using SimUsb::StreamingSide;

constexpr ULONG kInputs = 6;
constexpr ULONG kOutputs = 4;
constexpr ULONG kFrames = 256;

uint32_t HostSample(ULONG channel, ULONGLONG frame) { return 0x5A000000u | (channel << 20) | ULONG(frame & 0xFFFFF); }

class ControlFilterStreamEndToEnd : public KsDeviceTest::KsDeviceFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    KsDeviceFixture::SetUp();
    KrKsUser::Connect();
    wide = GetParam();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    auto paths = KrKsUser::InterfacePaths(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(paths.size(), 1u);
    filter = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    for (HANDLE& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Both halves of every channel, where a host of this width keeps them.
    arenaBytes = size_t(kFrames) * 4 * 2 * (kInputs + kOutputs);
    void* p = mmap(nullptr, arenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (wide ? 0 : MAP_32BIT),
                   -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    arena = static_cast<uint32_t*>(p);
    uint32_t* next = arena;
    for (ULONG h = 0; h < 2; ++h) {
      for (ULONG c = 0; c < kInputs; ++c, next += kFrames) in[h][c] = next;
      for (ULONG c = 0; c < kOutputs; ++c, next += kFrames) out[h][c] = next;
    }
    KrKernel::SetProcessIs32Bit(!wide);
  }
  void TearDown() override {
    KrKernel::SetProcessIs32Bit(false);
    if (filter != INVALID_HANDLE_VALUE) CloseHandle(filter);
    for (HANDLE e : events) CloseHandle(e);
    UsbTest::Step(5 * Sim::kMillisecond);
    if (arena) munmap(arena, arenaBytes);
    KsDeviceFixture::TearDown();
  }

  DWORD Call(const GUID& set, ULONG id, bool isSet, void* data, ULONG size) {
    PropertyHeader header{set, id, ULONG(isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET)};
    DWORD got = 0;
    return DeviceIoControl(filter, IOCTL_KS_PROPERTY, &header, sizeof header, data, size, &got, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  }
  DWORD Stream(ULONG id, bool isSet, void* data, ULONG size) {
    return Call(KSPROPSETID_StreamClient, id, isSet, data, size);
  }
  DWORD StreamValue(ULONG id, ULONG value) { return Stream(id, true, &value, sizeof value); }

  template <ULONG count>
  std::vector<BYTE> Record(uint32_t* const (&pointers)[2][count]) {
    std::vector<BYTE> bytes(wide ? sizeof(ClientBufferRecord) : sizeof(ClientBufferRecord32), 0);
    if (wide) {
      ClientBufferRecord r{};
      for (ULONG c = 0; c < count; ++c)
        for (ULONG h = 0; h < 2; ++h) r.Buffers[c][h] = reinterpret_cast<ULONG_PTR>(pointers[h][c]);
      r.HalfLength = kFrames * 4;
      std::memcpy(bytes.data(), &r, sizeof r);
    } else {
      ClientBufferRecord32 r{};
      for (ULONG c = 0; c < count; ++c)
        for (ULONG h = 0; h < 2; ++h) r.Buffers[c][h] = ULONG(reinterpret_cast<ULONG_PTR>(pointers[h][c]));
      r.HalfLength = kFrames * 4;
      std::memcpy(bytes.data(), &r, sizeof r);
    }
    return bytes;
  }

  void RunTenSeconds(bool gapless);

  bool wide = true;
  HANDLE filter = INVALID_HANDLE_VALUE;
  HANDLE events[2] = {};
  uint32_t* arena = nullptr;
  size_t arenaBytes = 0;
  uint32_t* in[2][kInputs] = {};
  uint32_t* out[2][kOutputs] = {};
};

void ControlFilterStreamEndToEnd::RunTenSeconds(bool gapless) {
  // What the host reads first.
  DeviceInfoBlock info{};
  ASSERT_EQ(Call(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_DEVICE_INFO, false, &info, sizeof info),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(info.InputChannels, kInputs);
  EXPECT_EQ(info.OutputChannels, kOutputs);
  DriverVersionRecord version{};
  ASSERT_EQ(Call(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_VERSION, false, &version, sizeof version),
            DWORD(ERROR_SUCCESS));
  EXPECT_NE(version.Ready, 0u);
  RateListHeader rates{};
  ASSERT_EQ(Call(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_RATE_LIST, false, &rates, sizeof rates),
            DWORD(ERROR_SUCCESS));
  EXPECT_GT(rates.RateCount, 0u);
  BufferSizes sizes{};
  ASSERT_EQ(Stream(KSPROPERTY_STREAMCLIENT_BUFFER_SIZES, false, &sizes, sizeof sizes), DWORD(ERROR_SUCCESS));
  EXPECT_LE(sizes.Minimum, kFrames);
  EXPECT_GE(sizes.Maximum, kFrames);
  ULONG size = kFrames;
  ASSERT_EQ(Call(KSPROPSETID_DriverControl, KSPROPERTY_DRIVERCONTROL_BUFFER_SIZE, true, &size, sizeof size),
            DWORD(ERROR_SUCCESS));

  // A 64-bit caller's record cut to the 32-bit size is refused.
  auto input = Record(in);
  if (wide) {
    EXPECT_NE(Stream(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, true, input.data(), sizeof(ClientBufferRecord32)),
              DWORD(ERROR_SUCCESS));
  }
  ASSERT_EQ(Stream(KSPROPERTY_STREAMCLIENT_INPUT_BUFFERS, true, input.data(), ULONG(input.size())),
            DWORD(ERROR_SUCCESS));
  auto output = Record(out);
  ASSERT_EQ(Stream(KSPROPERTY_STREAMCLIENT_OUTPUT_BUFFERS, true, output.data(), ULONG(output.size())),
            DWORD(ERROR_SUCCESS));
  BYTE pair[sizeof(NotifyEventPair)] = {};
  if (wide) {
    NotifyEventPair p{{ULONG64(ULONG_PTR(events[0])), ULONG64(ULONG_PTR(events[1]))}};
    std::memcpy(pair, &p, sizeof p);
  } else {
    NotifyEventPair32 p{{ULONG(ULONG_PTR(events[0])), ULONG(ULONG_PTR(events[1]))}};
    std::memcpy(pair, &p, sizeof p);
  }
  ASSERT_EQ(Stream(KSPROPERTY_STREAMCLIENT_NOTIFY_EVENTS, true, pair, sizeof pair), DWORD(ERROR_SUCCESS));

  device.Streaming().SetOutWindow(size_t(44100) * 11);
  ASSERT_EQ(StreamValue(KSPROPERTY_STREAMCLIENT_START, 0), DWORD(ERROR_SUCCESS));
  std::vector<ULONG> halves;
  std::vector<uint32_t> received[kInputs];
  ULONGLONG written = 0;
  ULONG doneFailures = 0;
  for (int ms = 0; ms < 10000; ++ms) {
    UsbTest::Step(Sim::kMillisecond);
    bool set[2];
    for (ULONG h = 0; h < 2; ++h) set[h] = WaitForSingleObject(events[h], 0) == WAIT_OBJECT_0;
    ASSERT_FALSE(set[0] && set[1]) << "two boundaries in one millisecond at " << ms;
    if (!set[0] && !set[1]) continue;
    const ULONG h = set[0] ? 0 : 1, other = h ^ 1;
    halves.push_back(h);
    // The first event primes: nothing was captured yet.
    if (halves.size() > 1) {
      for (ULONG c = 0; c < kInputs; ++c) received[c].insert(received[c].end(), in[other][c], in[other][c] + kFrames);
    }
    for (ULONG f = 0; f < kFrames; ++f)
      for (ULONG c = 0; c < kOutputs; ++c) out[other][c][f] = HostSample(c, written + f);
    written += kFrames;
    if (StreamValue(KSPROPERTY_STREAMCLIENT_BUFFER_DONE, other) != ERROR_SUCCESS) ++doneFailures;
  }
  ASSERT_EQ(StreamValue(KSPROPERTY_STREAMCLIENT_STOP, 0), DWORD(ERROR_SUCCESS));

  // Events from half 1, alternating, one per 256 frames.
  ASSERT_GE(halves.size(), 44100u * 10 / kFrames - 4);
  for (size_t k = 0; k < halves.size(); ++k) ASSERT_EQ(halves[k], k % 2 == 0 ? 1u : 0u) << k;
  EXPECT_EQ(doneFailures, 0u);

  // Input: every channel carries the device's counter without a gap.
  for (ULONG c = 0; c < kInputs; ++c) {
    ASSERT_GT(received[c].size(), 0u);
    const uint32_t n0 = StreamingSide::DecodeCounter(received[c][0]);
    for (size_t k = 0; k < received[c].size(); ++k) {
      ASSERT_EQ(received[c][k], StreamingSide::Encode(c, n0 + k)) << c << " " << k;
    }
  }

  // Output: the device consumed the host's frames in order, bit-exact.
  const std::vector<uint32_t> consumed = device.Streaming().ConsumedOut();
  // The stream's start may place the first output period a few frames
  // into the host's first half; from there on every frame arrives.
  size_t first = 0;
  while (first < consumed.size() && consumed[first] == 0) ++first;
  first -= first % kOutputs;
  ASSERT_LT(first, consumed.size()) << "the host's output never reached the device";
  const ULONGLONG start = consumed[first] & 0xFFFFF;
  ASSERT_LT(start, kFrames);
  // Every frame that arrives is the host's, whole and in order.
  ULONGLONG last = start;
  size_t arrived = 0;
  for (size_t f = first; f + kOutputs <= consumed.size(); f += kOutputs) {
    if (consumed[f] == 0) continue;
    const ULONGLONG k = consumed[f] & 0xFFFFF;
    ASSERT_TRUE(arrived == 0 || k > last) << f;
    for (ULONG c = 0; c < kOutputs; ++c) ASSERT_EQ(consumed[f + c], HostSample(c, k)) << f;
    last = k;
    ++arrived;
  }
  EXPECT_GT(arrived, size_t(written) / 2);
  if (gapless) {
    // The last halves written may still wait in the device at the stop.
    const size_t played = size_t(written) - 6 * kFrames - start;
    ASSERT_GE((consumed.size() - first) / kOutputs, played);
    for (size_t f = 0; f < played; ++f) {
      for (ULONG c = 0; c < kOutputs; ++c)
        ASSERT_EQ(consumed[first + f * kOutputs + c], HostSample(c, start + f)) << f;
    }
  }
}

TEST_P(ControlFilterStreamEndToEnd, TenSecondsOfHalfBuffers) { RunTenSeconds(false); }

TEST_P(ControlFilterStreamEndToEnd, TenSecondsOfHalfBuffersWithoutAnOutputGap) { RunTenSeconds(true); }

INSTANTIATE_TEST_SUITE_P(CallerWidths, ControlFilterStreamEndToEnd, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Caller64" : "Caller32"; });

}  // namespace
