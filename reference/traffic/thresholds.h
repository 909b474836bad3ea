// --threshold: a limit on a phase figure the summary already has, such as
// 'rtt_p99<200ms', '3g:goodput>1.5mbit' or 'loss<1%'. Without a profile it
// holds for every phase that ran; with one, for that profile's phases. A run
// that crosses one exits with status 5 (unless it failed: 3 wins).
#pragma once

#include <string>
#include <vector>

#include "traffic/results.h"

namespace nwtraffic {

// Parses `[PROFILE:]METRIC OP VALUE`; VALUE has the metric's unit: a time
// (us, ms, s) for rtt_* and ttfb_*, a rate (bit, kbit, mbit, gbit, with or
// without /s; any case) for goodput (steady, per load thread), a percentage
// for loss, a plain number for req_s (all threads) and errors.
bool ParseThreshold(const std::string& text, Threshold* out, std::string* error);
// Checks that `kind` measures the metric and that the profile has a phase.
bool CheckThreshold(const Threshold& threshold, const std::string& kind, const std::vector<PhasePlan>& phases,
                    std::string* error);

struct ThresholdOutcome {
  const Threshold* threshold = nullptr;
  bool passed = false;
  bool measured = false;  // some phase had the figure
  double worst = 0;       // the figure nearest to crossing, or beyond it
  std::string phase;      // the phase it came from
};

std::vector<ThresholdOutcome> EvaluateThresholds(const Results& results);
bool ThresholdsCrossed(const Results& results);
// "threshold ✓ rtt_p99<200ms: 62.2ms in dsl", one line each.
std::string FormatThresholds(const Results& results);

}  // namespace nwtraffic
