// The verdict of each phase: what it measured held against what its profile
// configures, within the tolerances, and the likely cause of a miss.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "traffic/results.h"
#include "traffic/summary.h"
#include "traffic/verdict.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

// One phase of 4 threads over 4 s, configured `delayMs` each way, measuring
// `rttUs` (tcp-rr, 1000 round trips) unless a case changes it.
Results OnePhase(const char* kind, double delayMs, std::uint64_t rttUs) {
  Results results;
  results.kindName = kind;
  results.size = 64;
  results.threads = 4;
  results.durationUs = 4'000'000;
  results.floorUs = 40;
  PhaseResult phase;
  // The name and the bounds come back in the failure line: 0 to 4'000'000 us prints as "phase p
  // (0-4 s)".
  phase.plan = {"p", 0, 4'000'000, true};
  phase.configured.known = true;
  // The delay is set in both directions, so the configured round trip is twice delayMs: 15 gives
  // the 30.0ms that the failure lines quote.
  phase.configured.delayUpMs = phase.configured.delayDownMs = delayMs;
  // Passing 0 leaves the phase without round trips, as the bulk cases need, since goodput is what
  // they are about.
  if (rttUs != 0) {
    // Identical samples have no spread, so the median is decided by rttUs alone and a case can
    // place it inside or outside the band.
    for (int k = 0; k < 1000; ++k) phase.stats.rttUs.Record(rttUs);
    phase.stats.requests = 1000;
  }
  phase.stats.bytes = 64'000;
  results.phases.push_back(phase);
  return results;
}

// A download (or upload) moving `bitsPerThread` every bin of the run.
void Bulk(Results& results, double bitsPerThread, std::int64_t untilUs) {
  results.kindName = "tcp-bulk";
  PhaseResult& phase = results.phases[0];
  // Drops what OnePhase recorded, so that neither round trips nor its 64'000 bytes mix with the
  // bulk figures.
  phase.stats.rttUs = {};
  phase.stats.requests = 0;
  phase.stats.bytes = 0;
  // Stopping at untilUs rather than at the end of the run lets a case model a transfer that dies
  // early: 200'000 fills 20 bins of 10 ms and leaves the rest of the 4 s empty.
  for (std::int64_t t = 0; t < untilUs; t += 10'000) {
    // There are 100 bins of 10 ms in a second, and the series holds the sum over the threads. For
    // 16.1e6 bits per thread that is 16.1e6 / 8 / 100 * 4 = 80,500 bytes a bin.
    const auto bytes = static_cast<std::uint64_t>(bitsPerThread / 8 / 100 * results.threads);
    results.series.Bytes(t, bytes);
    // The phase total is built from the same bins as the series, so the two views of the transfer
    // agree.
    phase.stats.bytes += bytes;
  }
}

// Leaves the round trips of OnePhase in place, so a udp case has to pass on those as well as on
// its loss.
void Datagrams(Results& results, std::uint64_t sent, std::uint64_t received) {
  results.kindName = "udp";
  results.datagramRate = 200;
  results.phases[0].stats.datagramsSent = sent;
  results.phases[0].stats.datagramsReceived = received;
}

