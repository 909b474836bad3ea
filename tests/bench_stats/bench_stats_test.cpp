/*
 * Checks the benchmark's statistics helpers against values that can be worked out by hand or are
 * well known, and against random draws from fixed seeds. The distribution functions are tested
 * first, because the quantile and Kolmogorov-Smirnov tests pass them in as callables and rely on
 * them. The last tests cover the reduction of raw arrivals to window rates and loss runs.
 */
#include "bench_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using nwbench::Interval;

struct WilsonCase {
  std::uint64_t successes, trials;
  double low, high;
};

// With no successes the upper bound is z² / (n + z²), where z² is 3.8414588 at 95 %. For n = 100
// that is about 0.037, and 100 of 100 mirrors it.
TEST(WilsonInterval, MatchesPublishedValues) {
  // Known 95 % intervals (Newcombe 1998, and the closed forms at 0 and n).
  const WilsonCase cases[] = {
      {10, 100, 0.05523, 0.17437},
      {1, 1000, 0.000177, 0.005643},
      {0, 100, 0.0, 3.8414588 / 103.8414588},
      {100, 100, 100.0 / 103.8414588, 1.0},
      {81, 263, 0.25528, 0.36620},
  };
  for (const WilsonCase& c : cases) {
    const Interval interval = nwbench::WilsonInterval(c.successes, c.trials);
    EXPECT_NEAR(interval.low, c.low, 2e-5) << c.successes << "/" << c.trials;
    EXPECT_NEAR(interval.high, c.high, 2e-5) << c.successes << "/" << c.trials;
  }
}

// About 380 of the 400 intervals should contain 1 %. The lower limit catches intervals that are
// too narrow, the upper one intervals so wide that they never miss. The gap also leaves room for
// standard libraries that turn the same seed into different draws.
TEST(WilsonInterval, CoversTheTrueRateAboutNineteenTimesInTwenty) {
  // With a fixed seed: 400 experiments of 10,000 trials at 1 %.
  std::mt19937_64 random(7);
  std::bernoulli_distribution lost(0.01);
  int covered = 0;
  for (int experiment = 0; experiment < 400; ++experiment) {
    std::uint64_t k = 0;
    for (int i = 0; i < 10000; ++i) k += lost(random) ? 1u : 0u;
    covered += nwbench::WilsonInterval(k, 10000).Contains(0.01) ? 1 : 0;
  }
  EXPECT_GT(covered, 360);
  EXPECT_LT(covered, 400);
}

// Parameters after x are mean and deviation, low and high, then scale and shape. Pareto is 1 -
// (scale / x)^shape, so x = 2 with shape 2 gives 1 - 1/4. Outside the support the result must be
// exactly 0 or 1.
TEST(Cdf, KnownValues) {
  EXPECT_NEAR(nwbench::NormalCdf(0, 0, 1), 0.5, 1e-12);
  EXPECT_NEAR(nwbench::NormalCdf(1.959964, 0, 1), 0.975, 1e-6);
  EXPECT_NEAR(nwbench::NormalCdf(-1, 0, 1), 0.158655254, 1e-8);
  EXPECT_NEAR(nwbench::NormalCdf(12, 10, 2), 0.841344746, 1e-8);
  EXPECT_EQ(nwbench::UniformCdf(-1, 0, 4), 0.0);
  EXPECT_NEAR(nwbench::UniformCdf(1, 0, 4), 0.25, 1e-12);
  EXPECT_EQ(nwbench::UniformCdf(5, 0, 4), 1.0);
  EXPECT_EQ(nwbench::ParetoCdf(0.5, 1, 2), 0.0);
  EXPECT_NEAR(nwbench::ParetoCdf(2, 1, 2), 0.75, 1e-12);
  EXPECT_NEAR(nwbench::ParetoCdf(10, 1, 1), 0.9, 1e-12);
}

