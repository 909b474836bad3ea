/*
 * Derives rates, loss and the pass or fail verdict from the figures recorded per phase and over
 * time. Rates come either from a phase's totals or, to leave out its beginning, from the time bins
 * that lie wholly inside its later part. A phase is judged by its own counters and checks, a run
 * by its phases plus the upstream failures, and FailureLines puts the same conditions into words,
 * so a new condition belongs in both places.
 */
#include "traffic/results.h"

#include <algorithm>
#include <cstdio>

#include "traffic/verdict.h"

namespace nwtraffic {

// Average over the whole phase: 1250000 bytes in 10 s are 1000 kbit/s. A phase without duration
// gives 0 instead of a division by zero.
double PhaseResult::GoodputKbit() const {
  const double seconds = Seconds();
  return seconds <= 0 ? 0 : static_cast<double>(stats.bytes) * 8 / 1000 / seconds;
}

double PhaseResult::RequestsPerSecond() const {
  const double seconds = Seconds();
  return seconds <= 0 ? 0 : static_cast<double>(stats.requests) / seconds;
}

// Returns -1 when nothing was sent, which callers must tell apart from 0 % loss. Capping received
// at sent keeps the result from going negative.
double PhaseResult::LossPct() const {
  if (stats.datagramsSent == 0) return -1;
  const double received = static_cast<double>(std::min(stats.datagramsReceived, stats.datagramsSent));
  return 100.0 * (1.0 - received / static_cast<double>(stats.datagramsSent));
}

bool PhaseResult::Failed() const {
  if (stats.errors != 0 || stats.messagesRejected != 0 || stats.messagesUnhandled != 0 || stats.switchesSkipped != 0) {
    return true;
  }
  if (std::any_of(checks.begin(), checks.end(), [](const Check& check) { return !check.passed; })) return true;
  // A phase that was reached but moved nothing fails too, even with no error counted.
  return Reached() && stats.requests == 0 && stats.bytes == 0;
}

std::uint64_t Results::Errors() const {
  std::uint64_t errors = 0;
  for (const PhaseResult& phase : phases) errors += phase.stats.errors;
  return errors;
}

std::uint64_t Results::MessagesRefused() const {
  std::uint64_t refused = 0;
  for (const PhaseResult& phase : phases) refused += phase.stats.messagesRejected + phase.stats.messagesUnhandled;
  return refused;
}

namespace {

// The time bins wholly inside the last three quarters of the part of the
// phase that ran: their count and the payload they hold.
std::pair<std::uint64_t, std::uint64_t> SteadyBins(const TimeSeries& all, const PhaseResult& phase,
                                                   std::int64_t skipQuarters = 1) {
  const TimeSeries& series = phase.groupSeries ? *phase.groupSeries : all;
  const std::int64_t width = series.BinUs();
  const std::int64_t end = phase.plan.startUs + phase.RanUs();
  // With a phase from 0 that ran 10 s and bins of 0.5 s, skipping one quarter starts at 2.5 s and
  // takes bins 5 to 19, 15 in all.
  const std::int64_t from = phase.plan.startUs + phase.RanUs() * skipQuarters / 4;
  std::uint64_t bytes = 0, bins = 0;
  for (std::size_t i = 0; i < TimeSeries::kBins; ++i) {
    const std::int64_t begin = static_cast<std::int64_t>(i) * width;
    if (begin < from || begin + width > end) continue;
    // Bins past Used() add no bytes but still count, so silence at the end lowers the rate.
    if (i < series.Used()) bytes += series.At(i).bytes;
    ++bins;
  }
  return {bins, bytes};
}

}  // namespace

double Results::SteadyGoodputKbit(const PhaseResult& phase) const {
  const auto [bins, bytes] = SteadyBins(series, phase);
  // Under two whole bins is too little to average, so the phase's overall rate stands in.
  if (bins < 2) return phase.GoodputKbit();
  const TimeSeries& own = phase.groupSeries ? *phase.groupSeries : series;
  return static_cast<double>(bytes) * 8 / 1000 /
         (static_cast<double>(bins * static_cast<std::uint64_t>(own.BinUs())) / 1e6);
}

std::uint64_t Results::LastHalfBytes(const PhaseResult& phase) const {
  const auto [bins, bytes] = SteadyBins(series, phase, 2);
  return bins < 2 ? phase.stats.bytes : bytes;
}

bool Results::Failed() const {
  if (!UpstreamFailures(*this).empty()) return true;
  for (const PhaseResult& phase : phases) {
    if (phase.Failed()) return true;
  }
  return false;
}

std::vector<std::string> FailureLines(const Results& results) {
  std::vector<std::string> lines;
  for (const std::string& failure : UpstreamFailures(results)) lines.push_back("traffic: " + failure);
  for (const PhaseResult& phase : results.phases) {
    if (!phase.Failed()) continue;
    const PhaseStats& s = phase.stats;
    char when[64];
    std::snprintf(when, sizeof when, " (%g-%g s): ", static_cast<double>(phase.plan.startUs) / 1e6,
                  static_cast<double>(phase.plan.endUs) / 1e6);
    std::string line = "traffic: phase " + (phase.plan.profile.empty() ? std::string("(start)") : phase.plan.profile) + when;
    std::vector<std::string> reasons;
    if (s.errors != 0) reasons.push_back(std::to_string(s.errors) + " errors, the first: " + s.errorReason);
    if (s.messagesRejected + s.messagesUnhandled != 0) {
      reasons.push_back(std::to_string(s.messagesRejected + s.messagesUnhandled) +
                        " controller messages refused: " + s.rejectReason);
    }
    if (s.switchesSkipped != 0) {
      reasons.push_back(std::to_string(s.switchesSkipped) + " load threads never switched to it");
    }
    for (const Check& check : phase.checks) {
      if (!check.passed) reasons.push_back(DescribeCheck(check));
    }
    // Reached only through the last condition of PhaseResult::Failed, as the others each add a
    // reason above.
    if (reasons.empty()) reasons.push_back("no traffic completed");
    // One line per reason, so that none is hidden behind another.
    for (const std::string& reason : reasons) lines.push_back(line + reason);
  }
  return lines;
}

}  // namespace nwtraffic
