/*
 * Turns the counters of a streaming run into a verdict and then into JSON text. Judge stores the
 * failures and pass in the summary, and ToJson prints them as they stand, so they have to be
 * filled in before it is called. Both take the latency difference from LatencyDifference, so the
 * verdict and the printed figure rest on the same arithmetic.
 */
#include "Summary.h"

#include <cstdio>
#include <cstdlib>

namespace AsioHost {

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// 17 significant digits give back the same double when parsed, and a whole rate such as 48000
// still prints as 48000.
std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string Plural(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Works from the largest round trip: 300 measured, 44 in the line and 100 + 150 reported leave 6.
// On false, *difference is not written.
bool LatencyDifference(const RunSummary& s, long* difference) {
  if (!s.latencies || s.measuredMin < 0) return false;
  *difference = s.measuredMax - s.lineDelay - (s.reportedInput + s.reportedOutput);
  return true;
}

void Judge(RunSummary* s) {
  std::vector<std::string>& f = s->failures;
  // Old failures go first, so judging the same summary twice does not double them.
  f.clear();
  if (!s->started) f.push_back("the stream did not start");
  if (s->started && s->switches == 0) f.push_back("no buffer switch came");
  // wantedSwitches is 0 for a run by time, which skips this check; an interrupted run is listed as
  // interrupted below, not as short.
  if (s->wantedSwitches > 0 && s->switches < s->wantedSwitches && !s->interrupted)
    f.push_back("only " + std::to_string(s->switches) + " of " + std::to_string(s->wantedSwitches) +
                " buffer switches came");
  if (s->lateSwitches) f.push_back(Plural(s->lateSwitches, "late buffer switch", "late buffer switches"));
  if (s->repeatedHalves) f.push_back(Plural(s->repeatedHalves, "half given twice in a row", "halves given twice in a row"));
  if (s->loopback) {
    if (s->inputBreaks) f.push_back(Plural(s->inputBreaks, "input break", "input breaks"));
    if (s->repeatedFrames) f.push_back(Plural(s->repeatedFrames, "repeated input frame", "repeated input frames"));
    if (s->measuredMin < 0) {
      f.push_back("nothing came back through the loopback");
    } else if (s->measuredMin != s->measuredMax) {
      f.push_back("the round trip moved from " + std::to_string(s->measuredMin) + " to " +
                  std::to_string(s->measuredMax) + " frames");
    }
    long difference = 0;
    // One frame either way is tolerated: -1 and 1 pass, 2 fails. When a latency is unknown the
    // check is skipped.
    if (kLatencyMismatchFails && LatencyDifference(*s, &difference) && std::labs(difference) > 1)
      f.push_back("the reported latency differs from the measured one by " + std::to_string(difference) + " frames");
  }
  if (s->lostRecordFrames)
    f.push_back("the recording lost " + Plural(s->lostRecordFrames, "frame", "frames") + " (its writer fell behind)");
  if (!s->recordError.empty()) f.push_back(s->recordError);
  if (s->resetRequest) f.push_back("the driver asked for a reset");
  if (s->sizeChange) f.push_back("the driver's buffer size changed");
  if (s->interrupted) f.push_back("interrupted");
  s->pass = f.empty();
}

std::string ToJson(const RunSummary& s) {
  std::string j = "{\n";
  // last leaves out the comma, which JSON does not allow before the closing brace; only the result
  // field sets it.
  auto field = [&](const char* name, const std::string& value, bool last = false) {
    j += "  " + Quoted(name) + ": " + value + (last ? "\n" : ",\n");
  };
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  field("settings", "{\"driver\": " + Quoted(s.driver) + ", \"rate\": " + Number(s.rate) +
                        ", \"buffer\": " + std::to_string(s.bufferSize) + ", \"inputs\": " + std::to_string(s.inputs) +
                        ", \"outputs\": " + std::to_string(s.outputs) + ", \"machine\": " + boolean(s.machine) +
                        ", \"delay_ms\": " + std::to_string(s.delayMs) + ", \"record\": " + Quoted(s.record) + "}");
  field("started", boolean(s.started));
  field("switches", std::to_string(s.switches));
  field("late", std::to_string(s.lateSwitches));
  field("repeated_halves", std::to_string(s.repeatedHalves));
  field("loopback", boolean(s.loopback));
  field("breaks", std::to_string(s.inputBreaks));
  field("repeated_frames", std::to_string(s.repeatedFrames));
  field("position", std::to_string(s.position));
  std::string latency = "{\"reported_input\": ";
  // null keeps an unknown latency apart from a real 0.
  latency += s.latencies ? std::to_string(s.reportedInput) : "null";
  latency += ", \"reported_output\": ";
  latency += s.latencies ? std::to_string(s.reportedOutput) : "null";
  latency += ", \"reported\": ";
  latency += s.latencies ? std::to_string(s.reportedInput + s.reportedOutput) : "null";
  latency += ", \"measured_min\": ";
  latency += s.measuredMin >= 0 ? std::to_string(s.measuredMin) : "null";
  latency += ", \"measured_max\": ";
  latency += s.measuredMin >= 0 ? std::to_string(s.measuredMax) : "null";
  latency += ", \"line_delay\": " + std::to_string(s.lineDelay);
  long difference = 0;
  latency += ", \"difference\": ";
  latency += LatencyDifference(s, &difference) ? std::to_string(difference) : "null";
  latency += ", \"checked\": " + boolean(kLatencyMismatchFails) + "}";
  field("latency", latency);
  field("lost_record_frames", std::to_string(s.lostRecordFrames));
  // sizeChange and recordError have no field of their own; they reach the JSON through the
  // failures Judge adds.
  field("reset_request", boolean(s.resetRequest));
  field("interrupted", boolean(s.interrupted));
  std::string failures = "[";
  for (size_t i = 0; i < s.failures.size(); ++i) failures += (i ? ", " : "") + Quoted(s.failures[i]);
  field("failures", failures + "]");
  field("result", Quoted(s.pass ? "PASS" : "FAIL"), true);
  return j + "}\n";
}

}  // namespace AsioHost
