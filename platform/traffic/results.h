// A whole traffic run's results, once the load threads have ended: per phase
// (configured next to measured), over time, and the threads' timeline. The
// summary, the JSON and the HTML page are drawn from this alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller.h"
#include "options.h"
#include "phases.h"

namespace nwtraffic {

struct PhaseResult {
  PhasePlan plan;
  Configured configured;
  PhaseStats stats;
  double Seconds() const { return static_cast<double>(plan.endUs - plan.startUs) / 1e6; }
  double GoodputKbit() const;
  double RequestsPerSecond() const;
  // Measured loss in percent; negative when the traffic cannot tell (tcp, http).
  double LossPct() const;
  bool Failed() const;  // errors, refused or unhandled controller messages, or no traffic at all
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
  int threads = 0;
  std::int64_t durationUs = 0;
  std::int64_t trafficStartUs = 0;
  std::vector<PhaseResult> phases;
  TimeSeries series;
  std::vector<TimelineSpan> timeline;

  std::uint64_t Errors() const;
  std::uint64_t MessagesRefused() const;  // rejected or unhandled
  // The goodput of the phase's last three quarters (the time bins wholly
  // inside them), all threads: what the phase's profile lets through once
  // what the previous one had in flight or queued has drained. The phase's
  // mean when that holds fewer than two bins.
  double SteadyGoodputKbit(const PhaseResult& phase) const;
  bool Failed() const;
};

// One line per failed phase ("traffic: phase dsl (3-7 s): ..."), for the
// host's list of the run's failures.
std::vector<std::string> FailureLines(const Results& results);

}  // namespace nwtraffic
