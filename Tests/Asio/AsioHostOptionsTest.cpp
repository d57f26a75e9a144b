// The test host's command line.
#include <gtest/gtest.h>

#include "HostOptions.h"

namespace {

TEST(AsioHostOptions, ParsesAndRefuses) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    const char* error;
  } cases[] = {
      {{"--buffer", "256", "--rate", "48000", "--inputs", "0,1,3", "--switches", "100", "--verbose"}, true, ""},
      {{"--buffer", "0"}, false, "bad buffer size: 0 (a number of frames, 1 or more)"},
      {{"--buffer"}, false, "--buffer needs a value"},
      {{"--rate", "48k"}, false, "bad sample rate: 48k"},
      {{"--inputs", "0,,1"}, false, "bad channel list: 0,,1"},
      {{"--outputs", "80"}, false, "bad channel list: 80"},
      {{"--delay", "-1"}, false, "bad delay: -1"},
      {{"--frobnicate"}, false, "unknown option: --frobnicate"},
      {{"--sine", "0"}, false, "bad sine frequency: 0"},
      {{"--sine", "440", "--play", "a.wav"}, false, "--sine and --play exclude each other"},
      {{"--seconds", "-1"}, false, "bad number of seconds: -1"},
      {{"--drift", "100"}, false, "--drift needs --machine"},
      {{"--machine", "--drift", "9000"}, false, "bad drift: 9000"},
      {{"--virtual-clock", "--seconds", "1"}, false, "--virtual-clock needs --machine"},
      {{"--machine", "--virtual-clock", "--seconds", "0"}, false, "--virtual-clock needs a length (--seconds or --switches)"},
      {{"--driver", "KR4400", "--clsid", "{00000000-0000-0000-0000-000000000000}"}, false,
       "--driver and --clsid exclude each other"},
      {{"--json"}, false, "--json needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"asio-host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    AsioHost::Options o;
    std::string error;
    EXPECT_EQ(AsioHost::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.ok) << c.args[0];
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(o.bufferSize, 256);
      EXPECT_EQ(o.sampleRate, 48000.0);
      EXPECT_EQ(o.inputs, (std::vector<long>{0, 1, 3}));
      EXPECT_TRUE(o.verbose && o.Streams());
    }
  }
  AsioHost::Options plain;
  const char* argv[] = {"asio-host", "--register", "Vantor.dll"};
  std::string error;
  ASSERT_TRUE(AsioHost::ParseOptions(3, argv, &plain, &error));
  EXPECT_FALSE(plain.Streams());
  EXPECT_EQ(plain.registerModule, "Vantor.dll");

  // The run command's host: the machine booted here, a sine, a status
  // screen, a length in seconds (0: until Ctrl-C).
  AsioHost::Options run;
  const char* runArgs[] = {"asio-host", "--machine", "--drift", "-500", "--sine", "440", "--seconds", "0", "--status"};
  ASSERT_TRUE(AsioHost::ParseOptions(9, runArgs, &run, &error)) << error;
  EXPECT_TRUE(run.machine && run.status && run.Streams());
  EXPECT_EQ(run.driftPpm, -500.0);
  EXPECT_EQ(run.sineHz, 440.0);
  EXPECT_EQ(run.seconds, 0.0);
}

}  // namespace
