// The packet benchmark's readings of its probe's line and of its flood
// steps: a wrong key, an off-by-one median or the rate of the step that
// dropped would print a wrong figure beside a right-looking goal.
#include "probe_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// values keeps each word's text under its key, so one parsed line answers both List, which splits
// at commas, and Number.
TEST(ProbeLine, ReadsNumbersAndLists) {
  nwbench::ProbeResult result;
  ASSERT_TRUE(nwbench::ParseProbeLine("probe connect_us=20512.4,20388.0,21001.9 goodput_bps=7365000 n=500", &result));
  // This comparison is exact, with no tolerance: each decimal text must convert to the same double
  // as the literal.
  EXPECT_EQ(result.List("connect_us"), (std::vector<double>{20512.4, 20388.0, 21001.9}));
  EXPECT_DOUBLE_EQ(result.Number("goodput_bps"), 7365000);
  EXPECT_DOUBLE_EQ(result.Number("n"), 500);
  // What the line does not say is no figure, not a stale one.
  EXPECT_DOUBLE_EQ(result.Number("retrans_segs"), 0);
  // A missing list is empty rather than one zero, which would count as a sample.
  EXPECT_TRUE(result.List("greeting_us").empty());
}

TEST(ProbeLine, RefusesOtherLinesAndSkipsWordsWithoutAKey) {
  // The match is on the whole word at the very start: "probes" and a leading blank are refused,
  // and so is "probe" with nothing after it.
  for (const char* line : {"", "probe", "warning: the command form serves no routes", "probes n=1", " probe n=1"}) {
    nwbench::ProbeResult result;
    EXPECT_FALSE(nwbench::ParseProbeLine(line, &result)) << line;
    EXPECT_TRUE(result.values.empty()) << line;
  }
  nwbench::ProbeResult result;
  // "stray" has no equals sign and "=5" has no key, so both are dropped without failing the line;
  // sent and errors make the two entries.
  ASSERT_TRUE(nwbench::ParseProbeLine("probe stray =5 sent=10 errors=", &result));
  EXPECT_EQ(result.values.size(), 2u);
  EXPECT_DOUBLE_EQ(result.Number("sent"), 10);
  // A key with nothing after its equals sign is kept with empty text. Number could not show this,
  // since it gives 0 for a missing key; at() throws for one.
  EXPECT_EQ(result.values.at("errors"), "");
}

TEST(Median, OddEvenAndEmpty) {
  EXPECT_DOUBLE_EQ(nwbench::Median({}), 0);
  EXPECT_DOUBLE_EQ(nwbench::Median({7}), 7);
  // The input is unsorted on purpose: in order it is 1, 5, 9, whose middle is 5, while the middle
  // element as given is 1.
  EXPECT_DOUBLE_EQ(nwbench::Median({9, 1, 5}), 5);
  // In order 1, 2, 3, 4; an even count averages the middle pair, (2 + 3) / 2 = 2.5.
  EXPECT_DOUBLE_EQ(nwbench::Median({4, 1, 3, 2}), 2.5);
}

nwbench::ProbeResult Round(const std::string& line) {
  nwbench::ProbeResult result;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in a void function. After a failure the caller still gets whatever was parsed.
  EXPECT_TRUE(nwbench::ParseProbeLine(line, &result)) << line;
  return result;
}

TEST(UploadRounds, TheMedianRoundWithEveryCounterSummed) {
  const std::vector<nwbench::ProbeResult> rounds{
      Round("probe bytes=1000 goodput_bps=2000000 rtt_us=23000 connections=8 out_segs=10000 retrans_segs=500 mss=1448 "
            "each_bps=1.5e6,2.5e6 timeouts=12 loss_probes=40 sack_recoveries=350 dsacks_received=5 spurious_rtos=1"),
      Round("probe bytes=3000 goodput_bps=2600000 rtt_us=25000 connections=8 out_segs=12000 retrans_segs=610 mss=1400 "
            "each_bps=2.6e6 timeouts=7 loss_probes=50 sack_recoveries=400 dsacks_received=9 spurious_rtos=0"),
      // A slow round: the median keeps it from dragging the figure.
      Round("probe bytes=500 goodput_bps=900000 rtt_us=24000 connections=8 out_segs=6000 retrans_segs=300 mss=1448 "
            "each_bps=0.9e6 timeouts=30 loss_probes=10 sack_recoveries=200 dsacks_received=1 spurious_rtos=2"),
  };
  const nwbench::ProbeResult combined = nwbench::CombineUploadRounds(rounds);
  ASSERT_TRUE(combined.Ok()) << combined.error;
  // In order the rates are 900000, 2000000 and 2600000, so the middle one is taken; their mean
  // would be about 1833333.
  EXPECT_DOUBLE_EQ(combined.Number("goodput_bps"), 2000000);
  // The rates stay in the order the rounds ran, not sorted as for the median.
  EXPECT_EQ(combined.List("rounds_bps"), (std::vector<double>{2000000, 2600000, 900000}));
  // Counters add up over the rounds, the slow one included: retrans_segs is 500 + 610 + 300 =
  // 1410.
  const struct {
    const char* key;
    double sum;
  } sums[] = {{"bytes", 4500},        {"connections", 24},   {"out_segs", 28000},    {"retrans_segs", 1410},
              {"timeouts", 49},       {"loss_probes", 100},  {"sack_recoveries", 950}, {"dsacks_received", 15},
              {"spurious_rtos", 3}};
  for (const auto& sum : sums) EXPECT_DOUBLE_EQ(combined.Number(sum.key), sum.sum) << sum.key;
  EXPECT_DOUBLE_EQ(combined.Number("rtt_us"), 24000);
  // The smallest of 1448, 1400 and 1448; a median would give 1448.
  EXPECT_DOUBLE_EQ(combined.Number("mss"), 1400);
  // The lists are joined in round order, and rounds may differ in length: two rates, then one,
  // then one.
  EXPECT_EQ(combined.List("each_bps"), (std::vector<double>{1.5e6, 2.5e6, 2.6e6, 0.9e6}));
}

