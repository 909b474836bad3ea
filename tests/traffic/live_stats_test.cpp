// The progress line's figures: the last window's requests, p50 and errors,
// read while the load threads write them.
#include "traffic/live_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

TEST(LiveStats, BucketsHoldTheirValuesWithinAnEighth) {
  // The values sit on both sides of powers of two (15, 16, 17 and 31, 32), where a bucket index is
  // easiest to get wrong by one; the last is just above 2^39.
  for (std::uint64_t v : {0ull, 1ull, 15ull, 16ull, 17ull, 31ull, 32ull, 100ull, 1000ull, 30'500ull, 123'456'789ull,
                          (1ull << 39) + 12345}) {
    const std::size_t bucket = LiveStats::BucketOf(v);
    // Asserted, not expected, because the checks below also ask for the lower bound of bucket + 1,
    // which must be a valid index.
    ASSERT_LT(bucket + 1, LiveStats::kBuckets) << v;
    EXPECT_LE(LiveStats::LowerBound(bucket), v) << v;
    EXPECT_LT(v, LiveStats::LowerBound(bucket + 1)) << v;
    // Integer division gives 0 below 8, so the floor of 1 allows one-unit buckets there; for 100
    // the bucket may be at most 12 wide.
    EXPECT_LE(LiveStats::LowerBound(bucket + 1) - LiveStats::LowerBound(bucket), std::max<std::uint64_t>(v / 8, 1)) << v;
  }
}

TEST(LiveStats, WindowIsWhatHappenedBetweenTwoSnapshots) {
  LiveStats stats;
  const LiveStats::Snapshot start = stats.Take(0);
  for (int i = 0; i < 100; ++i) stats.Request(0, 1000);
  for (int i = 0; i < 99; ++i) stats.Request(5, 3000);  // another shard
  for (int i = 0; i < 3; ++i) stats.Error(7);
  stats.Bytes(2, 1000);
  // Times are in nanoseconds, so this snapshot closes a window of 2 s.
  const LiveStats::Snapshot two = stats.Take(2'000'000'000);
  LiveWindow window = Between(start, two);
  EXPECT_DOUBLE_EQ(window.seconds, 2);
  EXPECT_EQ(window.requests, 199u);
  EXPECT_DOUBLE_EQ(window.requestsPerS, 99.5);
  EXPECT_NEAR(static_cast<double>(window.p50Us), 1000, 125);  // the 100th of 199 is a 1000
  EXPECT_EQ(window.errors, 3u);
  // 1000 bytes are 8000 bits, over 2 s.
  EXPECT_DOUBLE_EQ(window.bitsPerS, 4000);
  // Only what came after the older snapshot counts.
  for (int i = 0; i < 10; ++i) stats.Request(1, 50'000);
  // The older snapshot is reused as the start. Had the 199 earlier requests leaked in, the median
  // would be near 1000 and not 50'000.
  window = Between(two, stats.Take(3'000'000'000));
  EXPECT_EQ(window.requests, 10u);
  EXPECT_NEAR(static_cast<double>(window.p50Us), 50'000, 50'000 / 8);
  EXPECT_EQ(window.errors, 0u);
  // Nothing at all: no p50.
  const LiveStats::Snapshot now = stats.Take(4'000'000'000);
  EXPECT_EQ(Between(now, stats.Take(5'000'000'000)).p50Us, 0u);
}

TEST(LiveStats, ReadWhileThreadsWriteAndNothingIsLost) {
  LiveStats stats;
  constexpr int kThreads = 4, kEach = 20'000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&stats, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each writer passes its own number as the shard.
        stats.Request(t, static_cast<std::uint64_t>(i % 5000));
        if (i % 100 == 0) stats.Error(t);
      }
    });
  }
  std::uint64_t previous = 0;
  for (int read = 0; read < 200; ++read) {
    const LiveStats::Snapshot snapshot = stats.Take(read);
    // The writers are still running, so no exact count can be expected here, only that the total
    // never goes back.
    EXPECT_GE(snapshot.requests, previous);
    previous = snapshot.requests;
  }
  for (std::thread& writer : writers) writer.join();
  // Taken after the joins, so the totals must be exact: 80'000 requests and 800 errors.
  const LiveStats::Snapshot last = stats.Take(0);
  EXPECT_EQ(last.requests, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(last.errors, std::uint64_t{kThreads} * kEach / 100);
  std::uint64_t inBuckets = 0;
  for (std::uint64_t n : last.buckets) inBuckets += n;
  // A request counted in the total but missing from the buckets would skew the p50.
  EXPECT_EQ(inBuckets, last.requests);
}

TEST(LiveStats, LineSaysTimePhaseAndTheWindowsFigures) {
  const std::vector<PhasePlan> phases = {{"lan", 0, 3'000'000, false}, {"dsl", 3'000'000, 7'000'000, true},
                                         {"3g", 7'000'000, 10'000'000, true}};
  LiveWindow window;
  window.requests = 250;
  window.requestsPerS = 250;
  window.p50Us = 30'500;
  window.errors = 2;
  window.bitsPerS = 128'000;
  // 3.2 s lies between 3 s and 7 s, hence the second phase.
  EXPECT_EQ(FormatLive(phases, 3'200'000, 10'000'000, window),
            "traffic 3.2s/10.0s  phase 2/3 dsl  250 req/s  p50 30.5ms  128 kbit/s  errors 2");
  // One microsecond before the end still belongs to the last phase.
  EXPECT_THAT(FormatLive(phases, 9'999'999, 10'000'000, window), HasSubstr("phase 3/3 3g"));
  // With an empty window the p50 of 0 is shown as a dash, not as a time.
  EXPECT_THAT(FormatLive(phases, 0, 10'000'000, LiveWindow{}), HasSubstr("phase 1/3 lan  0 req/s  p50 -  0 bit/s"));
}

}  // namespace
}  // namespace nwtraffic
