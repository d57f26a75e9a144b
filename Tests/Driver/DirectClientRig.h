// A direct client's device and host on the simulated device loop: a device
// double, a host with double buffers and two events answering every event
// the way the ASIO driver does (read the finished input half, fill the other
// output half, report it done), and the checks of what crossed.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "AudioInterfaceRig.h"
#include "DirectClientStream.h"

namespace direct_rig {

using rig::InSample;
using rig::RenderValue;

constexpr ULONG kInputs = 6;  // the default configuration's client channels
constexpr ULONG kOutputs = 4;

class FakeDevice final : public DirectClientDevice {
 public:
  bool IsPnpStarted() override { return pnpStarted; }
  bool IsModelStarted() override { return modelStarted; }
  ULONG PollClockStatus() override { return clockStatus; }
  void RaiseControlEvent() override { ++controlEvents; }
  ULONG DriverBufferSize() override { return driverBufferSize; }
  void GetBufferLimits(ULONG* minimum, ULONG* maximum, LONG* granularity) override {
    *minimum = bufferMinimum;
    *maximum = bufferMaximum;
    *granularity = bufferGranularity;
  }

  bool pnpStarted = true;
  bool modelStarted = true;
  ULONG clockStatus = 1;
  int controlEvents = 0;
  ULONG driverBufferSize = 512;
  ULONG bufferMinimum = 64;
  ULONG bufferMaximum = 4096;
  LONG bufferGranularity = 32;
};

// The host side: double buffers of `frames` frames per half and channel.
class Host {
 public:
  // `low`: the buffers lie below 4 GiB, where a 32-bit host's would.
  Host(DirectClientStream& client, ULONG frames, bool low = false) : client_(client), frames_(frames) {
    arenaBytes_ = size_t(frames) * 4 * 2 * (kInputs + kOutputs);
    if (low) {
      void* p = mmap(nullptr, arenaBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
      arena_ = p == MAP_FAILED ? nullptr : static_cast<uint32_t*>(p);
      mapped_ = arena_ != nullptr;
    } else {
      storage_.assign(arenaBytes_ / 4, 0);
      arena_ = storage_.data();
    }
    uint32_t* next = arena_;
    for (ULONG h = 0; h < 2 && arena_; ++h) {
      for (ULONG c = 0; c < kInputs; ++c, next += frames) in[h][c] = next;
      for (ULONG c = 0; c < kOutputs; ++c, next += frames) out[h][c] = next;
      for (ULONG c = 0; c < kInputs; ++c) inPointers[c][h] = reinterpret_cast<BYTE*>(in[h][c]);
      for (ULONG c = 0; c < kOutputs; ++c) outPointers[c][h] = reinterpret_cast<BYTE*>(out[h][c]);
    }
    for (ULONG h = 0; h < 2; ++h) KeInitializeEvent(&events[h], NotificationEvent, FALSE);
    done = [this](ULONG half) { return client_.BufferDone(half); };
    position = [this] { return client_.Position(); };
  }
  ~Host() {
    if (mapped_) munmap(arena_, arenaBytes_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // The host's memory: both halves of every channel, inputs then outputs.
  const BYTE* Arena() const { return reinterpret_cast<const BYTE*>(arena_); }
  size_t ArenaBytes() const { return arenaBytes_; }
  ULONG Bytes() const { return frames_ * 4; }
  NTSTATUS Register() {
    NTSTATUS s = client_.MapInputBuffers(inPointers, Bytes());
    if (NT_SUCCESS(s)) s = client_.MapOutputBuffers(outPointers, Bytes());
    if (NT_SUCCESS(s)) s = client_.RegisterEvents(Handle(0), Handle(1));
    return s;
  }
  static HANDLE Handle(ULONG h) { return reinterpret_cast<HANDLE>(uintptr_t(0x40 + h)); }

  // After every device period: answers the event that is set, if any.
  void Poll() {
    bool set0 = KeReadStateEvent(&events[0]) != 0, set1 = KeReadStateEvent(&events[1]) != 0;
    ASSERT_FALSE(set0 && set1) << "two boundaries in one period";
    if (set0 || set1) OnEvent(set0 ? 0 : 1);
  }
  void OnEvent(ULONG h) {
    KeClearEvent(&events[h]);
    // A deferring host reports the half it finished only once the driver
    // has already moved on to it.
    if (deferDone) DoDeferred();
    seen.push_back({h, position()});
    ULONG other = h ^ 1;
    // The priming event (position 0) comes before anything was captured.
    if (position() != 0 && readInput) {
      for (ULONG f = 0; f < frames_; ++f) {
        std::vector<uint32_t> frame(kInputs);
        for (ULONG c = 0; c < kInputs; ++c) frame[c] = in[other][c][f];
        received.push_back(frame);
      }
    }
    for (ULONG f = 0; f < frames_; ++f) {
      for (ULONG c = 0; c < kOutputs; ++c) {
        out[other][c][f] = RenderValue(3, written_ + f, c);
        expected.push_back(out[other][c][f]);
      }
    }
    written_ += frames_;
    if (skipDone) {
      skipDone = false;
      return;
    }
    if (deferDone) {
      deferred.push_back(other);
      return;
    }
    results.push_back(done(other));
  }
  void DoDeferred() {
    for (ULONG h : deferred) results.push_back(done(h));
    deferred.clear();
  }

  KEVENT events[2];
  uint32_t* in[2][kInputs] = {};
  uint32_t* out[2][kOutputs] = {};
  // How the host reports a finished half and reads the position.
  std::function<NTSTATUS(ULONG)> done;
  std::function<ULONGLONG()> position;
  BYTE* inPointers[kDirectChannels][2] = {};
  BYTE* outPointers[kDirectChannels][2] = {};
  std::vector<std::pair<ULONG, ULONGLONG>> seen;  // {event half, position when seen}
  std::vector<std::vector<uint32_t>> received;
  std::vector<uint32_t> expected;
  std::vector<NTSTATUS> results;
  std::vector<ULONG> deferred;
  bool readInput = true;
  bool skipDone = false;
  bool deferDone = false;

 private:
  DirectClientStream& client_;
  ULONG frames_;
  ULONGLONG written_ = 0;
  std::vector<uint32_t> storage_;
  uint32_t* arena_ = nullptr;
  size_t arenaBytes_ = 0;
  bool mapped_ = false;
};

// The device loop with a host whose events are user handles.
class HostRig : public rig::AudioRig {
 protected:
  void SetUp() override {
    rig::AudioRig::SetUp();
    KrKernel::UserHandleTable table;
    table.reference = [this](HANDLE handle, bool) -> PVOID {
      for (ULONG h = 0; h < 2; ++h) {
        if (host && handle == Host::Handle(h)) {
          ++references;
          return &host->events[h];
        }
      }
      return nullptr;
    };
    table.dereference = [this](PVOID) {
      --references;
      return true;
    };
    KrKernel::SetUserHandleTable(table);
  }
  void TearDown() override {
    host.reset();
    EXPECT_EQ(references, 0);
    KrKernel::SetUserHandleTable({});
    rig::AudioRig::TearDown();
  }
  void Run(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      loop.Tick();
      host->Poll();
    }
  }
  // Events alternate from half 1, the position a multiple of `period` frames.
  void ExpectAlternating(ULONGLONG period, size_t from = 0) {
    ASSERT_GT(host->seen.size(), from + 4);
    for (size_t k = from; k < host->seen.size(); ++k) {
      EXPECT_EQ(host->seen[k].first, (k - from) % 2 == 0 ? 1u : 0u) << k;
      EXPECT_EQ(host->seen[k].second, (k - from) * period) << k;
    }
  }
  void ExpectContinuousInput() {
    ASSERT_GT(host->received.size(), 0u);
    ULONG n0 = host->received[0][0] & 0xFFFFFF;
    for (size_t k = 0; k < host->received.size(); ++k) {
      for (ULONG c = 0; c < kInputs; ++c) ASSERT_EQ(host->received[k][c], InSample(c, ULONG(n0 + k))) << k;
    }
  }
  // The device played the host's output halves back to back, bit-exact
  // (the last halves may not have played yet).
  void ExpectOutput(ULONG frames) {
    size_t first = FirstSound();
    size_t count = host->expected.size() / kOutputs - 4 * frames;
    ASSERT_GE(output.size(), first + count);
    for (size_t k = 0; k < count; ++k) {
      for (ULONG c = 0; c < kOutputs; ++c) {
        ASSERT_EQ(output[first + k][c], host->expected[k * kOutputs + c]) << k << " " << c;
      }
    }
  }

  FakeDevice model;
  std::unique_ptr<Host> host;
  int references = 0;
};

}  // namespace direct_rig
