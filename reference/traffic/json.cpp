/*
 * Turns the results of a run into a JSON tree and writes it out as text. AppendJson puts together
 * the run's totals, one object per phase and the outcome of each threshold under three keys of the
 * caller's object, and WriteJson then prints that object to a file or standard output. The
 * builders only read the results and share no state. Times kept in microseconds become seconds
 * where a key ends in "_s", and a figure that was not measured becomes null or its key is left
 * out.
 */
#include "traffic/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "traffic/exports.h"
#include "traffic/text_file.h"
#include "traffic/thresholds.h"

namespace nwtraffic {
namespace {

// The count goes along so that a reader can tell how many samples the percentiles rest on.
nlohmann::json Percentiles(const nwmetrics::Histogram& histogram) {
  return {{"p50", histogram.Percentile(0.5)},
          {"p90", histogram.Percentile(0.9)},
          {"p99", histogram.Percentile(0.99)},
          {"max", histogram.Max()},
          {"count", histogram.Count()}};
}

// These strings are part of the output that readers of the JSON see. A unit without a case here
// comes out as an empty string.
const char* UnitName(Check::Unit unit) {
  switch (unit) {
    case Check::Unit::kMicros:
      return "us";
    case Check::Unit::kBitPerSecond:
      return "bit/s";
    case Check::Unit::kPercent:
      return "%";
  }
  return "";
}

nlohmann::json ChecksJson(const std::vector<Check>& checks) {
  nlohmann::json out = nlohmann::json::array();
  for (const Check& check : checks) {
    // JSON has no infinity, so a check without an upper bound gets null as its "high". Both
    // branches are wrapped in nlohmann::json because the conditional operator needs one common
    // type.
    out.push_back({{"what", check.what},
                   {"unit", UnitName(check.unit)},
                   {"measured", check.measured},
                   {"expected", check.expected},
                   {"low", check.low},
                   {"high", std::isfinite(check.high) ? nlohmann::json(check.high) : nlohmann::json(nullptr)},
                   {"passed", check.passed},
                   {"cause", check.cause}});
  }
  return out;
}

// Gives the overall, up and down settings of a phase the same four keys, so that they can be read
// alike.
nlohmann::json Direction(double delayMs, double jitterMs, double lossPct, std::uint64_t rateKbit) {
  return {{"delay_ms", delayMs}, {"jitter_ms", jitterMs}, {"loss_pct", lossPct}, {"rate_kbit", rateKbit}};
}

}  // namespace

// A negative busy share or drop count stands for a figure that is not known and becomes null,
// while a true 0 stays a number; an empty list of loops becomes null too. Durations are divided by
// 1e6, so 1500000 microseconds come out as 1.5.
nlohmann::json TrafficJson(const Results& results) {
  return {{"kind", results.kindName},
          {"size_bytes", results.size},
          {"connections", results.connections},
          {"upload", results.upload},
          {"threads", results.threads},
          {"duration_s", static_cast<double>(results.durationUs) / 1e6},
          {"start_s", static_cast<double>(results.trafficStartUs) / 1e6},
          {"ran_s", static_cast<double>(results.RanUs()) / 1e6},
          {"floor_us", results.floorUs},
          {"upstream_busy_pct", results.upstreamBusyPct < 0 ? nlohmann::json(nullptr) : nlohmann::json(results.upstreamBusyPct)},
          {"upstream_loops_busy_pct", results.upstreamLoopBusyPct.empty() ? nlohmann::json(nullptr)
                                                                          : nlohmann::json(results.upstreamLoopBusyPct)},
          {"upstream_datagrams_dropped", results.upstreamDatagramsDropped < 0
                                             ? nlohmann::json(nullptr)
                                             : nlohmann::json(results.upstreamDatagramsDropped)},
          {"errors", results.Errors()},
          {"messages_refused", results.MessagesRefused()},
          {"failed", results.Failed()}};
}

// Keeps the phases in the order of the results, which AppendPhaseExports is then handed as an
// array.
nlohmann::json PhasesJson(const Results& results) {
  nlohmann::json phases = nlohmann::json::array();
  for (const PhaseResult& phase : results.phases) {
    const Configured& c = phase.configured;
    const PhaseStats& s = phase.stats;
    // The overall figures lie at the top level of this object, with the two directions nested
    // beside them as "up" and "down".
    nlohmann::json configured = Direction(c.DelayMs(), c.JitterMs(), c.LossPct(), c.RateKbit());
    configured["known"] = c.known;
    configured["up"] = Direction(c.delayUpMs, c.jitterUpMs, c.lossUpPct, c.rateUpKbit);
    configured["down"] = Direction(c.delayDownMs, c.jitterDownMs, c.lossDownPct, c.rateDownKbit);
    nlohmann::json measured = {{"rtt_us", Percentiles(s.rttUs)},
                               {"goodput_kbit", phase.GoodputKbit()},
                               {"goodput_kbit_per_thread", phase.GoodputKbit() / results.ThreadsOf(phase)},
                               {"goodput_kbit_steady", results.SteadyGoodputKbit(phase)},
                               {"requests", s.requests},
                               {"requests_per_s", phase.RequestsPerSecond()},
                               {"bytes", s.bytes},
                               {"errors", s.errors},
                               {"error_reason", s.errorReason}};
    const double loss = phase.LossPct();
    // A negative loss means that there is none to report, which differs from a measured loss of 0.
    measured["loss_pct"] = loss < 0 ? nlohmann::json(nullptr) : nlohmann::json(loss);
    // The key is missing, not null, for a phase without any time to first byte, so readers have to
    // test for it.
    if (s.ttfbUs.Count() != 0) measured["ttfb_us"] = Percentiles(s.ttfbUs);
    if (s.datagramsSent != 0) {
      measured["datagrams"] = {{"sent", s.datagramsSent},
                               {"received", s.datagramsReceived},
                               {"duplicates", s.duplicates},
                               {"reordered", s.reordered}};
    }
    // Either condition is enough: a phase that sent datagrams has both objects even when no
    // one-way time was recorded, and then their "count" is 0. Both keys appear or are missing
    // together.
    if (s.datagramsSent != 0 || s.upUs.Count() != 0) {
      measured["up_us"] = Percentiles(s.upUs);
      measured["down_us"] = Percentiles(s.downUs);
    }
    phases.push_back({{"profile", phase.plan.profile},
                      {"start_s", static_cast<double>(phase.plan.startUs) / 1e6},
                      {"end_s", static_cast<double>(phase.plan.endUs) / 1e6},
                      {"failed", phase.Failed()},
                      {"reached", phase.Reached()},
                      {"ran_s", static_cast<double>(phase.RanUs()) / 1e6},
                      {"checks", ChecksJson(phase.checks)},
                      {"switches", {{"on_time", s.switchesOnTime}, {"late", s.switchesLate}, {"skipped", s.switchesSkipped}}},
                      {"configured", configured},
                      {"measured", measured},
                      {"controller",
                       {{"messages", s.messagesSent},
                        {"rejected", s.messagesRejected},
                        {"unhandled", s.messagesUnhandled},
                        {"reason", s.rejectReason}}},
                      {"emulator",
                       {{"replies", s.emulator.replies},
                        {"dropped", s.emulator.dropped},
                        {"sched_late_us",
                         {{"p50", s.emulator.LateP50()},
                          {"p99", s.emulator.lateP99},
                          {"max", s.emulator.lateMax},
                          {"count", s.emulator.lateCount}}}}}});
  }
  return phases;
}

// One entry per outcome, in the order EvaluateThresholds returns them. "measured" is null when no
// phase had the figure, so that `worst` is not mistaken for a real value.
nlohmann::json ThresholdsJson(const Results& results) {
  nlohmann::json out = nlohmann::json::array();
  for (const ThresholdOutcome& outcome : EvaluateThresholds(results)) {
    out.push_back({{"expression", outcome.threshold->text},
                   {"passed", outcome.passed},
                   {"measured", outcome.measured ? nlohmann::json(outcome.worst) : nlohmann::json(nullptr)},
                   {"phase", outcome.phase}});
  }
  return out;
}

// Keys of the same names are replaced and the others are left alone, so the host's own entries
// survive.
void AppendJson(const Results& results, nlohmann::json* object) {
  (*object)["traffic"] = TrafficJson(results);
  (*object)["phases"] = PhasesJson(results);
  // Has to follow the assignment of "phases", as it extends the array already stored in the
  // object.
  AppendPhaseExports(results, &(*object)["phases"]);
  (*object)["thresholds"] = ThresholdsJson(results);
}

// The whole text is built before anything is written.
bool WriteJson(const nlohmann::json& object, const std::string& path, std::string* error) {
  const std::string text = object.dump(2) + "\n";
  if (path == "-") {
    // fwrite may only have filled stdio's buffer; the flush makes a failure to write it out count
    // in the result.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
  }
  return WriteTextFile(text, path, error);
}

}  // namespace nwtraffic
