// The run report's figures, made from the load threads' results and the
// launches' records once the run has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "host/load_driver.h"
#include "traffic/results.h"

namespace nwhost {

using Clock = std::chrono::steady_clock;

// Microseconds from `origin` to `t`.
inline std::int64_t Us(Clock::time_point t, Clock::time_point origin) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t - origin).count();
}

// Threads started and failed, messages, the relay's span and rate, and the
// start and stop times' median, 95th percentile and maximum.
void Tally(RunReport& report);
// Each launch's instants from `origin`, and the launches counted by how they ended.
void TallyLaunches(RunReport& report, Clock::time_point origin);
// The threads' and their processes' lives for the traffic report.
std::vector<nwtraffic::TimelineSpan> Timeline(const RunReport& report);

}  // namespace nwhost
