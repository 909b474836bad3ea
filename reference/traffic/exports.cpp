/*
 * Turns a run's results into CSV rows and into additions for the JSON summary. FormatCsv and
 * AppendPhaseExports both walk the phases and take the thread comparison from SpreadOf, so the two
 * outputs agree on which thread was worst. Round trips that were not measured become empty cells
 * in the CSV and null in the JSON, which keeps them apart from a measured zero. Results are read
 * but not changed; AppendPhaseExports writes into the caller's array.
 */
#include "traffic/exports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace nwtraffic {
namespace {

// A cell, quoted when it holds a separator, a quote or a line end (a profile
// name or an error reason may).
std::string Cell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    // A quote inside the text is doubled, so a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Number(double value) {
  // NaN and infinity become an empty cell. Ten significant digits are kept, so 12345678901 would
  // print as 1.23456789e+10.
  if (!std::isfinite(value)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// A separate overload, so that byte and request counts keep all their digits.
std::string Number(std::uint64_t value) { return std::to_string(value); }

double BitPerSecond(std::uint64_t bytes, double seconds) {
  // A phase without duration yields 0 instead of a division by zero; 1000 bytes in 2 s yield 4000.
  return seconds <= 0 ? 0 : static_cast<double>(bytes) * 8 / seconds;
}

}  // namespace

// Two passes: the first collects the p50s, since the choice of the worst thread depends on whether
// any thread measured a round trip. With no threads the fields keep their defaults and worst stays
// -1.
ThreadSpread SpreadOf(const PhaseResult& phase) {
  ThreadSpread spread;
  spread.threads = static_cast<int>(phase.threads.size());
  std::vector<std::uint64_t> p50s;
  const ThreadPhase* worst = nullptr;
  for (const ThreadPhase& thread : phase.threads) {
    if (thread.rttCount != 0) p50s.push_back(thread.rttP50Us);
  }
  spread.withRtt = static_cast<int>(p50s.size());
  for (const ThreadPhase& thread : phase.threads) {
    // Once one thread has round trips, those without are passed over, however few bytes they
    // moved. The strict comparisons keep the earlier thread on a tie.
    if (!p50s.empty()) {
      if (thread.rttCount != 0 && (worst == nullptr || thread.rttP50Us > worst->rttP50Us)) worst = &thread;
    } else if (worst == nullptr || thread.bytes < worst->bytes) {
      worst = &thread;
    }
  }
  if (!p50s.empty()) {
    // Four p50s of 10, 20, 30 and 40 give index (4 - 1) / 2 = 1, so 20. nth_element reorders just
    // this copy.
    const auto middle = p50s.begin() + static_cast<std::ptrdiff_t>((p50s.size() - 1) / 2);
    std::nth_element(p50s.begin(), middle, p50s.end());
    spread.p50OfP50sUs = *middle;
  }
  if (worst != nullptr) {
    spread.worst = worst->thread;
    spread.worstP50Us = worst->rttP50Us;
    spread.worstP99Us = worst->rttP99Us;
    spread.worstErrors = worst->errors;
    spread.worstGoodputBit = BitPerSecond(worst->bytes, phase.Seconds());
  }
  return spread;
}

std::string FormatCsv(const Results& results) {
  std::string out =
      "profile,start_s,end_s,ran_s,reached,failed,requests,requests_per_s,errors,bytes,goodput_bit_s,"
      "goodput_steady_per_thread_bit_s,rtt_p50_us,rtt_p90_us,rtt_p99_us,rtt_max_us,ttfb_p50_us,ttfb_p99_us,loss_pct,"
      "configured_delay_ms,configured_jitter_ms,configured_loss_pct,configured_rate_kbit,threads,"
      "thread_rtt_p50_median_us,worst_thread,worst_thread_rtt_p50_us,worst_thread_goodput_bit_s,first_error\n";
  for (const PhaseResult& phase : results.phases) {
    const PhaseStats& s = phase.stats;
    const Configured& c = phase.configured;
    const ThreadSpread spread = SpreadOf(phase);
    const bool rtt = s.rttUs.Count() != 0, ttfb = s.ttfbUs.Count() != 0;
    const double loss = phase.LossPct();
    // The order here must match the header line's, column by column.
    const std::vector<std::string> cells = {
        Cell(phase.plan.profile),
        Number(static_cast<double>(phase.plan.startUs) / 1e6),
        Number(static_cast<double>(phase.plan.endUs) / 1e6),
        Number(phase.Seconds()),
        phase.Reached() ? "true" : "false",
        phase.Failed() ? "true" : "false",
        Number(s.requests),
        Number(phase.RequestsPerSecond()),
        Number(s.errors),
        Number(s.bytes),
        Number(phase.GoodputKbit() * 1000),
        Number(results.SteadyGoodputKbit(phase) * 1000 / results.ThreadsOf(phase)),
        rtt ? Number(s.rttUs.Percentile(0.5)) : "",
        rtt ? Number(s.rttUs.Percentile(0.9)) : "",
        rtt ? Number(s.rttUs.Percentile(0.99)) : "",
        rtt ? Number(s.rttUs.Max()) : "",
        ttfb ? Number(s.ttfbUs.Percentile(0.5)) : "",
        ttfb ? Number(s.ttfbUs.Percentile(0.99)) : "",
        loss < 0 ? "" : Number(loss),
        c.known ? Number(c.DelayMs()) : "",
        c.known ? Number(c.JitterMs()) : "",
        c.known ? Number(c.LossPct()) : "",
        c.known ? Number(c.RateKbit()) : "",
        Number(static_cast<std::uint64_t>(spread.threads)),
        spread.withRtt != 0 ? Number(spread.p50OfP50sUs) : "",
        spread.worst < 0 ? "" : Number(static_cast<std::uint64_t>(spread.worst)),
        spread.worst >= 0 && spread.withRtt != 0 ? Number(spread.worstP50Us) : "",
        spread.worst < 0 ? "" : Number(spread.worstGoodputBit),
        Cell(s.errorReason),
    };
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i == 0 ? "" : ",") + cells[i];
    out += '\n';
  }
  return out;
}

