// The packet benchmark's readings of its probe's line and of its flood
// steps: a wrong key, an off-by-one median or the rate of the step that
// dropped would print a wrong figure beside a right-looking goal.
#include "probe_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ProbeLine, ReadsNumbersAndLists) {
  nwbench::ProbeResult result;
  ASSERT_TRUE(nwbench::ParseProbeLine("probe connect_us=20512.4,20388.0,21001.9 goodput_bps=7365000 n=500", &result));
  EXPECT_EQ(result.List("connect_us"), (std::vector<double>{20512.4, 20388.0, 21001.9}));
  EXPECT_DOUBLE_EQ(result.Number("goodput_bps"), 7365000);
  EXPECT_DOUBLE_EQ(result.Number("n"), 500);
  // What the line does not say is no figure, not a stale one.
  EXPECT_DOUBLE_EQ(result.Number("retrans_segs"), 0);
  EXPECT_TRUE(result.List("greeting_us").empty());
}

TEST(ProbeLine, RefusesOtherLinesAndSkipsWordsWithoutAKey) {
  for (const char* line : {"", "probe", "warning: the command form serves no routes", "probes n=1", " probe n=1"}) {
    nwbench::ProbeResult result;
    EXPECT_FALSE(nwbench::ParseProbeLine(line, &result)) << line;
    EXPECT_TRUE(result.values.empty()) << line;
  }
  nwbench::ProbeResult result;
  ASSERT_TRUE(nwbench::ParseProbeLine("probe stray =5 sent=10 errors=", &result));
  EXPECT_EQ(result.values.size(), 2u);
  EXPECT_DOUBLE_EQ(result.Number("sent"), 10);
  EXPECT_EQ(result.values.at("errors"), "");
}

TEST(Median, OddEvenAndEmpty) {
  EXPECT_DOUBLE_EQ(nwbench::Median({}), 0);
  EXPECT_DOUBLE_EQ(nwbench::Median({7}), 7);
  EXPECT_DOUBLE_EQ(nwbench::Median({9, 1, 5}), 5);
  EXPECT_DOUBLE_EQ(nwbench::Median({4, 1, 3, 2}), 2.5);
}

TEST(CleanRate, IsTheLastStepBeforeTheFirstDrop) {
  struct Case {
    std::vector<nwbench::FloodStep> steps;
    double clean;
    const char* text;
  };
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
