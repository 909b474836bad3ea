/*
 * Checks a histogram that keeps counts in buckets instead of the samples themselves. IndexOf and
 * LowerBound must agree on where each bucket begins, since percentiles are only as exact as the
 * buckets. The tests then compare recorded samples with a sorted copy, merged histograms with a
 * single one, and memory before and after more samples.
 */
#include "metrics/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using nwmetrics::Histogram;

TEST(Histogram, EveryValueFallsInsideItsBucket) {
  for (std::uint64_t v = 0; v < (std::uint64_t{1} << 20); v += 3) {
    const std::size_t i = Histogram::IndexOf(v);
    ASSERT_LE(Histogram::LowerBound(i), v) << v;
    ASSERT_LT(v, Histogram::LowerBound(i + 1)) << v;
  }
  // Goes on with the last value below each power of two, where an index off by one would show.
  for (int shift = 20; shift <= 40; ++shift) {
    const std::uint64_t v = (std::uint64_t{1} << shift) - 1;
    const std::size_t i = Histogram::IndexOf(v);
    EXPECT_LE(Histogram::LowerBound(i), v);
    EXPECT_LT(v, Histogram::LowerBound(i + 1));
  }
}

TEST(Histogram, SmallValuesAreExact) {
  Histogram h;
  for (std::uint64_t v : {5u, 7u, 7u, 9u, 100u}) h.Record(v);
  EXPECT_EQ(h.Count(), 5u);
  EXPECT_EQ(h.Min(), 5u);
  EXPECT_EQ(h.Max(), 100u);
  EXPECT_EQ(h.Percentile(0.5), 7u);
  EXPECT_EQ(h.Percentile(1.0), 100u);
  EXPECT_EQ(h.Percentile(0.0), 5u);
  // The sum is 5 + 7 + 7 + 9 + 100 = 128, so the mean is 25.6.
  EXPECT_DOUBLE_EQ(h.Mean(), 128.0 / 5.0);
}

TEST(Histogram, PercentilesAreWithinTheBucketResolutionOfTheExactOnes) {
  std::mt19937_64 random(7);
  std::lognormal_distribution<double> delay(8.0, 1.5);
  std::vector<std::uint64_t> samples;
  Histogram h;
  for (int i = 0; i < 100000; ++i) {
    const auto v = static_cast<std::uint64_t>(delay(random));
    samples.push_back(v);
    h.Record(v);
  }
  std::sort(samples.begin(), samples.end());
  for (double p : {0.01, 0.5, 0.9, 0.99, 0.999}) {
    SCOPED_TRACE(p);
    // For p = 0.5 of 100000 samples this is index 49999. The tolerance grows with the value: an
    // exact 6400 allows 6400 / 64 + 1 = 101 either way.
    const auto exact = static_cast<double>(
        samples[static_cast<std::size_t>(p * static_cast<double>(samples.size())) - 1]);
    EXPECT_NEAR(static_cast<double>(h.Percentile(p)), exact, exact / 64.0 + 1.0);
  }
  EXPECT_EQ(h.Max(), samples.back());
  EXPECT_EQ(h.Min(), samples.front());
}

TEST(Histogram, MergeEqualsRecordingEverythingInOne) {
  Histogram a, b, all;
  // The step of 7 makes v alternate between odd and even (1, 8, 15), so both parts get samples
  // from the whole range.
  for (std::uint64_t v = 1; v < 5000; v += 7) {
    (v % 2 != 0 ? a : b).Record(v * 13);
    all.Record(v * 13);
  }
  a.Merge(b);
  EXPECT_EQ(a.Count(), all.Count());
  EXPECT_EQ(a.Min(), all.Min());
  EXPECT_EQ(a.Max(), all.Max());
  for (double p : {0.1, 0.5, 0.99}) EXPECT_EQ(a.Percentile(p), all.Percentile(p));
}

TEST(Histogram, MemoryDependsOnTheLargestSampleNotOnTheirNumber) {
  Histogram h;
  for (int i = 0; i < 1000000; ++i) h.Record(static_cast<std::uint64_t>(i % 1000));
  const std::size_t buckets = h.BucketCount();
  for (int i = 0; i < 1000000; ++i) h.Record(static_cast<std::uint64_t>(i % 1000));
  EXPECT_EQ(h.BucketCount(), buckets);
  h.Record(std::uint64_t{1} << 62);  // beyond the range: counted at the top
  EXPECT_EQ(h.Max(), Histogram::kMaxValue);
  EXPECT_LE(h.BucketCount(), Histogram::IndexOf(Histogram::kMaxValue) + 1);
}

TEST(Histogram, EmptyAndResetAnswerZero) {
  Histogram h;
  EXPECT_EQ(h.Percentile(0.5), 0u);
  // The second argument records the value that many times, so Count is 3 after one call.
  h.Record(42, 3);
  EXPECT_EQ(h.Count(), 3u);
  h.Reset();
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Percentile(0.99), 0u);
  EXPECT_EQ(h.Max(), 0u);
}

}  // namespace
