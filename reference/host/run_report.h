// What netwarp-host makes of a run's report: the terminal summary, the trace,
// the --json summary and the exit status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/load_driver.h"

namespace nwhost {

// netwarp-host's exit statuses.
inline constexpr int kExitOk = 0;             // every thread started and stopped, nothing lost or left
inline constexpr int kExitUsage = 2;          // bad option or value, unwritable output; nothing launched
inline constexpr int kExitFailures = 3;       // the run had failures
inline constexpr int kExitProcessesLeft = 4;  // processes were left running
inline constexpr int kExitThresholds = 5;     // the run went well but crossed a --threshold

// The run's failures, one line each; empty when the run went well. With
// `allowFailures`, what the injected faults cause is not counted: the threads
// given a fault, their processes, and the plug-in's failure lines.
std::vector<std::string> RunFailures(const RunReport& report, bool allowFailures);
// kExitOk, kExitFailures, kExitProcessesLeft or kExitThresholds (a failed run
// is a failure whatever its thresholds).
int ExitStatusOf(const RunReport& report, bool allowFailures);

void PrintSummary(const RunReport& report, std::FILE* out);
// The threads' timelines in the trace-event JSON format. False when the
// stream reported an error.
bool WriteTrace(const RunReport& report, std::FILE* file);

// The --json summary (keys in reference/host/netwarp-host.md). `command` is the command line.
nlohmann::json SummaryJson(const RunReport& report, const std::string& command, bool allowFailures);

}  // namespace nwhost
