// What a streaming run of the test host saw, the verdict on it and its
// machine-readable form.
#pragma once

#include <string>
#include <vector>

namespace AsioHost {

struct RunSummary {
  // Settings.
  std::string driver;
  double rate = 0;
  long bufferSize = 0;
  long inputs = 0, outputs = 0;  // channels streamed
  bool machine = false;          // the simulated machine with its loopback
  long delayMs = 0;              // injected into each switch
  std::string record;            // the recording's path, if any
  // What happened.
  bool started = false;
  long switches = 0;
  long wantedSwitches = 0;       // a run by switches: how many (0: by time)
  long lateSwitches = 0;         // the driver's position moved by more than a buffer
  long repeatedHalves = 0;       // the same half twice in a row
  bool loopback = false;         // the counter input and the marker's return were streamed
  long inputBreaks = 0;          // the counter input jumped
  long repeatedFrames = 0;       // the counter input repeated a frame
  long measuredMin = -1, measuredMax = -1;  // the loop's round trip in frames (-1: nothing came back)
  long lineDelay = 0;            // of the round trip, the frames the loop line outside the device holds
  bool latencies = false;        // the driver reported latencies for the streamed size
  long reportedInput = 0, reportedOutput = 0;
  unsigned long long position = 0;  // the driver's sample position before stop
  long lostRecordFrames = 0;     // frames the recording had no room for
  std::string recordError;       // the recording could not be written
  bool resetRequest = false, sizeChange = false;
  bool interrupted = false;
  // The verdict.
  std::vector<std::string> failures;
  bool pass = false;
};

// Whether a difference between the reported and the measured latency fails
// the run: the reported input + output must be the measured round trip less
// the loop line's own delay, to one frame.
inline constexpr bool kLatencyMismatchFails = true;

// The reported latency (input + output) against the measured round trip
// less the loop line: the difference in frames (measured - line - reported);
// false when either is unknown.
bool LatencyDifference(const RunSummary& s, long* difference);

// Fills failures and pass from what the run saw.
void Judge(RunSummary* s);

// The summary as one JSON object.
std::string ToJson(const RunSummary& s);

}  // namespace AsioHost
