// The MIDI side: one output pump tick with 1, 100 and 1000 queued events;
// output of short messages and of SysEx through the pump; received raw bytes
// through the parser and received SysEx packets through the ring, each read
// back. Ratios are against a baseline measured in the same run: an idle pump
// tick ("x_idle"), the 1 ms period ("x_period") and memcpy of the same bytes
// ("x_memcpy"). "steady_allocs" counts pool allocations attempted in the timed
// loop after a warm-up (goal: 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "../../Tests/Driver/MidiFakeDevice.h"
#include "kr_kernel_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using miditest::FakeMidiDevice;

struct NullOutput : MidiOutputClientCallback {
  void OnBufferDone(MidiOutputClient*, const void*) override {}
  void OnConfigurationChanged(MidiOutputClient* c, ULONG id) override { c->identifier = id; }
};

struct NullInput : MidiInputClientCallback {
  LONG OnMessage(MidiInputClient*, LONGLONG, const UCHAR*, ULONG, bool) override { return 1; }
  void OnDataAvailable(MidiInputClient*) override {}
  void OnConfigurationChanged(MidiInputClient* c, ULONG id) override { c->identifier = id; }
};

// One device with a configuration applied, MIDI running, one output and one
// active input client.
struct Rig {
  Rig() {
    device.keepPackets = false;
    engine.Initialize();
    MidiConfiguration c{};
    c.identifier = 1;
    c.inputPortCount = 1;
    c.inputPortNames = names;
    c.inputPortValues = values;
    c.outputPortCount = 1;
    c.outputPortNames = names;
    c.outputPortValues = values;
    c.outputPacingRates = rates;
    engine.ApplyConfiguration(c);
    device.state = kMidiStateRunning;
    out = midi.OpenOutputClient(&outputSink, 0);
    in = midi.OpenInputClient(&inputSink, 0);
    midi.SetInputClientActive(in, true);
  }
  ~Rig() {
    midi.CloseOutputClient(out);
    midi.CloseInputClient(in);
  }
  void Pump() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    engine.MidiOutputPump();
    KeLowerIrql(old);
  }
  void Send(const std::vector<UCHAR>& bytes) { midi.SendOutput(out, 0, bytes.data(), ULONG(bytes.size())); }
  size_t Drain() {
    size_t n = 0;
    UCHAR buffer[512];
    LONGLONG time;
    bool complete;
    for (LONG r; (r = ReadInput(in, &time, buffer, sizeof buffer, &complete)) > 0;) n += size_t(r);
    return n;
  }

  const WCHAR* names[1] = {u"Corvix DJ KR4400"};
  LONG values[1] = {0};
  ULONG rates[1] = {0};
  FakeMidiDevice device;
  MidiPortEngine engine{&device, &device};
  MidiInterface midi{&engine, &device};
  NullOutput outputSink;
  NullInput inputSink;
  MidiOutputClient* out = nullptr;
  MidiInputClient* in = nullptr;
};

std::vector<UCHAR> NoteOns(size_t count) {
  std::vector<UCHAR> b;
  for (size_t i = 0; i < count; ++i) b.insert(b.end(), {0x90, UCHAR(i & 0x7F), 0x40});
  return b;
}

double MemcpyNs(size_t bytes) {
  std::vector<UCHAR> src(bytes, 0x11), dst(bytes);
  const int rounds = 20000;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
}

double IdleTickNs() {
  Rig rig;
  const int rounds = 20000;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) rig.Pump();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / rounds;
}

// Pool allocations attempted from Begin to End (the first one would fail;
// a steady loop has none).
struct AllocationProbe {
  void Begin() {
    before = KrKernel::InjectedFailureCount();
    KrKernel::FailNthAllocation(1);
  }
  double End() {
    const uint64_t n = KrKernel::InjectedFailureCount() - before;
    KrKernel::ClearAllocationFailures();
    return double(n);
  }
  uint64_t before = 0;
};

