// The test host's command line.
#include <gtest/gtest.h>

#include "HostOptions.h"
#include "Summary.h"

namespace {

// Feeds argument lists to the option parser and hand-filled run summaries to the judge, with no
// stream or driver involved. The first test checks that a command line either fills an Options or
// is refused with an exact message. The second starts from one passing summary, changes copies of
// it, and checks the verdict, the wording of the cause and the JSON result. Both compare whole
// messages, so rewording one in the host means changing its row here.
TEST(AsioHostOptions, ParsesAndRefuses) {
  // A row that aims at one refusal has to get past the others: drift 9000 comes with --machine,
  // because --drift without it is refused with a different message.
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
    // The program's name fills argv[0], as in a real main, so the row's own arguments start at
    // index 1.
    std::vector<const char*> argv = {"asio-host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh options and error text for each row, so no setting or message carries over from the
    // row before.
    AsioHost::Options o;
    std::string error;
    EXPECT_EQ(AsioHost::ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.ok) << c.args[0];
    // Checked for accepted rows too: their expected text is empty, so success must leave no
    // message behind.
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      // These values belong to the one accepted row; a second accepted row would need its own
      // expectations.
      EXPECT_EQ(o.bufferSize, 256);
      EXPECT_EQ(o.sampleRate, 48000.0);
      EXPECT_EQ(o.inputs, (std::vector<long>{0, 1, 3}));
      EXPECT_TRUE(o.verbose && o.Streams());
    }
  }
  AsioHost::Options plain;
  const char* argv[] = {"asio-host", "--register", "Vantor.dll"};
  std::string error;
  // The count is written by hand and must match the array: the program name plus two arguments.
  ASSERT_TRUE(AsioHost::ParseOptions(3, argv, &plain, &error));
  EXPECT_FALSE(plain.Streams());
  EXPECT_EQ(plain.registerModule, "Vantor.dll");

  // The run command's host: the machine booted here, a sine, a status
  // screen, a length in seconds (0: until Ctrl-C).
  AsioHost::Options run;
  // The -500 must be read as the value of --drift although it starts with a dash. Zero seconds is
  // accepted here, while the table above refuses it together with --virtual-clock.
  const char* runArgs[] = {"asio-host", "--machine", "--drift", "-500", "--sine", "440", "--seconds", "0", "--status"};
  ASSERT_TRUE(AsioHost::ParseOptions(9, runArgs, &run, &error)) << error;
  EXPECT_TRUE(run.machine && run.status && run.Streams());
  EXPECT_EQ(run.driftPpm, -500.0);
  EXPECT_EQ(run.sineHz, 440.0);
  EXPECT_EQ(run.seconds, 0.0);
}

