// netwarp-host's traffic options, and the plan a run follows once they have
// been checked. Every usage error is found here, before anything is launched.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "traffic/test_controller.h"
#include "traffic/mix.h"
#include "traffic/sockets.h"
#include "traffic/upstream.h"
#include "wanscript/model.h"

namespace CLI {
class App;
}

namespace nwtraffic {

struct Options {
  std::string traffic = "none";  // tcp-rr | tcp-bulk | udp | http | none
  std::string size = "64B";      // tcp-rr request, udp datagram, as the script writes sizes
  int connections = 1;
  double rate = 200;             // udp datagrams per second per thread
  std::string path = "/1k";
  std::string direction = "down";  // tcp-bulk: down (from the upstream) or up
  std::string target;            // HOST:PORT; empty: netwarp-host's own upstream
  int upstreamPort = 0;          // the own upstream's port for this traffic (0: ephemeral)
  int upstreamLoops = 0;         // the own upstream's event loops (0: from the cores)
  std::string schedule;
  bool scheduleGiven = false;    // --schedule was on the command line, even empty
  std::string duration = "10s";
  std::string json;              // only when the host has no --json of its own
  std::string report;
  std::string csv;               // one row per phase
  std::string mix;               // PROFILE:SHARE%,... for the start of the run
  std::uint64_t seed = 1;        // deals the mix's profiles to the threads
  std::string script;            // empty: the script the emulator reads (-usr)
  std::vector<std::string> thresholds;  // --threshold, as given
};

// Adds the options to `app` (--json only when the app has none yet: the host
// may own it and hand its object to AppendJson).
void AddOptions(CLI::App& app, Options& options);

// What one phase was configured to be, from the script's profile.
struct Configured {
  bool known = false;  // the profile is in the script
  double delayUpMs = 0, delayDownMs = 0;
  double jitterUpMs = 0, jitterDownMs = 0;
  double lossUpPct = 0, lossDownPct = 0;
  std::uint64_t rateUpKbit = 0, rateDownKbit = 0;  // 0: no cap
  bool rateShared = false;  // one cap for all flows of the emulator, not one per flow
  double burstUp = 1, burstDown = 1;  // mean losses in a row (1: independent losses)
  // The traffic's own TCP meets the path packet by packet (a host's packet
  // network): every flow shares the cap, and under loss the goodput follows
  // that TCP's recovery rather than the cap.
  bool packetPath = false;
  double DelayMs() const { return (delayUpMs + delayDownMs) / 2; }
  double JitterMs() const { return std::max(jitterUpMs, jitterDownMs); }
  double LossPct() const { return std::max(lossUpPct, lossDownPct); }
  // The cap the traffic meets on its way back (down), else the up one.
  std::uint64_t RateKbit() const { return rateDownKbit != 0 ? rateDownKbit : rateUpKbit; }
};
Configured ConfiguredOf(const wanscript::Profile* profile);

// A --threshold on a phase figure (thresholds.h parses and judges them).
struct Threshold {
  std::string text;     // as given
  std::string profile;  // empty: every phase
  std::string metric;   // rtt_p50 rtt_p90 rtt_p99 rtt_max ttfb_p50 ttfb_p99 goodput loss req_s errors
  bool below = true;    // < or <= (else > or >=)
  bool inclusive = false;
  double value = 0;     // us, bit/s, percent or a count, as the metric is
};

struct TrafficPlan {
  TrafficKind kind = TrafficKind::kNone;
  std::string kindName = "none";
  std::uint64_t size = 64;
  int connections = 1;
  double rate = 200;
  std::string path = "/1k";
  bool upload = false;
  std::int64_t durationUs = 10'000'000;
  bool hasTarget = false;
  Address target;
  std::uint16_t upstreamPort = 0;
  int upstreamLoops = 0;
  std::string scriptPath;
  wanscript::Script script;
  SwitchPlan schedule;
  std::vector<PhasePlan> phases;
  std::vector<Configured> configured;  // one per phase
  // The script has `at` lines and --schedule replaces them: the start
  // message clears them from each emulator.
  bool clearScriptSchedule = false;
  std::vector<std::string> warnings;  // for standard error, before the run
  std::vector<Threshold> thresholds;
  // --mix: the first phase's profiles, dealt to the load threads by `seed`
  // (empty: every thread starts alike).
  std::vector<MixShare> mix;
  std::uint64_t seed = 1;
  std::string jsonPath, reportPath, csvPath;
};

// Checks the options and builds the plan: parses --size, --duration, reads
// and parses the script (`defaultScriptPath` unless --script), checks the
// schedule against its profiles and the run's length, tries to connect to
// --target, and checks that --json and --report can be written. On failure
// `error` is one line for the user.
bool Prepare(const Options& options, const std::string& defaultScriptPath, TrafficPlan* plan, std::string* error);

// A size from 1 B to 64 MB as the script writes one ("64B", "16kB" = 16000
// bytes, "64KiB" = 65536 bytes, "1MB"): a unit is needed. False with the
// reason in `problem`, the one line --size is refused with.
bool ParseSize(const std::string& text, std::uint64_t* bytes, std::string* problem = nullptr);
bool ParseKind(const std::string& text, TrafficKind* kind);
const char* KindName(TrafficKind kind);

// Reads a whole regular file (a FIFO or a device would block or never end):
// false with `error` when it is none or cannot be read.
bool ReadTextFile(const std::string& path, std::string* text, std::string* error);

// Whether `path` can be written: created (and left, empty) if missing; "-" is
// standard output.
bool CheckWritable(const std::string& path, std::string* error);

}  // namespace nwtraffic
