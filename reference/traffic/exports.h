// What a run measured, in the forms other tools read: one CSV row per phase,
// and the per-phase additions to the JSON (the time bins the page draws, and
// how the load threads spread within each phase).
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "traffic/results.h"

namespace nwtraffic {

// How the load threads differ within one phase.
struct ThreadSpread {
  int threads = 0;      // threads that took part
  int withRtt = 0;      // ... of which measured a round trip
  std::uint64_t p50OfP50sUs = 0;  // the middle thread's p50 (the lower one of two)
  // The worst thread: the highest p50 when round trips were measured, else
  // the one that moved the fewest bytes (-1: none took part).
  int worst = -1;
  std::uint64_t worstP50Us = 0, worstP99Us = 0, worstErrors = 0;
  double worstGoodputBit = 0;
};
ThreadSpread SpreadOf(const PhaseResult& phase);

// The header line and one line per phase, RFC 4180 quoting, "\n" line ends.
std::string FormatCsv(const Results& results);
// Writes FormatCsv to an open stream; false when it could not be written.
bool WriteCsv(const Results& results, std::FILE* out);

// {"bin_s", "bins": [{"t_s", "samples", "rtt_mean_us", "rtt_min_us",
// "rtt_max_us", "goodput_bit_s", "errors"}]}: the bins that start in the part
// of the phase that ran (a bin across a switch goes with the phase it starts in).
nlohmann::json PhaseSeriesJson(const Results& results, const PhaseResult& phase);
nlohmann::json SpreadJson(const ThreadSpread& spread);
// Adds "series" and "thread_spread" to each object of `phases` (PhasesJson's
// array, in the same order), and to a --mix group's "load_threads" (its
// threads' indexes).
void AppendPhaseExports(const Results& results, nlohmann::json* phases);

}  // namespace nwtraffic
