// --threshold expressions: parsed before the launch, judged on the phases.
#include "traffic/thresholds.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "traffic/test_controller.h"
#include "traffic/summary.h"
#include "wanscript/option_values.h"

namespace nwtraffic {
namespace {

// Decides both the reader used in ParseValue and the form used in FormatFigure.
enum class Unit { kTime, kRate, kPercent, kCount };

// The largest value a threshold takes, of any unit.
constexpr std::uint64_t kLargest = 1'000'000'000'000'000;

struct Metric {
  const char* name;
  Unit unit;
};

// A new name here also needs a branch in FigureOf, or it would parse but never be measured, and a
// term in CheckThreshold, which refuses names it doesn't list.
constexpr Metric kMetrics[] = {{"rtt_p50", Unit::kTime},  {"rtt_p90", Unit::kTime},  {"rtt_p99", Unit::kTime},
                               {"rtt_max", Unit::kTime},  {"ttfb_p50", Unit::kTime}, {"ttfb_p99", Unit::kTime},
                               {"goodput", Unit::kRate},  {"loss", Unit::kPercent},  {"req_s", Unit::kCount},
                               {"errors", Unit::kCount}};

const Metric* FindMetric(const std::string& name) {
  for (const Metric& metric : kMetrics) {
    if (name == metric.name) return &metric;
  }
  return nullptr;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value with its unit, in the metric's own unit (us, bit/s, %, count),
// read as the script reads the same quantity; a rate may end in "/s" as the
// summary writes rates ("16Mbit/s"). False with the reader's one line.
bool ParseValue(const std::string& text, const std::string& metric, Unit unit, double* value, std::string* error) {
  switch (unit) {
    case Unit::kTime: {
      wanscript::Micros us = 0;
      // The limit of 10^15 lies below 2^53, so a double holds every whole microsecond up to it
      // exactly.
      if (!wanscript::ReadOptionDuration(metric, text, 0, static_cast<wanscript::Micros>(kLargest), &us, error)) return false;
      *value = static_cast<double>(us);
      return true;
    }
    case Unit::kRate: {
      std::string_view bare = text;
      // "16Mbit/s" is read as "16Mbit"; a bare "/s" is left whole for the reader to judge.
      if (bare.size() > 2 && bare.substr(bare.size() - 2) == "/s") bare.remove_suffix(2);
      std::uint64_t bits = 0;
      if (!wanscript::ReadOptionRate(metric, bare, 0, kLargest, &bits, error)) return false;
      *value = static_cast<double>(bits);
      return true;
    }
    case Unit::kPercent:
      return wanscript::ReadOptionPercent(metric, text, value, error);
    case Unit::kCount:
      return wanscript::ReadOptionNumber(metric, text, 0, static_cast<double>(kLargest), value, error);
  }
  return false;
}

// The phase's figure for `metric`, when the phase has it.
std::optional<double> FigureOf(const Results& results, const PhaseResult& phase, const std::string& metric) {
  const PhaseStats& s = phase.stats;
  // No samples means no figure rather than 0, so that EvaluateThresholds skips the phase. A
  // fraction of 1 takes the maximum instead of a percentile.
  auto percentile = [](const nwmetrics::Histogram& h, double fraction) -> std::optional<double> {
    if (h.Count() == 0) return std::nullopt;
    return static_cast<double>(fraction >= 1 ? h.Max() : h.Percentile(fraction));
  };
  if (metric == "rtt_p50") return percentile(s.rttUs, 0.5);
  if (metric == "rtt_p90") return percentile(s.rttUs, 0.9);
  if (metric == "rtt_p99") return percentile(s.rttUs, 0.99);
  if (metric == "rtt_max") return percentile(s.rttUs, 1);
  if (metric == "ttfb_p50") return percentile(s.ttfbUs, 0.5);
  if (metric == "ttfb_p99") return percentile(s.ttfbUs, 0.99);
  // From kbit/s to the metric's bit/s, then shared out over the threads: 8000 kbit/s over 4
  // threads is judged as 2000000 bit/s.
  if (metric == "goodput") return results.SteadyGoodputKbit(phase) * 1000 / results.ThreadsOf(phase);
  if (metric == "loss") {
    // A negative loss stands for none measured.
    const double loss = phase.LossPct();
    return loss < 0 ? std::nullopt : std::optional<double>(loss);
  }
  if (metric == "req_s") return phase.RequestsPerSecond();
  // Always a figure, so a phase without errors counts as measured, with 0.
  if (metric == "errors") return static_cast<double>(s.errors);
  return std::nullopt;
}

// `value` is in the metric's own unit, as FigureOf gives it; an unknown name gives an empty
// string.
std::string FormatFigure(double value, const std::string& metric) {
  const Metric* found = FindMetric(metric);
  if (found == nullptr) return {};
  char text[48];
  switch (found->unit) {
    case Unit::kTime:
      return FormatMicros(value, 7);
    case Unit::kRate:
      return FormatRate(value);
    case Unit::kPercent:
      std::snprintf(text, sizeof text, "%.3g%%", value);
      return text;
    case Unit::kCount:
      std::snprintf(text, sizeof text, "%.4g", value);
      return text;
  }
  return {};
}

}  // namespace

// Splits at the comparison sign, then at the colon before it. '3g:goodput >= 1.5mbit' loses its
// blanks and has the sign at index 10: the left part gives profile 3g and figure goodput, `below`
// is false, `inclusive` is true, and the value starts at index 12. `out` is written only on
// success.
bool ParseThreshold(const std::string& text, Threshold* out, std::string* error) {
  Threshold threshold;
  threshold.text = text;
  std::string body = text;
  // Blanks go everywhere, even inside a name, while `threshold.text` keeps the wording for
  // messages.
  body.erase(std::remove_if(body.begin(), body.end(), [](char c) { return c == ' ' || c == '\t'; }), body.end());
  const std::size_t op = body.find_first_of("<>");
  if (op == std::string::npos) {
    *error = "--threshold '" + Escaped(text) + "': no < or > (e.g. 'rtt_p99<200ms', '3g:goodput>1.5mbit', 'loss<1%')";
    return false;
  }
  std::string left = body.substr(0, op);
  threshold.below = body[op] == '<';
  threshold.inclusive = op + 1 < body.size() && body[op + 1] == '=';
  const std::string right = body.substr(op + (threshold.inclusive ? 2 : 1));
  const std::size_t colon = left.find(':');
  if (colon != std::string::npos) {
    threshold.profile = left.substr(0, colon);
    left = left.substr(colon + 1);
    if (threshold.profile.empty()) {
      *error = "--threshold '" + Escaped(text) + "': no profile before ':'";
      return false;
    }
  }
  // Figure names ignore case; the profile stays as typed, since CheckThreshold compares it
  // exactly.
  threshold.metric = Lower(left);
  const Metric* metric = FindMetric(threshold.metric);
  if (metric == nullptr) {
    *error = "--threshold '" + Escaped(text) + "': unknown figure '" + Escaped(left) +
             "' (rtt_p50, rtt_p90, rtt_p99, rtt_max, ttfb_p50, ttfb_p99, goodput, loss, req_s, errors)";
    return false;
  }
  std::string problem;
  if (!ParseValue(right, threshold.metric, metric->unit, &threshold.value, &problem)) {
    *error = "--threshold '" + Escaped(text) + "': " + Escaped(problem);
    return false;
  }
  *out = std::move(threshold);
  return true;
}

// Refuses a limit that this run could never measure, which EvaluateThresholds would otherwise
// report as failed at the end. The rtt_ figures exist for every kind but tcp-bulk, the ttfb_ ones
// only for http and loss only for udp.
bool CheckThreshold(const Threshold& threshold, const std::string& kind, const std::vector<PhasePlan>& phases,
                    std::string* error) {
  const std::string& m = threshold.metric;
  const bool measured = (m.rfind("rtt_", 0) == 0 && kind != "tcp-bulk") || (m.rfind("ttfb_", 0) == 0 && kind == "http") ||
                        (m == "loss" && kind == "udp") || m == "goodput" || m == "req_s" || m == "errors";
  if (!measured) {
    *error = "--threshold '" + Escaped(threshold.text) + "': " + kind + " traffic has no " + m;
    return false;
  }
  // A threshold without a profile applies to every phase, so there is nothing to look for.
  if (!threshold.profile.empty() &&
      std::none_of(phases.begin(), phases.end(), [&](const PhasePlan& p) { return p.profile == threshold.profile; })) {
    *error = "--threshold '" + Escaped(threshold.text) + "': no phase of the run uses profile '" +
             Escaped(threshold.profile) + "'";
    return false;
  }
  return true;
}

// Judges each threshold on all matching phases and keeps the worst figure for the report. With
// rtt_p99<200ms, phases at 150ms and 230ms give a worst of 230ms and a failure.
std::vector<ThresholdOutcome> EvaluateThresholds(const Results& results) {
  std::vector<ThresholdOutcome> outcomes;
  for (const Threshold& threshold : results.thresholds) {
    ThresholdOutcome outcome;
    // Points into `results`, which must outlive the outcomes.
    outcome.threshold = &threshold;
    outcome.passed = true;
    for (const PhaseResult& phase : results.phases) {
      // Phases that were not reached, or that ran on another profile than the one named, have no
      // say.
      if (!phase.Reached() || (!threshold.profile.empty() && phase.plan.profile != threshold.profile)) continue;
      const std::optional<double> figure = FigureOf(results, phase, threshold.metric);
      if (!figure) continue;
      // For an upper limit the worst is the largest figure, for a lower limit the smallest. The
      // first figure is taken as it is, and a tie keeps the earlier phase.
      const bool worse = !outcome.measured || (threshold.below ? *figure > outcome.worst : *figure < outcome.worst);
      if (worse) {
        outcome.worst = *figure;
        outcome.phase = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
      }
      outcome.measured = true;
      const bool holds = threshold.below ? (threshold.inclusive ? *figure <= threshold.value : *figure < threshold.value)
                                         : (threshold.inclusive ? *figure >= threshold.value : *figure > threshold.value);
      // Once one phase misses the limit, the outcome stays failed.
      outcome.passed = outcome.passed && holds;
    }
    // A limit on a figure no phase measured cannot be said to hold.
    if (!outcome.measured) outcome.passed = false;
    outcomes.push_back(outcome);
  }
  return outcomes;
}

bool ThresholdsCrossed(const Results& results) {
  const std::vector<ThresholdOutcome> outcomes = EvaluateThresholds(results);
  // A threshold that no phase measured counts as crossed too, since it is marked as not passed.
  return std::any_of(outcomes.begin(), outcomes.end(), [](const ThresholdOutcome& o) { return !o.passed; });
}

std::string FormatThresholds(const Results& results) {
  std::string out;
  for (const ThresholdOutcome& outcome : EvaluateThresholds(results)) {
    // The figure shown is the worst phase's, so even a passed line tells how near the limit the
    // run came.
    out += std::string("threshold ") + (outcome.passed ? "\u2713 " : "\u2717 ") + outcome.threshold->text + ": " +
           (outcome.measured ? FormatFigure(outcome.worst, outcome.threshold->metric) + " in " + outcome.phase
                             : std::string("not measured in any phase")) +
           "\n";
  }
  return out;
}

}  // namespace nwtraffic
