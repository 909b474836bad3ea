// What the traffic has done so far, for the progress line: counts and a
// coarse round-trip histogram that the load threads add to while another
// thread reads them. All atomics, each a count read on its own, so a reader
// never waits for a writer; sharded so that the threads do not all write one
// cache line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "traffic/test_controller.h"

namespace nwtraffic {

class LiveStats {
 public:
  // Exact below 16 us, then 8 buckets per power of two (within 1/8 of the value).
  static constexpr std::size_t kBuckets = 16 + 8 * 36;
  struct Snapshot {
    std::int64_t atNs = 0;
    std::uint64_t requests = 0, errors = 0, bytes = 0;
    std::array<std::uint64_t, kBuckets> buckets{};
  };

  void Request(int thread, std::uint64_t us);
  void Error(int thread);
  void Bytes(int thread, std::uint64_t bytes);
  Snapshot Take(std::int64_t atNs) const;

  static std::size_t BucketOf(std::uint64_t us);
  static std::uint64_t LowerBound(std::size_t bucket);

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> requests{0}, errors{0}, bytes{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  };
  Shard& ShardOf(int thread) { return m_shards[static_cast<std::size_t>(thread < 0 ? 0 : thread) % kShards]; }
  std::array<Shard, kShards> m_shards{};
};

// The figures between two snapshots.
struct LiveWindow {
  double seconds = 0;
  double requestsPerS = 0, bitsPerS = 0;
  std::uint64_t requests = 0, errors = 0;
  std::uint64_t p50Us = 0;  // 0 with no request in the window
};
LiveWindow Between(const LiveStats::Snapshot& older, const LiveStats::Snapshot& newer);

// The progress line's text during the traffic, e.g.
// "traffic 3.2s/10.0s  phase 2/3 dsl  250 req/s  p50 30.5ms  128 kbit/s  errors 0".
std::string FormatLive(const std::vector<PhasePlan>& phases, std::int64_t elapsedUs, std::int64_t totalUs,
                       const LiveWindow& window);

}  // namespace nwtraffic
