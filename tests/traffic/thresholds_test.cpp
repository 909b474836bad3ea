// --threshold: what an expression means, which are refused before a launch,
// and how each is judged on the phases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traffic/json.h"
#include "results_fixture.h"
#include "traffic/summary.h"
#include "traffic/thresholds.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

// Durations are held in microseconds, rates in bit/s, percentages as the number before the '%',
// and counts as they are. Spaces and letter case do not matter: RTT_MAX comes back as rtt_max.
TEST(Threshold, ParsesEachFigureInItsOwnUnit) {
  struct Case {
    const char* text;
    const char* profile;
    const char* metric;
    // '<' sets below and '>' clears it; a following '=' sets inclusive.
    bool below, inclusive;
    double value;
  } cases[] = {
      {"rtt_p99<200ms", "", "rtt_p99", true, false, 200'000},
      {"3g:goodput>1.5mbit", "3g", "goodput", false, false, 1.5e6},
      {"goodput >= 16 Mbit/s", "", "goodput", false, true, 16e6},
      {"loss<1%", "", "loss", true, false, 1},
      {"dsl:ttfb_p50<=0.5s", "dsl", "ttfb_p50", true, true, 500'000},
      {"req_s>100", "", "req_s", false, false, 100},
      {"errors<1", "", "errors", true, false, 1},
      {"RTT_MAX<250us", "", "rtt_max", true, false, 250},
      // As the script reads them: exact decimals, every unit it knows.
      {"rtt_p99<1.5ms", "", "rtt_p99", true, false, 1500},
      {"loss<0.3%", "", "loss", true, false, 0.3},
      {"goodput>2Gbit", "", "goodput", false, false, 2e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Threshold threshold;
    std::string error;
    ASSERT_TRUE(ParseThreshold(c.text, &threshold, &error)) << error;
    // An empty profile means the expression named none and covers every phase of the run.
    EXPECT_EQ(threshold.profile, c.profile);
    EXPECT_EQ(threshold.metric, c.metric);
    EXPECT_EQ(threshold.below, c.below);
    EXPECT_EQ(threshold.inclusive, c.inclusive);
    // Allows a few units in the last place, so a decimal such as 0.3 has to come out as the
    // nearest double or right beside it.
    EXPECT_DOUBLE_EQ(threshold.value, c.value);
  }
}

// Parsing sees the text alone, so it can refuse only form, unit and range. A profile that no phase
// uses, or a figure the kind of traffic does not measure, can be refused only by CheckThreshold,
// which is given both.
TEST(Threshold, RefusesWrongExpressionsWithOneLine) {
  const std::vector<PhasePlan> phases = {{"lan", 0, 1'000'000, true}, {"dsl", 1'000'000, 2'000'000, true}};
  struct Case {
    const char* text;
    const char* kind;
    const char* error;
  } cases[] = {
      {"rtt_p99", "tcp-rr", "no < or >"},
      {"latency<200ms", "tcp-rr", "unknown figure 'latency'"},
      {"rtt_p99<200", "tcp-rr", "rtt_p99: expected a duration such as 20ms, got '200'"},
      {"goodput>1.5", "tcp-rr", "goodput: expected a rate such as 8mbit, got '1.5'"},
      {"goodput>1.5tbit", "tcp-rr", "expected a rate such as 8mbit"},
      {"loss<1", "udp", "loss: expected a percentage such as 1%, got '1'"},
      {"loss<101%", "udp", "loss must be 0% to 100%, got '101%'"},
      {"req_s>-4", "tcp-rr", "req_s must be 0 to"},
      {"req_s>1e3", "tcp-rr", "req_s: expected a number such as 3, got '1e3'"},
      {":rtt_p50<1ms", "tcp-rr", "no profile before ':'"},
      {"moon:rtt_p50<1ms", "tcp-rr", "no phase of the run uses profile 'moon'"},
      {"rtt_p99<200ms", "tcp-bulk", "tcp-bulk traffic has no rtt_p99"},
      {"loss<1%", "tcp-rr", "tcp-rr traffic has no loss"},
      {"ttfb_p50<1s", "udp", "udp traffic has no ttfb_p50"},
      {"rtt\x1b<1ms", "tcp-rr", "unknown figure 'rtt\\x1b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Threshold threshold;
    std::string error;
    // CheckThreshold runs only on a threshold that parsed, so error holds the message of the first
    // step that refused.
    const bool ok = ParseThreshold(c.text, &threshold, &error) && CheckThreshold(threshold, c.kind, phases, &error);
    EXPECT_FALSE(ok);
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_THAT(error, HasSubstr("--threshold '"));
    // The message quotes the user's text, so a control byte has to be spelled out: the escape in
    // the last case appears as the four characters \x1b. Where char is signed, a byte from 0x80 up
    // is negative and fails the first comparison.
    for (const char byte : error) EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << static_cast<int>(byte);
  }
}

// A threshold without a profile is judged on its worst phase, which the outcome names even when it
// passes. For rtt_p50 that is dsl with 30.5 ms: below 40ms, so the first holds, and above 10ms, so
// the second fails although lan and lossy-wifi meet it.
TEST(Threshold, HoldsOnlyWhenEveryPhaseItCoversHolds) {
  Results results = SampleResults();  // round trips about 275 us, 30.5 ms and 8 ms
  const char* texts[] = {"rtt_p50<40ms", "rtt_p50<10ms", "lan:rtt_p50<1ms", "dsl:rtt_p99>=30ms", "errors<1",
                         "dsl:goodput>1mbit"};
  for (const char* text : texts) {
    Threshold threshold;
    std::string error;
    ASSERT_TRUE(ParseThreshold(text, &threshold, &error)) << error;
    results.thresholds.push_back(threshold);
  }
  // Outcomes keep the order of results.thresholds, which the three parallel arrays here rely on.
  const std::vector<ThresholdOutcome> outcomes = EvaluateThresholds(results);
  ASSERT_EQ(outcomes.size(), 6u);
  const bool passed[] = {true, false, true, true, false, false};
  const char* worst[] = {"dsl", "dsl", "lan", "dsl", "lossy-wifi", "dsl"};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(outcomes[i].passed, passed[i]);
    EXPECT_EQ(outcomes[i].phase, worst[i]);
  }
  // One failed threshold is enough, whatever the others say.
  EXPECT_TRUE(ThresholdsCrossed(results));
  const std::string summary = FormatSummary(results);
  EXPECT_THAT(summary, HasSubstr("threshold \u2713 rtt_p50<40ms: 30.5ms in dsl\n"));
  EXPECT_THAT(summary, HasSubstr("threshold \u2717 errors<1: 17 in lossy-wifi\n"));
  EXPECT_THAT(summary, HasSubstr("threshold \u2717 dsl:goodput>1mbit: 28.4 kbit/s in dsl\n"));
  const nlohmann::json json = ThresholdsJson(results);
  ASSERT_EQ(json.size(), 6u);
  EXPECT_EQ(json[1]["expression"], "rtt_p50<10ms");
  EXPECT_EQ(json[1]["passed"], false);
  // The JSON gives the figure in microseconds, the unit of the parsed limit, while the summary
  // line rounds it to 30.5ms.
  EXPECT_NEAR(json[1]["measured"].get<double>(), 30'525, 30'525 * 0.02);
  // A limit on a figure that no phase it covers measured does not hold.
  results.thresholds.resize(1);
  for (PhaseResult& phase : results.phases) phase.stats.rttUs = {};
  // The one threshold left is rtt_p50<40ms, which held above. With no samples it has to fail: an
  // empty histogram read as 0 would count as below 40ms and let a run that measured nothing pass.
  EXPECT_FALSE(EvaluateThresholds(results)[0].passed);
  EXPECT_THAT(FormatSummary(results), HasSubstr("threshold \u2717 rtt_p50<40ms: not measured in any phase"));
}

}  // namespace
}  // namespace nwtraffic