// Each case builds a finished run by hand, and Judge fills in the checks. The names of the missed
// checks are compared as a whole, so a case fails both when its own check passes and when a second
// one misses as well.
TEST(Verdict, EachFigureAgainstItsProfileWithinItsTolerance) {
  struct Case {
    const char* what;
    std::function<Results()> make;
    const char* failed;  // the check that misses, or "" when every one passes
  } cases[] = {
      {"dsl round trip near 30 ms", [] { return OnePhase("tcp-rr", 15, 31'000); }, ""},
      {"dsl round trip 78% above", [] { return OnePhase("tcp-rr", 15, 53'400); }, "round trip p50"},
      {"dsl round trip as if no profile", [] { return OnePhase("tcp-rr", 15, 300); }, "round trip p50"},
      {"lan round trip with the host's own overhead", [] { return OnePhase("tcp-rr", 0.1, 400); }, ""},
      {"jitter widens the tolerance",
       [] {
         // 60 ms each way makes 120 ms configured, so the measured 150 ms is 30 ms over. With 10
         // ms of jitter set in both directions that has to pass.
         Results r = OnePhase("tcp-rr", 60, 150'000);
         r.phases[0].configured.jitterUpMs = r.phases[0].configured.jitterDownMs = 10;
         return r;
       },
       ""},
      {"udp without loss measuring 99% loss",
       [] {
         Results r = OnePhase("udp", 0.1, 300);
         // 16 of 1600 come back, a loss of 99% where the profile configures none. The 300 us round
         // trip is unremarkable, so loss is the one check to miss.
         Datagrams(r, 1600, 16);
         return r;
       },
       "loss"},
      {"udp at 1% each way measuring 1.8%",
       [] {
         Results r = OnePhase("udp", 0.1, 300);
         // Loss in both directions compounds: 1 - 0.99 * 0.99 is 1.99%. The 1571 of 1600 received
         // are a loss of 1.81%, close enough to pass.
         r.phases[0].configured.lossUpPct = r.phases[0].configured.lossDownPct = 1;
         Datagrams(r, 1600, 1571);
         return r;
       },
       ""},
      {"udp at 1% each way measuring 10%",
       [] {
         Results r = OnePhase("udp", 0.1, 300);
         r.phases[0].configured.lossUpPct = r.phases[0].configured.lossDownPct = 1;
         // 160 of 1600 are lost, which is 10% against the 1.99% that the two directions add up to.
         Datagrams(r, 1600, 1440);
         return r;
       },
       "loss"},
      {"udp one way up far above its delay",
       [] {
         // The round trip of 31 ms fits the configured 30 ms, and down is 0.2 ms off its 15 ms. An
         // excess in one direction therefore has to be found by the one-way check.
         Results r = OnePhase("udp", 15, 31'000);
         for (int k = 0; k < 100; ++k) {
           r.phases[0].stats.upUs.Record(26'000);
           r.phases[0].stats.downUs.Record(15'200);
         }
         return r;
       },
       "one way up p50"},
      {"download at its cap",
       [] {
         Results r = OnePhase("tcp-rr", 15, 0);
         // The cap of 16'000 kbit is held against the rate of one thread, here 16.1 Mbit/s. The
         // four threads together move 64.4 Mbit/s, which would be far over it.
         r.phases[0].configured.rateDownKbit = 16'000;
         Bulk(r, 16.1e6, 4'000'000);
         return r;
       },
       ""},
      {"download far above its cap",
       [] {
         Results r = OnePhase("tcp-rr", 15, 0);
         r.phases[0].configured.rateDownKbit = 16'000;
         Bulk(r, 2e9, 4'000'000);
         return r;
       },
       "goodput"},
      {"download far below a cap its windows allow",
       [] {
         Results r = OnePhase("tcp-rr", 15, 0);
         // At a 30 ms round trip, 16 Mbit/s needs 60,000 bytes in flight. A flow at 3 Mbit/s is
         // under a fifth of the cap, so falling short counts as a miss just as exceeding it does.
         r.phases[0].configured.rateDownKbit = 16'000;
         Bulk(r, 3e6, 4'000'000);
         return r;
       },
       "goodput"},
      {"upload into a far end that stopped reading",
       [] {
         Results r = OnePhase("tcp-rr", 0.1, 0);
         // This case sets no rate, so the miss has to come from the transfer itself: 500,000 bytes
         // in the first 0.2 s and silence for the remaining 3.8 s.
         r.upload = true;
         Bulk(r, 5e6, 200'000);  // the socket buffers, then nothing
         return r;
       },
       "goodput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Results results = c.make();
    Judge(&results);
    const PhaseResult& phase = results.phases[0];
    // Without this, a phase that was not judged at all would satisfy the cases that expect no
    // miss, because an empty list of checks also leaves the string empty.
    ASSERT_FALSE(phase.checks.empty());
    std::string missed;
    for (const Check& check : phase.checks) {
      if (!check.passed) missed += (missed.empty() ? "" : ",") + check.what;
    }
    EXPECT_EQ(missed, c.failed) << FormatSummary(results);
    // The phase's flag and the failure lines have to agree with the checks: a miss sets both, and
    // a pass leaves the lines empty.
    EXPECT_EQ(phase.Failed(), *c.failed != '\0');
    EXPECT_EQ(FailureLines(results).empty(), *c.failed == '\0');
  }
}

// The same miss is judged four times, 53.4 ms against a configured 30 ms, with a different trace
// left in the results. The figures must stay the same while the named cause follows the trace.
TEST(Verdict, AMissNamesTheFiguresAndTheCauseTheHostCanSee) {
  struct Case {
    const char* what;
    std::function<void(Results&)> change;
    const char* cause;
  } cases[] = {
      {"emulators late", [](Results& r) {
         r.phases[0].stats.emulator.replies = 4;
         // In microseconds, so it appears as 20.0ms in the expected cause.
         r.phases[0].stats.emulator.lateP99 = 20'000;
       }, "the emulators ran late (scheduling error p99 20.0ms)"},
      {"descriptors", [](Results& r) {
         r.phases[0].stats.errors = 3;
         r.phases[0].stats.errorReason = "connect: Too many open files";
       }, "descriptors exhausted"},
      {"own upstream", [](Results& r) { r.upstreamBusyPct = 97; }, "own upstream was saturated (its event loop busy 97%"},
      {"late switches", [](Results& r) { r.phases[0].stats.switchesLate = 2; }, "2 of the threads' switches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Results results = OnePhase("tcp-rr", 15, 53'400);
    c.change(results);
    Judge(&results);
    const std::vector<std::string> lines = FailureLines(results);
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_THAT(all, HasSubstr("traffic: phase p (0-4 s): round trip p50 53.4ms is outside 26.5ms-42.7ms (configured 30.0ms)"));
    // Ties the cause to the line with the figures, directly behind the configured value. The other
    // checks search the joined text and would accept it on a line of its own.
    EXPECT_THAT(all, HasSubstr("(configured 30.0ms); likely cause: "));
    EXPECT_THAT(all, HasSubstr(c.cause));
  }
}

TEST(Verdict, PhasesNotReachedOrUnknownAreNotJudged) {
  Results results = OnePhase("tcp-rr", 15, 53'400);
  // 53.4 ms would miss if it were judged, so empty checks show that the phase was skipped and not
  // that it passed.
  results.phases[0].ranUs = 0;
  Judge(&results);
  EXPECT_TRUE(results.phases[0].checks.empty());
  EXPECT_FALSE(results.phases[0].Failed());
  // Starts from a fresh run, so that known is the one thing that keeps this phase from being
  // judged.
  results = OnePhase("tcp-rr", 15, 53'400);
  results.phases[0].configured.known = false;
  Judge(&results);
  EXPECT_TRUE(results.phases[0].checks.empty());
}

}  // namespace
}  // namespace nwtraffic

namespace nwtraffic {
namespace {

// Here the phase passes and the run as a whole can still fail. The cases at 89.9 and 91 percent
// put the limit for a saturated loop between them.
TEST(Verdict, ASaturatedOwnUpstreamOrItsOwnDatagramLossFailsTheRunOnALineOfItsOwn) {
  struct Case {
    const char* what;
    std::vector<double> loops;
    // The case with -1 expects a single line, the one about saturation, so a negative count must
    // not be reported as lost datagrams.
    std::int64_t dropped;
    // With one loop its own figure is enough. With several, the busiest and the mean are given:
    // (20 + 97 + 30 + 13) / 4 = 40.
    const char* line;  // empty: the run passes
  } cases[] = {
      {"idle loops", {40, 12, 3}, 0, ""},
      {"just below", {89.9}, 0, ""},
      {"one loop saturated", {91}, -1, "traffic: netwarp-host's own upstream was saturated: its event loop was busy 91%"},
      {"busiest of several", {20, 97, 30, 13}, 0,
       "traffic: netwarp-host's own upstream was saturated: its busiest event loop was busy 97% of the run (mean 40% "
       "over 4 loops)"},
      {"datagrams lost", {10}, 1234, "traffic: netwarp-host's own UDP echo lost 1234 datagrams in its own sockets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A phase that passes on its own figures.
    Results results = OnePhase("tcp-rr", 15, 31'000);
    results.upstreamLoopBusyPct = c.loops;
    // The overall figure is the maximum and not the mean, so one full loop among idle ones still
    // shows.
    for (const double busy : c.loops) results.upstreamBusyPct = std::max(results.upstreamBusyPct, busy);
    results.upstreamDatagramsDropped = c.dropped;
    Judge(&results);
    EXPECT_FALSE(results.phases[0].Failed());
    const std::vector<std::string> lines = FailureLines(results);
    EXPECT_EQ(results.Failed(), *c.line != '\0');
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty()) << all;
    } else {
      ASSERT_EQ(lines.size(), 1u) << all;
      EXPECT_THAT(lines[0], HasSubstr(c.line));
      EXPECT_THAT(FormatSummary(results), HasSubstr("! netwarp-host's own"));
    }
    // Stops before a possible plural, so the same text matches one loop and several.
    EXPECT_THAT(FormatSummary(results), HasSubstr("own upstream: " + std::to_string(c.loops.size()) + " event loop"));
  }
}

}  // namespace
}  // namespace nwtraffic
