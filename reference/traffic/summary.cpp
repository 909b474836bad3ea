/*
 * Turns a finished run's Results into the terminal text. FormatSummary appends to one string: a
 * heading, a table row per phase, the reasons for failed phases, notes on unreached phases and
 * late switches, a legend, then one-way delays, the upstream's load, times to first byte and
 * thresholds. Each later section is its own pass over the phases and skips those with nothing to
 * say. The small formatters above it shorten figures to their column's width, since one overlong
 * cell shifts the rest of its row. The phases' checks must be filled in beforehand; here they are
 * only read.
 */
#include "traffic/summary.h"

#include <cmath>
#include <cstdarg>
#include <iterator>

#include "traffic/thresholds.h"
#include "traffic/verdict.h"

namespace nwtraffic {
namespace {

// Declared apart from its definition because GCC takes no such attribute on a definition. With it
// the compiler checks the arguments against the format.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  // Longer text is cut at 511 characters and still terminated.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Three significant figures at most, within `width` characters.
std::string Significant(double value, const char* unit, int width) {
  // Starts with two decimals and drops one whenever the value is too large for them or the text
  // too wide. 12.5 with "ms" skips two decimals (12.5 >= 10) and gives "12.5ms" at width 6, but at
  // width 5 only the whole number fits.
  for (int decimals = 2; decimals >= 0; --decimals) {
    if (decimals > 0 && value >= std::pow(10.0, 3 - decimals)) continue;
    std::string text = Printf("%.*f%s", decimals, value, unit);
    if (static_cast<int>(text.size()) <= width) return text;
  }
  // Reached when even the whole number is too wide: the figure is kept complete and the column
  // gives way.
  return Printf("%.0f%s", value, unit);
}

std::string Percent(double pct, int width) {
  if (pct <= 0) return "0%";
  if (pct < 0.01) return "<.01%";
  std::string text = Printf("%.3g%%", pct);
  return static_cast<int>(text.size()) <= width ? text : Printf("%.0f%%", pct);
}

// 1234 becomes 1.234 thousand and prints as "1.23k".
std::string Count(double value) {
  if (value <= 0) return "0";
  if (value < 1000) return Significant(value, "", 5);
  if (value < 1e6) return Significant(value / 1e3, "k", 5);
  return Significant(value / 1e6, "M", 5);
}

// The "~" takes the last place, so a cut text is exactly `width` long: "150-300" at 5 gives
// "150-~". `width` must be at least 1.
std::string Cut(const std::string& text, std::size_t width) {
  return text.size() <= width ? text : text.substr(0, width - 1) + "~";
}

std::string Seconds(std::int64_t us) {
  const double s = static_cast<double>(us) / 1e6;
  // Whole seconds print without a decimal: 3000000 us gives "3", 2500000 us gives "2.5".
  return std::fabs(s - std::round(s)) < 1e-9 ? Printf("%.0f", s) : Printf("%.1f", s);
}

}  // namespace

// Picks the unit by size, then leaves the decimals to Significant. From 1000 s on the figure is in
// hours, so 1800 s reads "0.50h". A negative value gives a dash.
std::string FormatMicros(double us, int width) {
  if (us < 0) return "-";
  if (us < 1000) return Significant(us, "us", width);
  if (us < 1e6) return Significant(us / 1e3, "ms", width);
  if (us < 1e9) return Significant(us / 1e6, "s", width);
  return Significant(us / 3.6e9, "h", width);
}

std::string FormatKbit(double kbit) {
  if (kbit <= 0) return "0";
  const char* unit = "k";
  if (kbit >= 1e6) {
    kbit /= 1e6;
    unit = "G";
  } else if (kbit >= 1000) {
    kbit /= 1e3;
    unit = "M";
  }
  // Up to three figures without trailing zeros: 512k, 1.5M, 16M, 100M.
  std::string text = Printf("%.3g%s", kbit, unit);
  // Keeps a cap within four characters, because two of them and a slash share an eight-character
  // column: 1234 kbit/s gives "1.23M", then "1.2M".
  if (text.size() > 4) text = Printf("%.2g%s", kbit, unit);
  // %g turns to an exponent once its rounding reaches 1000: 999.7 would read "1e+03k" and is
  // printed as "1000k" instead.
  if (text.find('e') != std::string::npos) text = Printf("%.0f%s", kbit, unit);
  return text;
}

std::string FormatRate(double bitsPerSecond) {
  // Written as a negation so that NaN also ends here.
  if (!(bitsPerSecond > 0)) return "0 bit/s";
  static const char* const kUnits[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"};
  std::size_t unit = 0;
  double value = bitsPerSecond;
  // Rounded first, so that 999.96 kbit/s reads 1.00 Mbit/s, not 1000 kbit/s.
  while (unit + 1 < std::size(kUnits) && std::round(value * 100) / 100 >= 999.5) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return Printf("%.0f bit/s", value);
  // The limits lie where rounding would add a digit: 9.996 with two decimals would read 10.00, so
  // it gets one and reads 10.0.
  const int decimals = value < 9.995 ? 2 : (value < 99.95 ? 1 : 0);
  return Printf("%.*f %s", decimals, value, kUnits[unit]);
}

std::string FormatSummary(const Results& results) {
  std::string out;
  out += Printf("traffic %s, %d load threads", results.kindName.c_str(), results.threads);
  if (results.kindName == "tcp-rr" || results.kindName == "udp") {
    out += Printf(", %llu B each", static_cast<unsigned long long>(results.size));
  }
  if (results.connections > 1) out += Printf(", %d connections per thread", results.connections);
  out += Printf(", %s s\n", Seconds(results.durationUs).c_str());
  // Widths: mark 1, profile 10, time 5, delay 5, jitter 5, loss 5, cap 8,
  // round trips 6 5 6 5, goodput 11, loss 5, requests 5, late 5: 100.
#define NW_SUMMARY_ROW "%1s%-10s %5s %5s %5s %5s %8s %6s %5s %6s %5s %11s %5s %5s %5s\n"
  // These widths add up the columns below, spaces included: 17 is mark, profile and time (1+10+6),
  // 27 the configured delay, jitter, loss and cap (6+6+6+9), 26 the four round trips (7+6+7+6). A
  // width changed in the macro has to change here too.
  out += Printf("%17s%-27s%-26s%s\n", "", " --- configured, one way --", " -- measured round trip --",
                " -----------------------------");
  out += Printf(NW_SUMMARY_ROW, "", "profile", "time", "delay", "jit", "loss", "cap d/u", "p50", "p90", "p99", "max",
                "goodput", "loss", "req/s", "late");
  for (const PhaseResult& phase : results.phases) {
    const Configured& c = phase.configured;
    const PhaseStats& s = phase.stats;
    const std::string name = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
    const std::string time = Seconds(phase.plan.startUs) + "-" + Seconds(phase.plan.endUs);
    std::string rate = "-";
    // A direction without a cap shows a dash: 16000 down and 0 up reads "16M/-", and neither gives
    // a single dash.
    if (c.rateDownKbit != 0 || c.rateUpKbit != 0) {
      rate = (c.rateDownKbit != 0 ? FormatKbit(static_cast<double>(c.rateDownKbit)) : "-") + "/" +
             (c.rateUpKbit != 0 ? FormatKbit(static_cast<double>(c.rateUpKbit)) : "-");
    }
    // Without any round trip there is no percentile to show, so those cells get a dash, not a zero
    // that would look like a measurement.
    const bool any = s.rttUs.Count() != 0;
    auto rtt = [&](double fraction, int width) {
      return any ? FormatMicros(static_cast<double>(s.rttUs.Percentile(fraction)), width) : std::string("-");
    };
    const double loss = phase.LossPct();
    const bool reached = phase.Reached();
    // The c_str() pointers are of temporaries that live until this whole statement ends, so they
    // must stay inside the call. Delay and jitter go from ms to us. Goodput goes from kbit/s to
    // bit/s and is shared among the phase's threads: 16000 kbit/s over 8 threads reads 2.00
    // Mbit/s.
    out += Printf(NW_SUMMARY_ROW, phase.Failed() ? "!" : "", Cut(name, 10).c_str(), Cut(time, 5).c_str(),
                  c.known ? FormatMicros(c.DelayMs() * 1000, 5).c_str() : "?",
                  c.known ? (c.JitterMs() > 0 ? FormatMicros(c.JitterMs() * 1000, 5).c_str() : "-") : "?",
                  c.known ? Percent(c.LossPct(), 5).c_str() : "?", Cut(rate, 8).c_str(), rtt(0.5, 6).c_str(),
                  rtt(0.9, 5).c_str(), rtt(0.99, 6).c_str(),
                  any ? FormatMicros(static_cast<double>(s.rttUs.Max()), 5).c_str() : "-",
                  reached ? FormatRate(results.SteadyGoodputKbit(phase) * 1000 / results.ThreadsOf(phase)).c_str()
                          : "not reached",
                  loss < 0 ? "-" : Percent(loss, 5).c_str(), Count(phase.RequestsPerSecond()).c_str(),
                  s.emulator.replies != 0 ? FormatMicros(static_cast<double>(s.emulator.lateP99), 5).c_str() : "-");
  }
  // A second pass, so that the reasons stand below the complete table and not between its rows.
  for (const PhaseResult& phase : results.phases) {
    const PhaseStats& s = phase.stats;
    if (!phase.Failed()) continue;
    const std::string name = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
    // One line per kind of failure, so that neither reason is cut off.
    bool told = false;
    // Cuts the finished line, prefix included, to the table's width and remembers that a reason
    // was given.
    auto note = [&](const std::string& text) {
      out += Cut("! " + name + ": " + text, kSummaryColumns) + "\n";
      told = true;
    };
    if (s.errors != 0) {
      note(Printf("%llu traffic errors (%s)", static_cast<unsigned long long>(s.errors), s.errorReason.c_str()));
    }
    if (s.messagesRejected + s.messagesUnhandled != 0) {
      note(Printf("%llu of %llu controller messages refused: %s",
                  static_cast<unsigned long long>(s.messagesRejected + s.messagesUnhandled),
                  static_cast<unsigned long long>(s.messagesSent), s.rejectReason.c_str()));
    }
    if (s.switchesSkipped != 0) {
      note(Printf("%llu load threads never switched to it", static_cast<unsigned long long>(s.switchesSkipped)));
    }
    for (const Check& check : phase.checks) {
      if (!check.passed) note(DescribeCheck(check));
    }
    // Failed() can hold without any of the reasons above: a phase that was reached but moved
    // nothing. This line keeps its "!" from going unexplained.
    if (!told) note("no traffic completed");
  }
  for (const PhaseResult& phase : results.phases) {
    if (phase.Reached()) continue;
    out += "- " + (phase.plan.profile.empty() ? std::string("(start)") : phase.plan.profile) +
           ": not reached, the traffic ended at " + Seconds(results.RanUs()) + " s\n";
  }
  for (const PhaseResult& phase : results.phases) {
    const PhaseStats& s = phase.stats;
    if (s.switchesLate == 0) continue;
    // The total takes in skipped switches as well: 3 late, 5 on time and 2 skipped read "3 of 10".
    out += Cut(Printf("- %s: %llu of %llu switches late (acknowledged %lld ms or more after their time)",
                      phase.plan.profile.c_str(), static_cast<unsigned long long>(s.switchesLate),
                      static_cast<unsigned long long>(s.switchesLate + s.switchesOnTime + s.switchesSkipped),
                      static_cast<long long>(kLateSwitchUs / 1000)),
               kSummaryColumns) +
           "\n";
  }
#undef NW_SUMMARY_ROW
  out += "time: s from the start; cap d/u: configured caps, bit/s; goodput: steady, per load thread;\n"
         "req/s: all threads; late: emulator scheduling error p99\n";
  for (const PhaseResult& phase : results.phases) {
    const PhaseStats& st = phase.stats;
    if (st.datagramsSent == 0) continue;
    const std::string name = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
    out += Cut(Printf("udp %s: one way p50 up %s, down %s; %llu duplicates, %llu reordered", name.c_str(),
                      FormatMicros(static_cast<double>(st.upUs.Percentile(0.5)), 6).c_str(),
                      FormatMicros(static_cast<double>(st.downUs.Percentile(0.5)), 6).c_str(),
                      static_cast<unsigned long long>(st.duplicates), static_cast<unsigned long long>(st.reordered)),
               kSummaryColumns) +
           "\n";
  }
  for (const PhaseResult& phase : results.phases) {
    const PhaseStats& st = phase.stats;
    // Phases that sent datagrams already had their one-way line in the loop above.
    if (st.datagramsSent != 0 || st.upUs.Count() == 0) continue;
    // The echo's stamp splits each round trip: the way up includes what the
    // request waited in the upstream.
    const std::string name = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
    out += Printf("%s %s: one way p50 up %s, down %s (the echo's receive stamp)\n", results.kindName.c_str(), name.c_str(),
                  FormatMicros(static_cast<double>(st.upUs.Percentile(0.5)), 6).c_str(),
                  FormatMicros(static_cast<double>(st.downUs.Percentile(0.5)), 6).c_str());
  }
  if (!results.upstreamLoopBusyPct.empty()) {
    double mean = 0;
    // Each share is divided before it is added: loops at 40 and 60 give 20 + 30 = 50%. The busiest
    // figure is not derived here but taken from the results.
    for (const double busy : results.upstreamLoopBusyPct) mean += busy / static_cast<double>(results.upstreamLoopBusyPct.size());
    std::string line = Printf("own upstream: %zu event loop%s, busy mean %.0f%%, busiest %.0f%%",
                              results.upstreamLoopBusyPct.size(), results.upstreamLoopBusyPct.size() == 1 ? "" : "s",
                              mean, results.upstreamBusyPct);
    // A negative count means not known and is left out, while a known 0 is printed.
    if (results.kindName == "udp" && results.upstreamDatagramsDropped >= 0) {
      line += Printf("; udp echo lost %lld datagrams", static_cast<long long>(results.upstreamDatagramsDropped));
    }
    out += line + "\n";
  }
  for (const std::string& failure : UpstreamFailures(results)) out += Cut("! " + failure, kSummaryColumns) + "\n";
  for (const PhaseResult& phase : results.phases) {
    const PhaseStats& st = phase.stats;
    if (st.ttfbUs.Count() == 0) continue;
    const std::string name = phase.plan.profile.empty() ? "(start)" : phase.plan.profile;
    out += Printf("http %s: time to first byte p50 %s, p99 %s\n", name.c_str(),
                  FormatMicros(static_cast<double>(st.ttfbUs.Percentile(0.5)), 6).c_str(),
                  FormatMicros(static_cast<double>(st.ttfbUs.Percentile(0.99)), 6).c_str());
  }
  out += FormatThresholds(results);
  return out;
}

// fputs, not fprintf: the text holds percent signs, which must not be read as a format.
void PrintSummary(const Results& results, std::FILE* out) { std::fputs(FormatSummary(results).c_str(), out); }

}  // namespace nwtraffic
