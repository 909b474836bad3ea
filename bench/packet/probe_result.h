// What the benchmark reads from packet_bench_probe and its UDP steps: the
// probe's one line of results, medians, and the last clean step of a flood.
// No I/O, so that a wrong reading is caught by a test, not printed beside a
// right-looking goal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nwbench {

// What one probe run printed ("probe key=value ..."), or why it gave nothing.
struct ProbeResult {
  std::string error;  // empty: it ran
  std::map<std::string, std::string> values;
  bool Ok() const { return error.empty(); }
  // 0 when the key is missing.
  double Number(const std::string& key) const;
  // A comma-separated list; empty when the key is missing.
  std::vector<double> List(const std::string& key) const;
};

// The values of a "probe ..." line; false for any other line.
bool ParseProbeLine(const std::string& line, ProbeResult* result);

// 0 for no values.
double Median(std::vector<double> values);

// Several rounds of the same upload as one result: goodput_bps the median of
// the rounds' (one round slowed by a few more retransmission timeouts, or by
// the machine, moves it less than a mean), rounds_bps each round's in the
// order given, the counters summed (so the shares and intervals use every
// segment), rtt_us their mean, mss the least, each_bps every connection's.
// One round that failed fails the whole, with its number and reason.
ProbeResult CombineUploadRounds(const std::vector<ProbeResult>& rounds);

// Why an upload cannot stand as a measure of goodput: its error, or that no
// byte arrived in its time (a handshake lost past the run's end), which as a
// 0 beside a goal would read as a miss rather than as nothing measured. Empty
// when it can.
std::string UploadUnmeasured(const ProbeResult& upload);

// One step of rising rate: `count` datagrams sent, `received` arrived.
struct FloodStep {
  double rate = 0;
  std::uint32_t count = 0;
  std::uint64_t received = 0;
  std::string error;  // the step did not run
};

// The highest rate of the steps before the first that lost a datagram (0 if
// the first did), and a line saying where the run stopped.
double CleanRate(const std::vector<FloodStep>& steps, std::string* text);

}  // namespace nwbench