bool WriteCsv(const Results& results, std::FILE* out) {
  const std::string text = FormatCsv(results);
  // Buffered bytes may fail to reach the file until the flush, so its result counts as well.
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

nlohmann::json PhaseSeriesJson(const Results& results, const PhaseResult& phase) {
  // A phase with a series of its own uses it; others share the run's.
  const TimeSeries& series = phase.groupSeries ? *phase.groupSeries : results.series;
  const std::int64_t width = series.BinUs();
  const double binSeconds = static_cast<double>(width) / 1e6;
  // The end follows the time that ran, so a phase cut short gets no bins for the rest of its plan.
  const std::int64_t end = phase.plan.startUs + phase.RanUs();
  nlohmann::json bins = nlohmann::json::array();
  for (std::size_t i = 0; i < TimeSeries::kBins; ++i) {
    const std::int64_t begin = static_cast<std::int64_t>(i) * width;
    if (begin >= end) break;
    // With 1 s bins and a phase from 2.5 s to 5 s, bins 3 and 4 are listed: bin 2 starts too early
    // and bin 5 ends the loop.
    if (begin < phase.plan.startUs) continue;
    const Bin empty{};
    // Bins beyond the used ones are listed as zeros, so the time axis has no gap.
    const Bin& bin = i < series.Used() ? series.At(i) : empty;
    const bool any = bin.samples != 0;
    bins.push_back({{"t_s", static_cast<double>(begin) / 1e6},
                    {"samples", bin.samples},
                    {"rtt_mean_us", any ? nlohmann::json(bin.sumUs / bin.samples) : nlohmann::json(nullptr)},
                    {"rtt_min_us", any ? nlohmann::json(bin.minUs) : nlohmann::json(nullptr)},
                    {"rtt_max_us", any ? nlohmann::json(bin.maxUs) : nlohmann::json(nullptr)},
                    {"goodput_bit_s", BitPerSecond(bin.bytes, binSeconds)},
                    {"errors", bin.errors}});
  }
  return {{"bin_s", binSeconds}, {"bins", bins}};
}

nlohmann::json SpreadJson(const ThreadSpread& spread) {
  nlohmann::json worst = nullptr;
  if (spread.worst >= 0) {
    worst = {{"thread", spread.worst},
             {"rtt_p50_us", spread.withRtt != 0 ? nlohmann::json(spread.worstP50Us) : nlohmann::json(nullptr)},
             {"rtt_p99_us", spread.withRtt != 0 ? nlohmann::json(spread.worstP99Us) : nlohmann::json(nullptr)},
             {"errors", spread.worstErrors},
             {"goodput_bit_s", spread.worstGoodputBit}};
  }
  return {{"threads", spread.threads},
          {"rtt_p50_of_thread_p50s_us", spread.withRtt != 0 ? nlohmann::json(spread.p50OfP50sUs) : nlohmann::json(nullptr)},
          {"worst_thread", worst}};
}

void AppendPhaseExports(const Results& results, nlohmann::json* phases) {
  // Pairs phases by index and stops at the shorter list.
  for (std::size_t i = 0; i < results.phases.size() && i < phases->size(); ++i) {
    (*phases)[i]["series"] = PhaseSeriesJson(results, results.phases[i]);
    (*phases)[i]["thread_spread"] = SpreadJson(SpreadOf(results.phases[i]));
    if (results.phases[i].groupThreads > 0) {
      nlohmann::json threads = nlohmann::json::array();
      for (const ThreadPhase& thread : results.phases[i].threads) threads.push_back(thread.thread);
      (*phases)[i]["load_threads"] = threads;
    }
  }
}

}  // namespace nwtraffic
