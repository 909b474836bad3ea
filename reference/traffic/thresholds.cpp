// --threshold expressions: parsed before the launch, judged on the phases.
#include "traffic/thresholds.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "traffic/test_controller.h"
#include "traffic/summary.h"

namespace nwtraffic {
namespace {

enum class Unit { kTime, kRate, kPercent, kCount };

struct Metric {
  const char* name;
  Unit unit;
};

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

// The value with its unit, in the metric's own unit (us, bit/s, %, count).
bool ParseValue(const std::string& text, Unit unit, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double number = std::strtod(begin, &end);
  if (end == begin || !(number >= 0) || number > 1e15) return false;
  const std::string suffix = Lower(std::string(end));
  switch (unit) {
    case Unit::kTime: {
      for (auto [name, scale] : {std::pair{"us", 1.0}, {"ms", 1e3}, {"s", 1e6}}) {
        if (suffix == name) {
          *value = number * scale;
          return true;
        }
      }
      return false;
    }
    case Unit::kRate: {
      const std::string bare = suffix.size() > 2 && suffix.substr(suffix.size() - 2) == "/s"
                                   ? suffix.substr(0, suffix.size() - 2)
                                   : suffix;
      for (auto [name, scale] : {std::pair{"bit", 1.0}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}, {"tbit", 1e12}}) {
        if (bare == name) {
          *value = number * scale;
          return true;
        }
      }
      return false;
    }
    case Unit::kPercent:
      *value = number;
      return suffix == "%" && number <= 100;
    case Unit::kCount:
      *value = number;
      return suffix.empty();
  }
  return false;
}

const char* UnitHint(Unit unit) {
  switch (unit) {
    case Unit::kTime:
      return "a time such as 200ms";
    case Unit::kRate:
      return "a rate such as 1.5mbit";
    case Unit::kPercent:
      return "a percentage such as 1%";
    case Unit::kCount:
      return "a plain number";
  }
  return "";
}

// The phase's figure for `metric`, when the phase has it.
std::optional<double> FigureOf(const Results& results, const PhaseResult& phase, const std::string& metric) {
  const PhaseStats& s = phase.stats;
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
  if (metric == "goodput") return results.SteadyGoodputKbit(phase) * 1000 / results.ThreadsOf(phase);
  if (metric == "loss") {
    const double loss = phase.LossPct();
    return loss < 0 ? std::nullopt : std::optional<double>(loss);
  }
  if (metric == "req_s") return phase.RequestsPerSecond();
  if (metric == "errors") return static_cast<double>(s.errors);
  return std::nullopt;
}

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

bool ParseThreshold(const std::string& text, Threshold* out, std::string* error) {
  Threshold threshold;
  threshold.text = text;
  std::string body = text;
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
  threshold.metric = Lower(left);
  const Metric* metric = FindMetric(threshold.metric);
  if (metric == nullptr) {
    *error = "--threshold '" + Escaped(text) + "': unknown figure '" + Escaped(left) +
             "' (rtt_p50, rtt_p90, rtt_p99, rtt_max, ttfb_p50, ttfb_p99, goodput, loss, req_s, errors)";
    return false;
  }
  if (!ParseValue(right, metric->unit, &threshold.value)) {
    *error = "--threshold '" + Escaped(text) + "': '" + Escaped(right) + "' is not " + UnitHint(metric->unit) +
             " for " + threshold.metric;
    return false;
  }
  *out = std::move(threshold);
  return true;
}

bool CheckThreshold(const Threshold& threshold, const std::string& kind, const std::vector<PhasePlan>& phases,
                    std::string* error) {
  const std::string& m = threshold.metric;
  const bool measured = (m.rfind("rtt_", 0) == 0 && kind != "tcp-bulk") || (m.rfind("ttfb_", 0) == 0 && kind == "http") ||
                        (m == "loss" && kind == "udp") || m == "goodput" || m == "req_s" || m == "errors";
  if (!measured) {
    *error = "--threshold '" + Escaped(threshold.text) + "': " + kind + " traffic has no " + m;
    return false;
  }
  if (!threshold.profile.empty() &&
      std::none_of(phases.begin(), phases.end(), [&](const PhasePlan& p) { return p.profile == threshold.profile; })) {
    *error = "--threshold '" + Escaped(threshold.text) + "': no phase of the run uses profile '" +
             Escaped(threshold.profile) + "'";
    return false;
  }
  return true;
}

std::vector<ThresholdOutcome> EvaluateThresholds(const Results& results) {
  std::vector<ThresholdOutcome> outcomes;
  for (const Threshold& threshold : results.thresholds) {
    ThresholdOutcome outcome;
    outcome.threshold = &threshold;
    outcome.passed = true;
    for (const PhaseResult& phase : results.phases) {
      if (!phase.Reached() || (!threshold.profile.empty() && phase.plan.profile != threshold.profile)) continue;
      const std::optional<double> figure = FigureOf(results, phase, threshold.metric);
      if (!figure) continue;
      const bool worse = !outcome.measured || (threshold.below ? *figure > outcome.worst : *figure < outcome.worst);
      if (worse) {
        outcome.worst = *figure;
        outcome.phase = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
      }
      outcome.measured = true;
      const bool holds = threshold.below ? (threshold.inclusive ? *figure <= threshold.value : *figure < threshold.value)
                                         : (threshold.inclusive ? *figure >= threshold.value : *figure > threshold.value);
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
  return std::any_of(outcomes.begin(), outcomes.end(), [](const ThresholdOutcome& o) { return !o.passed; });
}

std::string FormatThresholds(const Results& results) {
  std::string out;
  for (const ThresholdOutcome& outcome : EvaluateThresholds(results)) {
    out += std::string("threshold ") + (outcome.passed ? "\u2713 " : "\u2717 ") + outcome.threshold->text + ": " +
           (outcome.measured ? FormatFigure(outcome.worst, outcome.threshold->metric) + " in " + outcome.phase
                             : std::string("not measured in any phase")) +
           "\n";
  }
  return out;
}

}  // namespace nwtraffic
