// The traffic in netwarp-host's --trace (trace-event JSON): the profile
// switches as global instant events and each thread's own switch on its
// track, the emulators' statistics per phase and the measured round trip and
// goodput over time as counter series, one series per counter.
#pragma once

#include <nlohmann/json.hpp>

#include "traffic/results.h"

namespace nwtraffic {

// Events with "ts" in microseconds from the load run's start, for process
// `pid` of the trace.
nlohmann::json TraceEvents(const Results& results, int pid = 1);

}  // namespace nwtraffic