// The verdict: a clean looped run passes; each fault alone fails it with
// its cause in words (a run that only started and was stopped by Ctrl-C
// among them, and a reported latency that is not the round trip less the
// loop line).
TEST(AsioHostVerdict, EachFaultAloneFailsTheRunWithItsCause) {
  // The baseline for every case below; it must pass by itself, or a failure could not be pinned on
  // the single change made to a copy.
  AsioHost::RunSummary clean;
  clean.started = true;
  clean.switches = 1000;
  clean.loopback = true;
  clean.latencies = true;
  clean.reportedInput = 174;
  clean.reportedOutput = 616;
  clean.lineDelay = 7;
  // 7 + 174 + 616 = 797 frames, with minimum and maximum equal because a steady round trip does
  // not move.
  clean.measuredMin = clean.measuredMax = clean.lineDelay + clean.reportedInput + clean.reportedOutput;
  AsioHost::RunSummary run = clean;
  AsioHost::Judge(&run);
  EXPECT_TRUE(run.pass);
  EXPECT_TRUE(run.failures.empty());
  // Starts at a value other than the expected 0, so the check below shows that the call wrote its
  // result.
  long difference = -1;
  ASSERT_TRUE(AsioHost::LatencyDifference(run, &difference));
  EXPECT_EQ(difference, 0);
  // One frame either way is within the check.
  for (long off : {-1L, 1L}) {
    AsioHost::RunSummary near = clean;
    // With +1 the reported sum is 791 and the difference 797 - 7 - 791 = -1; with -1 it is +1.
    near.reportedOutput += off;
    AsioHost::Judge(&near);
    EXPECT_TRUE(near.pass) << off;
  }
  // Without a loopback nothing is measured: nothing to check.
  AsioHost::RunSummary unlooped = clean;
  // The reported latencies stay filled in, so it is the absent measurement alone that leaves no
  // difference to give.
  unlooped.loopback = false;
  unlooped.measuredMin = unlooped.measuredMax = -1;
  EXPECT_FALSE(AsioHost::LatencyDifference(unlooped, &difference));
  AsioHost::Judge(&unlooped);
  EXPECT_TRUE(unlooped.pass);

  // Each fault changes the baseline just enough for one cause. Lowering only the minimum to 541
  // makes the round trip move, while adding 76 to both ends keeps it steady at 873 and gives 873 -
  // 7 - 790 = 76. Two more reported input frames give 797 - 7 - 792 = -2, and a line delay of 0
  // leaves its 7 frames in the difference.
  struct Case {
    void (*fault)(AsioHost::RunSummary*);
    const char* cause;
  } cases[] = {
      {[](AsioHost::RunSummary* s) { s->started = false; }, "the stream did not start"},
      {[](AsioHost::RunSummary* s) { s->switches = 0; }, "no buffer switch came"},
      {[](AsioHost::RunSummary* s) { s->wantedSwitches = 2000; }, "only 1000 of 2000 buffer switches came"},
      {[](AsioHost::RunSummary* s) { s->lateSwitches = 3; }, "3 late buffer switches"},
      {[](AsioHost::RunSummary* s) { s->repeatedHalves = 1; }, "1 half given twice in a row"},
      {[](AsioHost::RunSummary* s) { s->inputBreaks = 677; }, "677 input breaks"},
      {[](AsioHost::RunSummary* s) { s->repeatedFrames = 2; }, "2 repeated input frames"},
      {[](AsioHost::RunSummary* s) { s->measuredMin = s->measuredMax = -1; }, "nothing came back through the loopback"},
      {[](AsioHost::RunSummary* s) { s->measuredMin = 797 - 256; }, "the round trip moved from 541 to 797 frames"},
      {[](AsioHost::RunSummary* s) { s->reportedInput += 2; }, "the reported latency differs from the measured one by -2 frames"},
      {[](AsioHost::RunSummary* s) { s->measuredMin = s->measuredMax += 76; }, "the reported latency differs from the measured one by 76 frames"},
      {[](AsioHost::RunSummary* s) { s->lineDelay = 0; }, "the reported latency differs from the measured one by 7 frames"},
      {[](AsioHost::RunSummary* s) { s->lostRecordFrames = 64; }, "the recording lost 64 frames (its writer fell behind)"},
      {[](AsioHost::RunSummary* s) { s->recordError = "writing x.wav failed (disk full?)"; }, "writing x.wav failed (disk full?)"},
      {[](AsioHost::RunSummary* s) { s->resetRequest = true; }, "the driver asked for a reset"},
      {[](AsioHost::RunSummary* s) { s->sizeChange = true; }, "the driver's buffer size changed"},
      {[](AsioHost::RunSummary* s) { s->interrupted = true; }, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    // Copied anew each time, so faults never add up.
    AsioHost::RunSummary faulty = clean;
    c.fault(&faulty);
    AsioHost::Judge(&faulty);
    EXPECT_FALSE(faulty.pass);
    // Exactly one cause: a fault must not set off a second message. The assertion also stops the
    // test before an empty list is indexed.
    ASSERT_EQ(faulty.failures.size(), 1u);
    EXPECT_EQ(faulty.failures[0], c.cause);
    // Matches the text literally, including the single space after the colon, so a change in the
    // JSON's layout fails here too.
    EXPECT_NE(AsioHost::ToJson(faulty).find("\"result\": \"FAIL\""), std::string::npos);
  }
}

}  // namespace