// Runs round once to warm up, then times it; bytes is the MIDI bytes a
// round moves.
template <class Round>
void MeasureRounds(benchmark::State& state, Round& round, size_t bytes) {
  static const double perByte = MemcpyNs(4096) / 4096;
  round();
  AllocationProbe probe;
  probe.Begin();
  const auto t0 = Clock::now();
  for (auto _ : state) round();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(state.iterations());
  state.counters["steady_allocs"] = probe.End();
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["x_memcpy"] = ns / (perByte * double(bytes));
}

void PumpTick(benchmark::State& state) {
  const size_t queued = size_t(state.range(0));
  static const double idle = IdleTickNs();
  Rig rig;
  rig.Send(NoteOns(queued));
  rig.Pump();  // warm-up: the node pool holds every event from now on
  rig.Send(NoteOns(rig.device.packetCount));
  rig.device.packetCount = 0;
  AllocationProbe probe;
  probe.Begin();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.Pump();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    state.SetIterationTime(ns * 1e-9);
    total += ns;
    // Top the queue up again with what the tick sent.
    const size_t sent = rig.device.packetCount;
    rig.device.packetCount = 0;
    rig.Send(NoteOns(sent));
  }
  state.counters["steady_allocs"] = probe.End();
  const double ns = total / double(state.iterations());
  state.counters["x_idle"] = ns / idle;
  state.counters["x_period"] = ns / 1e6;
}
BENCHMARK(PumpTick)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime();

// Bytes through send and pump until every packet has gone.
void OutputThroughput(benchmark::State& state, const std::vector<UCHAR>& bytes) {
  Rig rig;
  auto round = [&] {
    rig.Send(bytes);
    for (int i = 0; i < 1000 && (rig.engine.Port(0)->current || MidiPortEngine::QueueFirst(&rig.engine.Port(0)->mainQueue)); ++i) rig.Pump();
  };
  MeasureRounds(state, round, bytes.size());
}

void OutputShortMessages(benchmark::State& state) { OutputThroughput(state, NoteOns(64)); }
BENCHMARK(OutputShortMessages);

void OutputSysex(benchmark::State& state) {
  std::vector<UCHAR> sysex(3001, 0x22);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  OutputThroughput(state, sysex);
}
BENCHMARK(OutputSysex);

// One bulk IN transfer through the engine's walk into the input client's
// ring, read back whole.
void InputThroughput(benchmark::State& state, MidiPacketLayout layout, const std::vector<UCHAR>& transfer,
                     size_t midiBytes) {
  Rig rig;
  rig.device.layout = layout;
  auto round = [&] {
    rig.engine.MidiInputPacketCallback(transfer.data(), ULONG(transfer.size()));
    benchmark::DoNotOptimize(rig.Drain());
  };
  MeasureRounds(state, round, midiBytes);
}

// Raw running-status bytes in byte-count packets: the parser's path.
void InputRawParser(benchmark::State& state) {
  std::vector<UCHAR> transfer;
  const std::vector<UCHAR> stream = [] {
    std::vector<UCHAR> s = {0x90};
    for (int i = 0; i < 200; ++i) s.insert(s.end(), {UCHAR(i & 0x7F), 0x40});
    return s;
  }();
  for (size_t i = 0; i < stream.size(); i += 3) {
    UCHAR p[4] = {0, 0, 0, UCHAR(std::min<size_t>(3, stream.size() - i))};
    std::memcpy(p, &stream[i], p[3]);
    transfer.insert(transfer.end(), p, p + 4);
  }
  InputThroughput(state, MidiPacketLayout::ByteCount, transfer, stream.size());
}
BENCHMARK(InputRawParser);

// A SysEx in standard packets: the ring's byte chain path.
void InputSysexRing(benchmark::State& state) {
  std::vector<UCHAR> transfer = {0x04, 0xF0, 0x01, 0x02};
  for (int i = 0; i < 200; ++i) transfer.insert(transfer.end(), {0x04, 0x10, 0x11, 0x12});
  transfer.insert(transfer.end(), {0x06, 0x13, 0xF7, 0x00});
  InputThroughput(state, MidiPacketLayout::Standard, transfer, 3 + 200 * 3 + 2);
}
BENCHMARK(InputSysexRing);

}  // namespace

BENCHMARK_MAIN();