TEST(UploadRounds, OneRoundIsItselfAndAnEvenCountTakesTheMiddlePair) {
  const nwbench::ProbeResult one =
      nwbench::CombineUploadRounds({Round("probe goodput_bps=2345678 out_segs=9 retrans_segs=1")});
  ASSERT_TRUE(one.Ok());
  EXPECT_DOUBLE_EQ(one.Number("goodput_bps"), 2345678);
  EXPECT_DOUBLE_EQ(one.Number("out_segs"), 9);
  EXPECT_DOUBLE_EQ(one.Number("retrans_segs"), 1);
  // A probe that printed no recovery counters sums as none, not as garbage.
  EXPECT_DOUBLE_EQ(one.Number("timeouts"), 0);
  const nwbench::ProbeResult two = nwbench::CombineUploadRounds(
      {Round("probe goodput_bps=3000000"), Round("probe goodput_bps=2000000")});
  EXPECT_DOUBLE_EQ(two.Number("goodput_bps"), 2500000);
}

TEST(UploadRounds, AFailedRoundFailsTheWholeAndSaysWhich) {
  nwbench::ProbeResult failed;
  failed.error = "no answer in time";
  // The failure sits between two good rounds, so neither a check of the first nor of the last
  // alone would find it.
  const nwbench::ProbeResult combined =
      nwbench::CombineUploadRounds({Round("probe goodput_bps=2000000"), failed, Round("probe goodput_bps=2100000")});
  EXPECT_FALSE(combined.Ok());
  // Rounds are counted from 1 in the message: index 1 is round 2.
  EXPECT_EQ(combined.error, "round 2 of 3: no answer in time");
  // The good rounds leave no partial figure behind.
  EXPECT_EQ(combined.Number("goodput_bps"), 0);
  EXPECT_FALSE(nwbench::CombineUploadRounds({}).Ok());
}

TEST(UploadUnmeasured, AFailureOrNothingArrivedIsNoMeasureAndAnyByteIs) {
  nwbench::ProbeResult failed;
  failed.error = "no answer in time";
  // An empty why means the upload was measured. One byte is enough, however low the rate. A line
  // without a bytes key reads as 0 bytes, and a failed result keeps its own error although it has
  // no bytes either.
  const struct {
    nwbench::ProbeResult upload;
    const char* why;
  } cases[] = {
      {Round("probe bytes=90000000 goodput_bps=370000000"), ""},
      {Round("probe bytes=1 goodput_bps=3"), ""},
      // A reference whose handshake was lost past the run's end printed 0,
      // and a 0 % beside a goal read as a miss.
      {Round("probe bytes=0 goodput_bps=0"), "no byte arrived in its time"},
      {Round("probe goodput_bps=0"), "no byte arrived in its time"},
      {failed, "no answer in time"},
  };
  for (const auto& c : cases) EXPECT_EQ(nwbench::UploadUnmeasured(c.upload), c.why) << c.upload.Number("bytes");
}

TEST(CleanRate, IsTheLastStepBeforeTheFirstDrop) {
  struct Case {
    std::vector<nwbench::FloodStep> steps;
    double clean;
    const char* text;
  };
  // Each step holds its rate, the packets sent, those that arrived and an error. One packet
  // missing of 75000 already ends the clean range, so the step before it, 200e3, is the answer; a
  // drop in the first step (7500 - 7383 = 117) leaves 0. A step with an error is no drop though
  // nothing arrived: it ends the run, and its text follows the last clean rate.
  const Case cases[] = {
      {{{100e3, 30000, 30000, ""}, {200e3, 60000, 60000, ""}, {250e3, 75000, 74999, ""}}, 200e3,
       "first drop at 250k/s (1 of 75000)"},
      {{{25e3, 7500, 7383, ""}}, 0, "first drop at 25k/s (117 of 7500)"},
      {{{100e3, 30000, 30000, ""}, {200e3, 60000, 60000, ""}}, 200e3, "no drop up to 200k/s"},
      {{{100e3, 30000, 30000, ""}, {200e3, 60000, 0, "cannot start"}}, 100e3,
       "no drop up to 100k/s; stopped: cannot start"},
      // Duplicates may make more arrive than were sent: no drop.
      {{{100e3, 30000, 30002, ""}}, 100e3, "no drop up to 100k/s"},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_DOUBLE_EQ(nwbench::CleanRate(c.steps, &text), c.clean) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
