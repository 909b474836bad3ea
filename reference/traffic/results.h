// A whole traffic run's results, once the load threads have ended: per phase
// (configured next to measured), over time, and the threads' timeline. The
// summary, the JSON and the HTML page are drawn from this alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "traffic/test_controller.h"
#include "traffic/options.h"
#include "traffic/phases.h"

namespace nwtraffic {

// One figure of a phase held against what its profile configures (see
// verdict.h for the tolerances).
struct Check {
  std::string what;  // "round trip p50", "one way up p50", "goodput", "loss", ...
  enum class Unit { kMicros, kBitPerSecond, kPercent } unit = Unit::kMicros;
  double measured = 0, expected = 0, low = 0, high = 0;
  bool passed = true;
  std::string cause;  // the likely cause of a miss, when the host can see one
};

// One load thread's own figures in one phase, for the spread across threads.
struct ThreadPhase {
  int thread = 0;
  std::uint64_t rttCount = 0, rttP50Us = 0, rttP99Us = 0;
  std::uint64_t requests = 0, errors = 0, bytes = 0;
};

struct PhaseResult {
  PhasePlan plan;
  Configured configured;
  PhaseStats stats;
  // How long the traffic ran in this phase: the whole phase unless the run
  // ended early (0: the phase was never reached).
  std::int64_t ranUs = -1;  // -1: the whole phase
  std::vector<Check> checks;  // filled by Judge()
  std::vector<ThreadPhase> threads;  // every load thread that took part, in thread order
  // With --mix, the first phase is one result per profile group: its load
  // threads and their own time series (0 and null: all threads, the run's).
  int groupThreads = 0;
  std::shared_ptr<const TimeSeries> groupSeries;
  std::int64_t RanUs() const { return ranUs < 0 ? plan.endUs - plan.startUs : ranUs; }
  bool Reached() const { return RanUs() > 0; }
  double Seconds() const { return static_cast<double>(RanUs()) / 1e6; }
  double GoodputKbit() const;
  double RequestsPerSecond() const;
  // Measured loss in percent; negative when the traffic cannot tell (tcp, http).
  double LossPct() const;
  // Errors, refused or unhandled controller messages, skipped switches, a
  // missed check, or no traffic at all in a phase that was reached.
  bool Failed() const;
};

// One span of a thread's life, in microseconds from the start of the load
// run (the timeline's time 0; the traffic's time 0 is Results::trafficStartUs).
struct TimelineSpan {
  int thread = 0;
  std::string name;  // launch, ready, relaying, traffic, stop, fault: ...
  std::int64_t beginUs = 0, endUs = 0;  // an instant when equal
  bool fault = false;
};

struct Results {
  std::string kindName;
  std::uint64_t size = 0;
  int connections = 1;
  bool upload = false;      // tcp-bulk towards the upstream
  double datagramRate = 0;  // udp: datagrams per second per thread
  int threads = 0;
  std::int64_t durationUs = 0;
  std::int64_t trafficStartUs = 0;
  // How long the traffic ran: durationUs unless it was interrupted.
  std::int64_t ranUs = -1;  // -1: durationUs
  // The round trip without emulation (p50 of a short probe of the upstream
  // before the run; 0: not measured), and the share of the run each of the
  // own upstream's event loops was busy and the busiest's (negative or
  // empty: not known).
  std::uint64_t floorUs = 0;
  double upstreamBusyPct = -1;
  std::vector<double> upstreamLoopBusyPct;
  // Datagrams the own UDP echo lost in its own sockets (-1: not known).
  std::int64_t upstreamDatagramsDropped = -1;
  std::vector<PhaseResult> phases;
  TimeSeries series;
  std::vector<TimelineSpan> timeline;
  std::vector<SwitchTime> switches;  // every thread's, in thread order
  std::vector<Threshold> thresholds;

  std::uint64_t Errors() const;
  std::uint64_t MessagesRefused() const;  // rejected or unhandled
  // The goodput of the phase's last three quarters (the time bins wholly
  // inside them), all threads: what the phase's profile lets through once
  // what the previous one had in flight or queued has drained. The phase's
  // mean when that holds fewer than two bins.
  double SteadyGoodputKbit(const PhaseResult& phase) const;
  // The payload moved in the last half of the part of the phase that ran
  // (all of the phase's when that holds fewer than two bins).
  std::uint64_t LastHalfBytes(const PhaseResult& phase) const;
  std::int64_t RanUs() const { return ranUs < 0 ? durationUs : ranUs; }
  // The load threads a phase's figures are of (its group's, or all).
  int ThreadsOf(const PhaseResult& phase) const { return phase.groupThreads > 0 ? phase.groupThreads : std::max(threads, 1); }
  bool Failed() const;
};

// One line per failed phase ("traffic: phase dsl (3-7 s): ..."), for the
// host's list of the run's failures.
std::vector<std::string> FailureLines(const Results& results);

}  // namespace nwtraffic
