// A histogram of non-negative integer samples (microseconds, bytes, ...) in
// fixed log-linear buckets: exact below 128, then 64 buckets per power of
// two, so a percentile is off by at most 1/64 (1.6 %) of its value. Memory
// grows with the largest sample seen, never with the number of samples
// (at most about 18 kB, for samples up to 2^40).
//
// Not synchronised: one writer, or merge per-thread histograms.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nwmetrics {

class Histogram {
 public:
  // Samples above this are counted as this.
  static constexpr std::uint64_t kMaxValue = (std::uint64_t{1} << 40) - 1;

  void Record(std::uint64_t value, std::uint64_t times = 1) {
    if (times == 0) return;
    value = std::min(value, kMaxValue);
    const std::size_t index = IndexOf(value);
    if (index >= m_counts.size()) m_counts.resize(index + 1, 0);
    m_counts[index] += times;
    if (m_count == 0 || value < m_min) m_min = value;
    if (value > m_max) m_max = value;
    m_count += times;
    m_sum += value * times;
  }

  void Merge(const Histogram& other) {
    if (other.m_count == 0) return;
    if (other.m_counts.size() > m_counts.size()) m_counts.resize(other.m_counts.size(), 0);
    for (std::size_t i = 0; i < other.m_counts.size(); ++i) m_counts[i] += other.m_counts[i];
    if (m_count == 0 || other.m_min < m_min) m_min = other.m_min;
    m_max = std::max(m_max, other.m_max);
    m_count += other.m_count;
    m_sum += other.m_sum;
  }

  void Reset() {
    m_counts.clear();
    m_count = m_sum = m_min = m_max = 0;
  }

  std::uint64_t Count() const noexcept { return m_count; }
  std::uint64_t Min() const noexcept { return m_min; }
  std::uint64_t Max() const noexcept { return m_max; }
  double Mean() const noexcept {
    return m_count == 0 ? 0.0 : static_cast<double>(m_sum) / static_cast<double>(m_count);
  }

  // The value below which `fraction` (0..1) of the samples lie: the middle of
  // the bucket holding that rank, kept within [Min(), Max()]. 0 when empty.
  std::uint64_t Percentile(double fraction) const noexcept {
    if (m_count == 0) return 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // The rank of the sample, from 1: the smallest n with n >= fraction * count.
    auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(m_count) + 0.5);
    rank = std::clamp<std::uint64_t>(rank, 1, m_count);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < m_counts.size(); ++i) {
      seen += m_counts[i];
      if (seen >= rank) {
        const std::uint64_t low = LowerBound(i);
        const std::uint64_t high = LowerBound(i + 1) - 1;
        return std::clamp(low + (high - low) / 2, m_min, m_max);
      }
    }
    return m_max;
  }

  // Buckets, for those who draw or export the whole distribution: bucket i
  // holds the samples in [LowerBound(i), LowerBound(i + 1)).
  std::size_t BucketCount() const noexcept { return m_counts.size(); }
  std::uint64_t BucketSamples(std::size_t i) const noexcept { return m_counts[i]; }

  static constexpr std::size_t IndexOf(std::uint64_t value) noexcept {
    if (value < 2 * kHalf) return static_cast<std::size_t>(value);
    const int msb = 63 - std::countl_zero(value);
    const int shift = msb - (kSubBits - 1);
    return static_cast<std::size_t>(2 * kHalf + static_cast<std::uint64_t>(shift - 1) * kHalf +
                                    ((value >> shift) - kHalf));
  }

  static constexpr std::uint64_t LowerBound(std::size_t index) noexcept {
    if (index < 2 * kHalf) return index;
    const std::uint64_t above = index - 2 * kHalf;
    const std::uint64_t shift = above / kHalf + 1;
    return (kHalf + above % kHalf) << shift;
  }

 private:
  static constexpr int kSubBits = 7;
  static constexpr std::uint64_t kHalf = std::uint64_t{1} << (kSubBits - 1);

  std::vector<std::uint64_t> m_counts;
  std::uint64_t m_count = 0, m_sum = 0, m_min = 0, m_max = 0;
};

}  // namespace nwmetrics
