// The accuracy checks of each phase; the tolerances are in verdict.h.
#include "traffic/verdict.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "traffic/summary.h"

namespace nwtraffic {
namespace {

// A histogram or datagram count below its minimum adds no check at all, so a sparse phase neither
// passes nor fails on that figure. Goodput has no such minimum.
constexpr std::uint64_t kMinRoundTrips = 5;
constexpr std::uint64_t kMinDatagrams = 20;
// Compared with the bytes in flight that a cap needs over one round trip, to decide whether half
// of the cap can be demanded.
constexpr double kWindowBytes = 64 * 1000;

std::string FormatValue(double value, Check::Unit unit) {
  switch (unit) {
    case Check::Unit::kMicros:
      return FormatMicros(value, 7);
    case Check::Unit::kBitPerSecond:
      return FormatRate(value);
    case Check::Unit::kPercent: {
      char text[32];
      std::snprintf(text, sizeof text, "%.3g%%", value);
      return text;
    }
  }
  return {};
}

// The reason is matched as text, so both the system's wording and the symbolic names count. Linux
// words ENFILE as "Too many open files in system", which the first test also finds.
bool OutOfFiles(const std::string& reason) {
  return reason.find("Too many open files") != std::string::npos || reason.find("EMFILE") != std::string::npos ||
         reason.find("ENFILE") != std::string::npos;
}

// What the host saw that explains a miss in `phase`, or empty.
std::string LikelyCause(const Results& results, const PhaseResult& phase, double expectedUs) {
  // Each test below stands alone, so several causes can be reported together, joined by "; ". None
  // found gives an empty string.
  std::vector<std::string> causes;
  const PhaseStats& s = phase.stats;
  if (OutOfFiles(s.errorReason)) causes.push_back("descriptors exhausted (" + s.errorReason + ")");
  if (s.switchesLate + s.switchesSkipped != 0) {
    causes.push_back(std::to_string(s.switchesLate + s.switchesSkipped) +
                     " of the threads' switches into the phase were late or skipped");
  }
  if (results.upstreamBusyPct >= kUpstreamSaturatedPct) {
    char text[96];
    std::snprintf(text, sizeof text, "netwarp-host's own upstream was saturated (its event loop busy %.0f%% of the run)",
                  results.upstreamBusyPct);
    causes.push_back(text);
  }
  // Lateness counts from a tenth of the expected round trip, but never under 2 ms: 30000 us
  // expected gives 3000 us, 10000 us still gives 2000 us.
  const double lateBound = std::max(2000.0, expectedUs * 0.1);
  if (s.emulator.replies != 0 && static_cast<double>(s.emulator.lateP99) >= lateBound) {
    causes.push_back("the emulators ran late (scheduling error p99 " +
                     FormatMicros(static_cast<double>(s.emulator.lateP99), 7) + ")");
  }
  std::string text;
  for (const std::string& cause : causes) text += (text.empty() ? "" : "; ") + cause;
  return text;
}

// Both ends of the range pass. The low end is raised to 0 because tolerances subtracted from a
// small expectation go negative: 0 us expected without jitter would start at -500 us.
Check Within(std::string what, Check::Unit unit, double measured, double expected, double low, double high) {
  Check check;
  check.what = std::move(what);
  check.unit = unit;
  check.measured = measured;
  check.expected = expected;
  check.low = std::max(low, 0.0);
  check.high = high;
  check.passed = measured >= check.low && measured <= check.high;
  return check;
}

// The time a `bytes`-long piece takes at a cap of `kbit` (0: no cap), in us.
double AtCapUs(double bytes, std::uint64_t kbit) { return kbit == 0 ? 0 : bytes * 8 * 1000 / static_cast<double>(kbit); }

// Old checks are cleared first, so judging again does not pile them up. A phase that was not
// reached, or whose configuration is unknown, is left with none.
void JudgePhase(const Results& results, PhaseResult& phase) {
  phase.checks.clear();
  const Configured& c = phase.configured;
  const PhaseStats& s = phase.stats;
  if (!phase.Reached() || !c.known) return;
  const double floor = static_cast<double>(results.floorUs);
  const double jitterUs = (c.jitterUpMs + c.jitterDownMs) * 1000;
  const double size = static_cast<double>(results.size);
  double expectedRtt = (c.delayUpMs + c.delayDownMs) * 1000;
  const bool http = results.kindName == "http";
  if (results.kindName == "tcp-rr" || results.kindName == "udp") {
    // The payload crosses both caps, once each way: 1000 bytes at 1000 kbit/s take 8000 us, so
    // such caps in both directions add 16 ms to the delays.
    expectedRtt += AtCapUs(size, c.rateUpKbit) + AtCapUs(size, c.rateDownKbit);
  }
  const nwmetrics::Histogram& rtt = http ? s.ttfbUs : s.rttUs;
  // With E = 30000 us, no jitter and a floor of 100 us, the median must lie between 26500 and
  // 43000 us.
  if (rtt.Count() >= kMinRoundTrips) {
    const double e = expectedRtt;
    phase.checks.push_back(Within(http ? "time to first byte p50" : "round trip p50", Check::Unit::kMicros,
                                  static_cast<double>(rtt.Percentile(0.5)), e, e - jitterUs - 0.1 * e - 500,
                                  e + jitterUs + 0.25 * e + 5000 + 5 * floor));
  }
  // Both directions need enough samples before either is judged. The kind of traffic is not tested
  // here; filled histograms decide.
  if (s.upUs.Count() >= kMinRoundTrips && s.downUs.Count() >= kMinRoundTrips) {
    for (const bool up : {true, false}) {
      const double d = (up ? c.delayUpMs : c.delayDownMs) * 1000 + AtCapUs(size, up ? c.rateUpKbit : c.rateDownKbit);
      const double j = (up ? c.jitterUpMs : c.jitterDownMs) * 1000;
      const double measured = static_cast<double>((up ? s.upUs : s.downUs).Percentile(0.5));
      phase.checks.push_back(Within(up ? "one way up p50" : "one way down p50", Check::Unit::kMicros, measured, d,
                                    d - j - 0.1 * d - 500, d + j + 0.25 * d + 2500 + 2.5 * floor));
    }
  }
  if (results.kindName == "tcp-bulk") {
    const double perThread = results.SteadyGoodputKbit(phase) * 1000 / results.ThreadsOf(phase);
    const std::uint64_t capKbit = results.upload ? c.rateUpKbit : c.rateDownKbit;
    // A shared cap or the packet path counts once per thread; otherwise each connection brings its
    // own cap, so 4 connections at 10000 kbit/s may reach 40 Mbit/s.
    const double flows = c.rateShared || c.packetPath ? 1.0 : static_cast<double>(std::max(results.connections, 1));
    const double cap = static_cast<double>(capKbit) * 1000 * flows;
    // Without a cap, 1 bit/s is enough and there is no upper end; DescribeCheck recognises the
    // infinity and words its text accordingly.
    double low = 1, high = std::numeric_limits<double>::infinity();
    if (capKbit != 0) {
      high = cap * 1.1 + 64'000;
      // Uses the cap before it is multiplied by the flows. 10000 kbit/s over 40 ms needs 50000
      // bytes, so half the cap is required; over 60 ms it needs 75000, and the low end stays at 1
      // bit/s.
      const double windowNeeded = static_cast<double>(capKbit) * 1000 / 8 * std::max(expectedRtt, 1.0) / 1e6;
      if (windowNeeded <= kWindowBytes && !(c.packetPath && c.LossPct() > 0)) low = cap * 0.5;
    }
    Check check = Within("goodput", Check::Unit::kBitPerSecond, perThread, cap, low, high);
    // Overrides the range test, since a good start can keep the average within limits after
    // traffic has stopped. The cause set here is kept by the loop at the end.
    if (results.LastHalfBytes(phase) == 0) {
      check.passed = false;
      check.cause = results.upload ? "nothing was sent in the phase's last half: the far end does not read"
                                   : "nothing arrived in the phase's last half: the far end does not send";
    }
    phase.checks.push_back(check);
  }
  if (s.datagramsSent >= kMinDatagrams && phase.LossPct() >= 0) {
    // A datagram must survive both directions: 10% up and 20% down give 1 - 0.9 * 0.8 = 28%, not
    // 30%.
    const double p = 1 - (1 - c.lossUpPct / 100) * (1 - c.lossDownPct / 100);
    const double burst = std::max(c.burstUp, c.burstDown);
    // Bursts make losses clump, which widens the range. For p = 0.1 and 900 datagrams, a burst of
    // 1 allows 5% to 15%, a burst of 4 allows 1% to 19%.
    const double sd = std::sqrt(p * (1 - p) * burst / static_cast<double>(s.datagramsSent));
    double high = (p + 4 * sd + 0.01) * 100;
    // Datagrams offered beyond a cap are dropped at the emulator's queue.
    const double offered = results.datagramRate * (size + 28) * 8;
    // Either direction's cap can lift the upper end, already from 90% of it: 8 Mbit/s offered does
    // so at a cap of 8000 kbit/s but not at 10000. The lower end still applies.
    for (const std::uint64_t kbit : {c.rateUpKbit, c.rateDownKbit}) {
      if (kbit != 0 && offered > 0.9 * static_cast<double>(kbit) * 1000) high = 100;
    }
    phase.checks.push_back(Within("loss", Check::Unit::kPercent, phase.LossPct(), p * 100, (p - 4 * sd - 0.01) * 100, high));
  }
  // Runs last, once all checks exist, and leaves a more specific cause alone.
  for (Check& check : phase.checks) {
    if (check.passed || !check.cause.empty()) continue;
    check.cause = LikelyCause(results, phase, expectedRtt);
  }
}

}  // namespace

std::vector<std::string> UpstreamFailures(const Results& results) {
  std::vector<std::string> lines;
  if (results.upstreamBusyPct >= kUpstreamSaturatedPct) {
    const auto& loops = results.upstreamLoopBusyPct;
    double mean = 0;
    // Without per-loop figures this loop does not run, so nothing is divided by zero, and the
    // single-loop wording below is used.
    for (const double busy : loops) mean += busy / static_cast<double>(loops.size());
    char text[256];
    if (loops.size() > 1) {
      std::snprintf(text, sizeof text,
                    "netwarp-host's own upstream was saturated: its busiest event loop was busy %.0f%% of the run "
                    "(mean %.0f%% over %zu loops); its queueing is in the figures (more --upstream-loops?)",
                    results.upstreamBusyPct, mean, loops.size());
    } else {
      std::snprintf(text, sizeof text,
                    "netwarp-host's own upstream was saturated: its event loop was busy %.0f%% of the run; its "
                    "queueing is in the figures (more --upstream-loops?)",
                    results.upstreamBusyPct);
    }
    lines.push_back(text);
  }
  if (results.upstreamDatagramsDropped > 0) {
    lines.push_back("netwarp-host's own UDP echo lost " + std::to_string(results.upstreamDatagramsDropped) +
                    " datagrams in its own sockets (buffers full): the loss figures are not the emulated path's alone");
  }
  return lines;
}

// JudgePhase reads the run-wide figures through the const reference and writes only to the phase
// it is given, which belongs to the same results.
void Judge(Results* results) {
  for (PhaseResult& phase : results->phases) JudgePhase(*results, phase);
}

// The wording assumes a failed check; passed is not consulted.
std::string DescribeCheck(const Check& check) {
  std::string text = check.what + " " + FormatValue(check.measured, check.unit);
  if (check.high == std::numeric_limits<double>::infinity()) {
    text += " is below " + FormatValue(check.low, check.unit);
  } else {
    text += " is outside " + FormatValue(check.low, check.unit) + "-" + FormatValue(check.high, check.unit);
  }
  // A goodput expectation of 0 means that the direction had no cap, so no configured rate is
  // printed.
  text += check.unit == Check::Unit::kBitPerSecond && check.expected == 0
              ? std::string(" (no cap configured)")
              : " (configured " + FormatValue(check.expected, check.unit) + ")";
  if (!check.cause.empty()) text += "; likely cause: " + check.cause;
  return text;
}

}  // namespace nwtraffic
