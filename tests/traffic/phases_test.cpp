// Per-phase aggregation and the bounded time series.
#include <gtest/gtest.h>

#include "traffic/phases.h"

namespace nwtraffic {
namespace {

// Feeds samples, bytes and errors into TimeSeries and ThreadRecorder and checks what the bins and
// phases hold afterwards, above all after widening and merging. Times are in microseconds and come
// before the value. TotalSamples adds up the used bins to show that no sample was lost on the way.
std::uint64_t TotalSamples(const TimeSeries& series) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < series.Used(); ++i) n += series.At(i).samples;
  return n;
}

TEST(TimeSeries, WidensItsBinsInsteadOfGrowing) {
  TimeSeries series(50'000);
  // One sample every 10 ms for an hour: 360,000 samples.
  for (std::int64_t t = 0; t < 3'600'000'000; t += 10'000) series.Sample(t, static_cast<std::uint64_t>(t / 1000 % 97));
  EXPECT_LE(series.Used(), TimeSeries::kBins);
  EXPECT_GE(series.Used(), TimeSeries::kBins / 2);  // the bins are spread over the run, not crowded at its start
  // An hour at the initial 50 ms would take 72,000 bins, so the width has to double until the
  // fixed number of bins covers it.
  EXPECT_GE(series.BinUs() * static_cast<std::int64_t>(TimeSeries::kBins), 3'600'000'000);
  EXPECT_EQ(TotalSamples(series), 360'000u);
  static_assert(sizeof(TimeSeries) < 32 * 1024, "a series is a fixed block");
}

TEST(TimeSeries, KeepsMinimumMaximumAndSumThroughWidening) {
  TimeSeries series(1000);
  series.Sample(0, 5);
  series.Sample(1500, 50);  // the next bin
  series.Bytes(1500, 100);
  series.Error(1700);
  series.Sample(static_cast<std::int64_t>(TimeSeries::kBins) * 1000 + 10, 7);  // forces one widening
  // The last sample lies just past kBins bins of 1000 us, so one doubling is enough. Bins 0 and 1
  // fold into one of 0 to 1999 us: two samples, minimum 5, maximum 50, sum 55.
  EXPECT_EQ(series.BinUs(), 2000);
  const Bin& first = series.At(0);
  EXPECT_EQ(first.samples, 2u);
  EXPECT_EQ(first.minUs, 5u);
  EXPECT_EQ(first.maxUs, 50u);
  EXPECT_EQ(first.sumUs, 55u);
  EXPECT_EQ(first.bytes, 100u);
  EXPECT_EQ(first.errors, 1u);
  EXPECT_EQ(series.At(series.Used() - 1).maxUs, 7u);
}

TEST(TimeSeries, MergesSeriesOfDifferentWidthsIntoTheCoarser) {
  TimeSeries fine(1000), coarse(1000);
  fine.Sample(500, 1);
  fine.Sample(1500, 2);
  // Covers four times the initial span, so the width doubles twice, from 1000 to 4000.
  for (std::int64_t t = 0; t < 1000 * static_cast<std::int64_t>(TimeSeries::kBins) * 4; t += 1000) coarse.Sample(t, 3);
  ASSERT_EQ(coarse.BinUs(), 4000);
  TimeSeries merged = fine;
  merged.Merge(coarse);
  EXPECT_EQ(merged.BinUs(), 4000);
  EXPECT_EQ(TotalSamples(merged), TotalSamples(fine) + TotalSamples(coarse));
  EXPECT_EQ(merged.At(0).minUs, 1u);
  // Both fine samples (500 and 1500 us) and four coarse ones (0, 1000, 2000 and 3000 us) fall into
  // the first 4000 us.
  EXPECT_EQ(merged.At(0).samples, 2u + 4u);
  TimeSeries other = coarse;
  other.Merge(fine);  // the finer one merged into the coarser gives the same
  EXPECT_EQ(other.At(0).samples, merged.At(0).samples);
  EXPECT_EQ(other.At(0).sumUs, merged.At(0).sumUs);
}

TEST(Recorder, MergesPhasesAcrossThreadsIntoOneDistribution) {
  ThreadRecorder a(2), b(2);
  for (std::uint64_t v = 1; v <= 100; ++v) a.Rtt(0, static_cast<std::int64_t>(v) * 1000, v * 100);       // 100us..10ms
  for (std::uint64_t v = 1; v <= 100; ++v) b.Rtt(0, static_cast<std::int64_t>(v) * 1000, 10'000 + v * 100);  // above
  b.Rtt(1, 200'000, 40'000);
  b.Error(1, 210'000, "connect: Connection refused");
  b.Error(1, 220'000, "later reason");
  a.Merge(b);
  const PhaseStats& first = a.Phases()[0];
  EXPECT_EQ(first.requests, 200u);
  EXPECT_EQ(first.rttUs.Count(), 200u);
  // The merged median sits between the two threads' halves: ~10 ms.
  EXPECT_NEAR(static_cast<double>(first.rttUs.Percentile(0.5)), 10'000, 10'000 * 0.02);
  // Rank 198 of 200 is b's 98th value, 10,000 + 9,800.
  EXPECT_NEAR(static_cast<double>(first.rttUs.Percentile(0.99)), 19'800, 19'800 * 0.02);
  EXPECT_EQ(first.rttUs.Max(), 20'000u);
  const PhaseStats& second = a.Phases()[1];
  EXPECT_EQ(second.errors, 2u);
  EXPECT_EQ(second.errorReason, "connect: Connection refused");
  EXPECT_EQ(second.rttUs.Count(), 1u);
}

TEST(Recorder, BooksAPhaseBeyondTheLastIntoTheLast) {
  ThreadRecorder recorder(2);
  // Index 7 with two phases must land in index 1, not outside the vector.
  recorder.Rtt(7, 0, 10);
  EXPECT_EQ(recorder.Phases()[1].requests, 1u);
}

}  // namespace
}  // namespace nwtraffic
