/*
 * Turns raw samples and counts into the figures that verdicts compare. For delays, a distribution
 * function with its parameters bound is passed to Quantile for an expected percentile, or to
 * KsDistance, whose result is held against KsCritical95. For loss, counts go through
 * WilsonInterval and arrival flags through CountLossRuns; WindowRates serves throughput.
 */
#include "bench_stats.h"

#include <algorithm>
#include <cmath>

namespace nwbench {

Interval WilsonInterval(std::uint64_t successes, std::uint64_t trials, double z) {
  if (trials == 0) return {0.0, 1.0};
  const double n = static_cast<double>(trials);
  // The cap keeps p at most 1, so p * (1 - p) under the root cannot go negative. For 0 of 100 at
  // 95 %, centre and half are both about 0.0185, giving [0, 0.037].
  const double p = static_cast<double>(std::min(successes, trials)) / n;
  const double z2 = z * z;
  const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
  const double half = z / (1 + z2 / n) * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n));
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

double UniformCdf(double x, double low, double high) {
  if (x < low) return 0.0;
  // With low == high this test catches what the first one lets through, so the division by zero is
  // not reached.
  if (x >= high) return 1.0;
  return (x - low) / (high - low);
}

double NormalCdf(double x, double mean, double deviation) {
  return 0.5 * std::erfc(-(x - mean) / (deviation * std::sqrt(2.0)));
}

double ParetoCdf(double x, double scale, double shape) {
  if (x < scale) return 0.0;
  return 1.0 - std::pow(scale / x, shape);
}

double Quantile(const std::function<double(double)>& cdf, double p, double low, double high) {
  for (int i = 0; i < 200 && high - low > 1e-9 * std::max(1.0, std::fabs(high)); ++i) {
    const double middle = low + (high - low) / 2;
    // Where the function is flat at p, the upper end moves down, so the search settles on the
    // smallest such x.
    if (cdf(middle) < p)
      low = middle;
    else
      high = middle;
  }
  return low + (high - low) / 2;
}

double KsDistance(std::vector<double>* samples, const std::function<double(double)>& cdf) {
  if (samples->empty()) return 1.0;
  std::sort(samples->begin(), samples->end());
  const double n = static_cast<double>(samples->size());
  double distance = 0;
  for (std::size_t i = 0; i < samples->size(); ++i) {
    const double f = cdf((*samples)[i]);
    // The empirical function jumps at each sample: compare both sides of the step.
    const double below = static_cast<double>(i) / n;
    // A single sample at the median has f = 0.5, below = 0 and above = 1: distance 0.5.
    const double above = static_cast<double>(i + 1) / n;
    distance = std::max({distance, f - below, above - f});
  }
  return distance;
}

double KsCritical95(std::size_t n) {
  return n == 0 ? 1.0 : 1.358 / std::sqrt(static_cast<double>(n));
}

std::vector<double> WindowRates(const std::vector<std::uint64_t>& bucketBytes, double bucketSeconds,
                                std::size_t bucketsPerWindow) {
  std::vector<double> rates;
  // A step of zero would keep the loop below from ever advancing.
  if (bucketsPerWindow == 0) return rates;
  const double windowSeconds = bucketSeconds * static_cast<double>(bucketsPerWindow);
  // Seven buckets in windows of three give two rates; the seventh bucket is dropped.
  for (std::size_t start = 0; start + bucketsPerWindow <= bucketBytes.size(); start += bucketsPerWindow) {
    std::uint64_t bytes = 0;
    for (std::size_t i = start; i < start + bucketsPerWindow; ++i) bytes += bucketBytes[i];
    rates.push_back(static_cast<double>(bytes) * 8.0 / windowSeconds);
  }
  return rates;
}

// The sequence 1 0 0 1 0 gives lost = 3 and runs = 2, a mean run of 1.5.
LossRuns CountLossRuns(const std::vector<std::uint8_t>& received) {
  LossRuns runs;
  bool inRun = false;
  for (const std::uint8_t got : received) {
    if (got == 0) {
      ++runs.lost;
      if (!inRun) ++runs.runs;
      inRun = true;
    } else {
      inRun = false;
    }
  }
  return runs;
}

}  // namespace nwbench