// The last two arguments bracket the answer. They may reach into stretches where the CDF is flat,
// such as 0 to 1500 for the uniform one, whose 99 % point is 1500 + 0.99 * 1000.
TEST(Quantile, InvertsTheCdf) {
  const auto normal = [](double x) { return nwbench::NormalCdf(x, 0, 1); };
  EXPECT_NEAR(nwbench::Quantile(normal, 0.975, -10, 10), 1.959964, 1e-5);
  EXPECT_NEAR(nwbench::Quantile(normal, 0.5, -10, 10), 0.0, 1e-7);
  const auto pareto = [](double x) { return nwbench::ParetoCdf(x, 1, 3); };
  // 1 - x^-3 = 0.99 at x = 100^(1/3).
  EXPECT_NEAR(nwbench::Quantile(pareto, 0.99, 0, 100), std::cbrt(100.0), 1e-6);
  const auto uniform = [](double x) { return nwbench::UniformCdf(x, 1500, 2500); };
  EXPECT_NEAR(nwbench::Quantile(uniform, 0.99, 0, 10000), 2490, 1e-5);
}

TEST(KsDistance, ExactForSmallSamples) {
  const auto uniform = [](double x) { return nwbench::UniformCdf(x, 0, 1); };
  std::vector<double> one{0.5};
  EXPECT_NEAR(nwbench::KsDistance(&one, uniform), 0.5, 1e-12);
  // Midpoints of ten equal cells: the closest an ordered sample can get.
  std::vector<double> grid;
  // Filled in descending order, so the function cannot count on a sorted sample.
  for (int i = 9; i >= 0; --i) grid.push_back((i + 0.5) / 10);
  EXPECT_NEAR(nwbench::KsDistance(&grid, uniform), 0.05, 1e-12);
  std::vector<double> shifted;
  for (int i = 0; i < 100; ++i) shifted.push_back(0.2 + (i + 0.5) / 100);
  // Just before a sample x = 0.2 + (i + 0.5) / 100 the empirical share is i / 100, a gap of 0.205
  // while x is below 1.
  EXPECT_NEAR(nwbench::KsDistance(&shifted, uniform), 0.205, 1e-9);
  std::vector<double> atZero(5, 0.0);
  EXPECT_NEAR(nwbench::KsDistance(&atZero, uniform), 1.0, 1e-12);
  EXPECT_NEAR(nwbench::KsCritical95(100), 0.1358, 1e-12);
}

TEST(KsDistance, DrawsPassTheirOwnDistributionAndFailAnother) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal(2000, 500);
  std::vector<double> draws(5000);
  for (double& x : draws) x = normal(random);
  // KsDistance takes a pointer to non-const data and may reorder it, so the first call gets a
  // copy.
  std::vector<double> copy = draws;
  const double own = nwbench::KsDistance(&copy, [](double x) { return nwbench::NormalCdf(x, 2000, 500); });
  EXPECT_LT(own, nwbench::KsCritical95(draws.size()));
  const double other = nwbench::KsDistance(&draws, [](double x) { return nwbench::UniformCdf(x, 1500, 2500); });
  // The limit is about 0.019 for 5000 draws. At 1500 the normal CDF is already 0.159 and the
  // uniform one still 0, well over three times that.
  EXPECT_GT(other, 3 * nwbench::KsCritical95(draws.size()));
}

// Windows of two buckets hold 200 and 400 bytes, and the fifth bucket is dropped. A window longer
// than the data gives no rates.
TEST(WindowRates, SumsWholeWindowsOnly) {
  const std::vector<std::uint64_t> buckets{100, 100, 100, 300, 50};
  const std::vector<double> rates = nwbench::WindowRates(buckets, 0.010, 2);
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_NEAR(rates[0], 200 * 8 / 0.020, 1e-9);
  EXPECT_NEAR(rates[1], 400 * 8 / 0.020, 1e-9);
  EXPECT_TRUE(nwbench::WindowRates(buckets, 0.010, 6).empty());
}

// A 0 marks a lost packet. The runs are 1, 2 and 3 long, the first and last touching the ends.
// Without any loss the mean is 0, not 0 / 0.
TEST(LossRuns, CountsRunsIncludingOnesAtTheEdges) {
  const std::vector<std::uint8_t> received{0, 1, 0, 0, 1, 1, 0, 0, 0};
  const nwbench::LossRuns runs = nwbench::CountLossRuns(received);
  EXPECT_EQ(runs.lost, 6u);
  EXPECT_EQ(runs.runs, 3u);
  EXPECT_DOUBLE_EQ(runs.MeanRun(), 2.0);
  EXPECT_EQ(nwbench::CountLossRuns(std::vector<std::uint8_t>(4, 1)).runs, 0u);
  EXPECT_EQ(nwbench::CountLossRuns(std::vector<std::uint8_t>(4, 1)).MeanRun(), 0.0);
}

}  // namespace
