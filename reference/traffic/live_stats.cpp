/*
 * Keeps running counters that load threads add to, and turns two readings of them into one line of
 * live progress. Threads record into shards with relaxed atomics, Take sums the shards into a
 * snapshot, Between subtracts an older snapshot from a newer one, and FormatLive prints that
 * window. The counters are not reset here, so the rates and the median come from differences
 * alone.
 */
#include "traffic/live_stats.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "traffic/summary.h"

namespace nwtraffic {

// Values below 16 have a bucket each; above that every power of two is split into 8. For 100 the
// top bit is 6 and the next three bits give 4, so the bucket is 16 + 2 * 8 + 4 = 36. Larger values
// than the table covers land in the last bucket.
std::size_t LiveStats::BucketOf(std::uint64_t us) {
  if (us < 16) return static_cast<std::size_t>(us);
  const int msb = 63 - std::countl_zero(us);  // 4 or more
  const auto sub = static_cast<std::size_t>((us >> (msb - 3)) & 7);
  return std::min<std::size_t>(16 + static_cast<std::size_t>(msb - 4) * 8 + sub, kBuckets - 1);
}

// Inverse of BucketOf and to be changed with it: bucket 36 gives (8 + 4) << 3 = 96, and 37 gives
// 104, so 100 lies between them.
std::uint64_t LiveStats::LowerBound(std::size_t bucket) {
  if (bucket < 16) return bucket;
  const std::size_t above = bucket - 16;
  const int msb = static_cast<int>(above / 8) + 4;
  return (std::uint64_t{8} + above % 8) << (msb - 3);
}

void LiveStats::Request(int thread, std::uint64_t us) {
  Shard& shard = ShardOf(thread);
  shard.buckets[BucketOf(us)].fetch_add(1, std::memory_order_relaxed);
  shard.requests.fetch_add(1, std::memory_order_relaxed);
}

void LiveStats::Error(int thread) { ShardOf(thread).errors.fetch_add(1, std::memory_order_relaxed); }

void LiveStats::Bytes(int thread, std::uint64_t bytes) {
  ShardOf(thread).bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// Recording goes on meanwhile, so the sums are no single instant's state.
LiveStats::Snapshot LiveStats::Take(std::int64_t atNs) const {
  Snapshot snapshot;
  snapshot.atNs = atNs;
  for (const Shard& shard : m_shards) {
    snapshot.requests += shard.requests.load(std::memory_order_relaxed);
    snapshot.errors += shard.errors.load(std::memory_order_relaxed);
    snapshot.bytes += shard.bytes.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < kBuckets; ++i) snapshot.buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
  }
  return snapshot;
}

LiveWindow Between(const LiveStats::Snapshot& older, const LiveStats::Snapshot& newer) {
  LiveWindow window;
  window.seconds = static_cast<double>(newer.atNs - older.atNs) / 1e9;
  // Counts only grow; a bucket read a moment before its request count is
  // taken as it is (the two are not one atomic reading).
  auto diff = [](std::uint64_t a, std::uint64_t b) { return b > a ? b - a : 0; };
  window.requests = diff(older.requests, newer.requests);
  window.errors = diff(older.errors, newer.errors);
  if (window.seconds > 0) {
    window.requestsPerS = static_cast<double>(window.requests) / window.seconds;
    window.bitsPerS = static_cast<double>(diff(older.bytes, newer.bytes)) * 8 / window.seconds;
  }
  std::uint64_t total = 0;
  // The total comes from the buckets, not from window.requests, so the rank below is sure to be
  // reached.
  for (std::size_t i = 0; i < LiveStats::kBuckets; ++i) total += diff(older.buckets[i], newer.buckets[i]);
  if (total == 0) return window;
  const std::uint64_t rank = (total + 1) / 2;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < LiveStats::kBuckets; ++i) {
    seen += diff(older.buckets[i], newer.buckets[i]);
    if (seen >= rank) {
      const std::uint64_t low = LiveStats::LowerBound(i);
      const std::uint64_t high = i + 1 < LiveStats::kBuckets ? LiveStats::LowerBound(i + 1) : low + 1;
      // Takes the bucket's middle: 96 to 103 gives 99, and a bucket of one value gives that value.
      window.p50Us = low + (high - low - 1) / 2;
      break;
    }
  }
  return window;
}

std::string FormatLive(const std::vector<PhasePlan>& phases, std::int64_t elapsedUs, std::int64_t totalUs,
                       const LiveWindow& window) {
  // clamp needs totalUs to be 0 or more.
  elapsedUs = std::clamp<std::int64_t>(elapsedUs, 0, totalUs);
  const std::size_t phase = phases.empty() ? 0 : PhaseAt(phases, elapsedUs);
  const std::string profile =
      phases.empty() ? std::string() : (phases[phase].profile.empty() ? std::string("(start)") : phases[phase].profile);
  char text[160];
  // snprintf cuts a line too long for the buffer, such as one with a long profile name.
  std::snprintf(text, sizeof text, "traffic %.1fs/%.1fs  phase %zu/%zu %s  %.0f req/s  p50 %s  %s  errors %llu",
                static_cast<double>(elapsedUs) / 1e6, static_cast<double>(totalUs) / 1e6, phase + 1,
                std::max<std::size_t>(phases.size(), 1), profile.c_str(), window.requestsPerS,
                window.p50Us == 0 && window.requests == 0 ? "-" : FormatMicros(static_cast<double>(window.p50Us), 8).c_str(),
                FormatRate(window.bitsPerS).c_str(), static_cast<unsigned long long>(window.errors));
  return text;
}

}  // namespace nwtraffic
