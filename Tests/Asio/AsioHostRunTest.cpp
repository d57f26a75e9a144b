// The test host and the simulator front end as a user runs them: the
// programs started with a command line, on the simulated machine's virtual
// clock. A setting the driver refuses or a file that cannot be used is named
// in words before anything streams; a host late in its switches FAILs with
// the count; a clean run PASSes, its recording holds every frame without a
// click and its JSON summary matches what it printed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "SimStreaming.h"
#include "Wav.h"

namespace {

using SimUsb::StreamingSide;

struct Result {
  int code = -1;
  std::string output;  // standard output and standard error
};

Result Run(const std::string& program, const std::vector<std::string>& args) {
  std::string command = program;
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Result Host(std::vector<std::string> args) { return Run(KR_ASIO_HOST, args); }
Result Simulator(std::vector<std::string> args) { return Run(KR_SIM, args); }

// Names of this process's own: two runs of the suite at once never share a file.
std::string Temp(const std::string& name) {
  return testing::TempDir() + "asio-host-run-" + std::to_string(getpid()) + "-" + name;
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

nlohmann::json ReadJson(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());  // throws (fails the test) on malformed JSON
}

// The loop line's delay when the host asks the controller for a loopback
// with no delay of its own (high speed, 44100 Hz): part of the measured
// round trip, not of the driver's latency.
uint32_t SimLoopLineDelay() {
  StreamingSide side;
  side.Configure(true, 4, 6, 0x01, 0x82, 0x83);
  side.SetRate(44100);
  side.SetLoopback(true, 0);
  return side.Loop().lineDelay;
}

// The machine booted in the host, on the virtual clock, one second of 64 frames.
std::vector<std::string> Machine(std::vector<std::string> more) {
  std::vector<std::string> args = {"--machine", "--virtual-clock", "--seconds", "1", "--buffer", "64"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(AsioHostRun, BadInputIsNamedBeforeAnythingStreams) {
  const std::string wav48 = Temp("48k.wav");
  AsioHost::Wav tone;
  tone.channels = 2;
  tone.rate = 48000;
  tone.samples.assign(2 * 4800, 0x1000000);
  std::string error;
  ASSERT_TRUE(AsioHost::WriteWav(wav48, tone, &error)) << error;
  const std::string unwritable = Temp("no-such-folder/take.wav");
  const std::string sizes = "64 to 4096 frames in steps of 32";
  struct Case {
    bool host;  // else the simulator
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {true, Machine({"--buffer", "0"}), "bad buffer size: 0 (a number of frames, 1 or more)"},
      {true, Machine({"--buffer", "7"}), "buffer size 7 frames is not one the driver takes: " + sizes},
      {true, Machine({"--buffer", "32"}), "buffer size 32 frames is not one the driver takes: " + sizes},
      {true, Machine({"--buffer", "8192"}), "buffer size 8192 frames is not one the driver takes: " + sizes},
      {true, Machine({"--rate", "12345"}), "the driver does not run at 12345 Hz"},
      {true, Machine({"--rate", "48000"}), "it runs at 44100 Hz"},
      {true, Machine({"--record", unwritable}), "cannot write " + unwritable},
      {true, Machine({"--frobnicate"}), "unknown option: --frobnicate"},
      {true, Machine({"--play", wav48}), wav48 + " is at 48000 Hz but the stream runs at 44100 Hz"},
      {true, Machine({"--json", unwritable}), "cannot write the summary " + unwritable},
      {true, Machine({"--driver", "Nobody"}), "no ASIO driver named \"Nobody\" is registered"},
      {true, {"--buffer", "64", "--seconds", "1"}, "no KR4400 found"},
      {false, {"--frobnicate"}, "unknown option: --frobnicate"},
      {false, {"-3"}, "bad number of seconds: -3"},
      {false, {"--drift", "5000"}, "--drift takes a value in ppm from -1000 to 1000"},
      {false, {"1", "--record", unwritable}, "cannot write " + unwritable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.host ? "asio-host" : "kr4400-sim") + std::string(" ") + c.args.back());
    Result r = c.host ? Host(c.args) : Simulator(c.args);
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // Nothing streamed: no buffers were made and no status line came.
    EXPECT_EQ(r.output.find("Latencies at 64 frames"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Streamed:"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("\nt="), std::string::npos) << r.output;
  }
  // The JSON summary of a refused run carries the reason.
  const std::string json = Temp("refused.json");
  Result refused = Host(Machine({"--buffer", "7", "--json", json}));
  EXPECT_EQ(refused.code, 2) << refused.output;
  nlohmann::json j = ReadJson(json);
  EXPECT_EQ(j["result"], "FAIL");
  EXPECT_EQ(j["started"], false);
  ASSERT_EQ(j["failures"].size(), 1u);
  EXPECT_EQ(j["failures"][0], "buffer size 7 frames is not one the driver takes: " + sizes);
  std::remove(json.c_str());
  // Without a machine the hint names the option that boots one.
  Result none = Host({"--buffer", "64", "--seconds", "1"});
  EXPECT_NE(none.output.find("pass --machine"), std::string::npos) << none.output;
  EXPECT_FALSE(Exists(unwritable));
  std::remove(wav48.c_str());
}

// The hosts' list of ASIO drivers holds the KR4400 once the machine is
// booted, and a driver is picked from it by name.
TEST(AsioHostRun, DriversAreListedAndPickedByName) {
  Result list = Host({"--machine", "--list"});
  EXPECT_EQ(list.code, 0) << list.output;
  EXPECT_NE(list.output.find("ASIO drivers: 1\n  KR4400"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("{F4032BC1-5036-4556-A305-7022AD85A20F}"), std::string::npos) << list.output;
  Result none = Host({"--list"});
  EXPECT_NE(none.output.find("ASIO drivers: 0"), std::string::npos) << none.output;
  Result byName = Host({"--machine", "--virtual-clock", "--driver", "KR4400", "--switches", "50", "--buffer", "256"});
  EXPECT_EQ(byName.code, 0) << byName.output;
  EXPECT_NE(byName.output.find("Driver: KR4400 ASIO"), std::string::npos) << byName.output;
  // The host asks for the stop after its 50th switch; the clock runs on while
  // the driver stops, so a switch already due then may still arrive.
  const bool fifty = byName.output.find("Streamed: 50 switches of 256 frames") != std::string::npos;
  const bool fiftyOne = byName.output.find("Streamed: 51 switches of 256 frames") != std::string::npos;
  EXPECT_TRUE(fifty || fiftyOne) << byName.output;
}

// A host that sleeps 5 ms in each 64-frame switch (1.45 ms of audio) is late
// in nearly every one: the run FAILs and says how often.
TEST(AsioHostRun, ADelayInTheSwitchFailsWithTheCounts) {
  const std::string json = Temp("delay.json");
  Result r = Host(Machine({"--delay", "5", "--json", json}));
  EXPECT_EQ(r.code, 1) << r.output;
  nlohmann::json j = ReadJson(json);
  EXPECT_EQ(j["result"], "FAIL");
  EXPECT_EQ(j["settings"]["delay_ms"], 5);
  const long late = j["late"], breaks = j["breaks"];
  EXPECT_GT(late, j["switches"].get<long>() / 2);
  EXPECT_GT(breaks, 0);
  EXPECT_NE(r.output.find("FAIL: " + std::to_string(late) + " late buffer switches"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("FAIL: " + std::to_string(breaks) + " input break"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - 5), "FAIL\n");
  std::remove(json.c_str());
}

// 20 s at 64 frames with a 440 Hz sine, recorded: PASS; the summary matches
// the run; the file holds every input frame of every switch: the counter
// inputs without a break, the marker's return after one delay throughout,
// the looped sine without a click.
TEST(AsioHostRun, ACleanRunRecordsEveryFrameWithoutAClick) {
  const std::string wav = Temp("clean.wav"), json = Temp("clean.json");
  Result r = Host({"--machine", "--virtual-clock", "--seconds", "20", "--buffer", "64", "--sine", "440", "--record", wav,
                   "--json", json});
  ASSERT_EQ(r.code, 0) << r.output;
  nlohmann::json j = ReadJson(json);
  EXPECT_EQ(j["result"], "PASS");
  EXPECT_EQ(j["settings"]["buffer"], 64);
  EXPECT_EQ(j["settings"]["rate"], 44100);
  EXPECT_EQ(j["settings"]["inputs"], 6);
  EXPECT_EQ(j["settings"]["outputs"], 4);
  EXPECT_EQ(j["settings"]["record"], wav);
  EXPECT_EQ(j["late"], 0);
  EXPECT_EQ(j["breaks"], 0);
  EXPECT_EQ(j["repeated_frames"], 0);
  EXPECT_TRUE(j["failures"].empty());
  const long switches = j["switches"];
  // 20 s of 64-frame periods, less the stream's start on the bus (a few
  // milliseconds).
  EXPECT_GE(switches, static_cast<long>(20 * 44100 / 64 - 0.030 * 44100 / 64) - 2);
  EXPECT_LE(switches, 20 * 44100 / 64 + 1);
  EXPECT_NE(r.output.find("Streamed: " + std::to_string(switches) + " switches of 64 frames, position " +
                          std::to_string(j["position"].get<long>())),
            std::string::npos)
      << r.output;
  const long measured = j["latency"]["measured_min"];
  EXPECT_EQ(j["latency"]["measured_max"], measured);
  EXPECT_EQ(j["latency"]["reported"], j["latency"]["reported_input"].get<long>() + j["latency"]["reported_output"].get<long>());
  // PASS holds the reported latency to the round trip less the loop line's
  // own frames, to one frame; the summary says by how much.
  const long line = j["latency"]["line_delay"];
  EXPECT_EQ(line, long(SimLoopLineDelay()));
  EXPECT_EQ(j["latency"]["difference"], measured - line - j["latency"]["reported"].get<long>());
  EXPECT_LE(std::labs(j["latency"]["difference"].get<long>()), 1);
  EXPECT_EQ(j["latency"]["checked"], true);

  AsioHost::Wav file;
  std::string error;
  ASSERT_TRUE(AsioHost::ReadWav(wav, &file, &error)) << error;
  ASSERT_EQ(file.channels, 6);
  EXPECT_EQ(file.rate, 44100u);
  const size_t frames = file.samples.size() / 6;
  ASSERT_EQ(frames, static_cast<size_t>(switches) * 64);
  auto at = [&](size_t frame, int channel) { return static_cast<uint32_t>(file.samples[frame * 6 + channel]); };
  // The first switch comes before anything was captured.
  long counterBreaks = 0, markerErrors = 0, clicks = 0, silent = 0;
  for (size_t f = 65; f < frames; ++f)
    for (int c : {4, 5})
      counterBreaks += StreamingSide::DecodeCounter(at(f, c)) != ((StreamingSide::DecodeCounter(at(f - 1, c)) + 1) & 0xFFFFFF);
  // In 4 brings back Out 4, which played In 5 as the host read it.
  size_t back = 64;
  while (back < frames && at(back, 3) == 0) ++back;
  ASSERT_LT(back + 44100, frames) << "the marker never came back";
  for (size_t f = back; f < frames; ++f)
    markerErrors += at(f, 3) != StreamingSide::Encode(4, StreamingSide::DecodeCounter(at(f, 4)) - static_cast<uint32_t>(measured));
  // Ins 1-3 bring back the sine of amplitude 2^30 - 1: from one frame to
  // the next it moves by at most 2 sin(pi f / fs) of its amplitude.
  const double maxStep = 2 * std::sin(M_PI * 440 / 44100) * 0x3FFFFFFF + 2;
  for (int c : {0, 1, 2}) {
    size_t start = 64;
    while (start < frames && at(start, c) == 0) ++start;
    ASSERT_LT(start + 44100, frames) << "the sine never came back on input " << c;
    for (size_t f = start + 1; f < frames; ++f) {
      const double step = std::fabs(static_cast<double>(file.samples[f * 6 + c]) - file.samples[(f - 1) * 6 + c]);
      clicks += step > maxStep;
      // The sine meets zero only in passing, never on two frames in a row.
      silent += file.samples[f * 6 + c] == 0 && file.samples[(f - 1) * 6 + c] == 0;
    }
  }
  EXPECT_EQ(counterBreaks, 0);
  EXPECT_EQ(markerErrors, 0);
  EXPECT_EQ(clicks, 0);
  EXPECT_EQ(silent, 0);
  std::remove(wav.c_str());
  std::remove(json.c_str());
}

// The simulator at full speed (one second, real time: the simulator has no
// virtual clock) shows what changes with the bus, and records the
// application's capture pin: Stereo In 1-2 as 16-bit, the controller's test
// signal with the channel number in each sample's top byte.
TEST(Kr4400Sim, FullSpeedShowsTheBus) {
  Result r = Simulator({"1", "--full-speed"});
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("the driver refuses to stream"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("bus: full speed, 1000 packets a second, feedback 3 bytes (10.14 frames per 1 ms frame)"),
            std::string::npos)
      << r.output;
  // The driver's client channels are its device model's (4 and 6) at either
  // speed; the reduced controller carries the first two of each.
  EXPECT_NE(r.output.find("controller: 2 outputs, 2 inputs; the driver exposes 4 outputs, 6 inputs to clients"),
            std::string::npos)
      << r.output;
  // A full-speed packet is at most 1023 bytes and holds a 1 ms packet of
  // 45 frames of the two 32-bit channels.
  for (const char* endpoint : {"0x01 audio OUT   max packet ", "0x82 audio IN    max packet "}) {
    size_t at = r.output.find(endpoint);
    ASSERT_NE(at, std::string::npos) << r.output;
    const long bytes = std::strtol(r.output.c_str() + at + std::strlen(endpoint), nullptr, 10);
    EXPECT_GE(bytes, 45 * 2 * 4) << endpoint;
    EXPECT_LE(bytes, 1023) << endpoint;
  }
}

// The reduced full-speed controller's frames are not the driver's groups, so
// the driver refuses to stream on it; the application's capture pin is
// recorded at high speed.
TEST(Kr4400Sim, RecordsTheCapturePin) {
  const std::string wav = Temp("sim.wav");
  // Three seconds in real time: the boot and the stream's start take a good
  // part of the first one on a busy machine.
  Result r = Simulator({"3", "--record", wav});
  ASSERT_EQ(r.code, 0) << r.output;
  AsioHost::Wav file;
  std::string error;
  ASSERT_TRUE(AsioHost::ReadWav(wav, &file, &error)) << error;
  ASSERT_EQ(file.channels, 2);
  EXPECT_EQ(file.rate, 44100u);
  // The simulator runs in real time: how much it records depends on how busy
  // the machine is, so only that it recorded the test signal counts.
  ASSERT_GT(file.samples.size(), 0u);
  long wrongChannel = 0, signal = 0;
  for (size_t f = 0; f < file.samples.size() / 2; ++f)
    for (uint32_t c = 0; c < 2; ++c) {
      const uint32_t v = static_cast<uint32_t>(file.samples[2 * f + c]);
      if (v == 0) continue;
      ++signal;
      wrongChannel += StreamingSide::DecodeChannel(v) != c;
    }
  EXPECT_GT(signal, 0);
  EXPECT_EQ(wrongChannel, 0);
  std::remove(wav.c_str());
}

}  // namespace
