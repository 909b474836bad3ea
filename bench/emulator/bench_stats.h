// The statistics behind the emulator benchmark's verdicts: confidence
// intervals for loss, distances between a measured and a configured delay
// distribution, rates over fixed windows and runs of losses. Pure maths, no
// clock and no I/O, so that each verdict can be checked against known values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace nwbench {

struct Interval {
  double low = 0;
  double high = 0;
  bool Contains(double x) const { return x >= low && x <= high; }
};

// The Wilson score interval for `successes` out of `trials` at the normal
// quantile z (1.959964 for 95 %). Unlike the plain normal interval it stays
// inside [0, 1] and is honest for proportions near 0, such as 0.1 % loss.
Interval WilsonInterval(std::uint64_t successes, std::uint64_t trials, double z = 1.959963984540054);

// Cumulative distribution functions of the delay distributions the emulator
// can be configured with.
double UniformCdf(double x, double low, double high);
double NormalCdf(double x, double mean, double deviation);
// Pareto (type I) with scale xm > 0 and shape alpha > 0: 1 - (xm / x)^alpha for x >= xm.
double ParetoCdf(double x, double scale, double shape);

// The x with cdf(x) = p, by bisection within [low, high] (cdf nondecreasing).
double Quantile(const std::function<double(double)>& cdf, double p, double low, double high);

// The Kolmogorov-Smirnov distance sup |F_n(x) - F(x)| between the samples'
// empirical distribution and `cdf`. Sorts `samples`.
double KsDistance(std::vector<double>* samples, const std::function<double(double)>& cdf);
// The distance above which a sample of n differs from the distribution at the
// 5 % level (asymptotic: 1.358 / sqrt(n)).
double KsCritical95(std::size_t n);

// Rates of non-overlapping windows, each `bucketsPerWindow` consecutive
// buckets of `bucketSeconds` (bytes per bucket in, bits per second out).
// A trailing partial window is left out.
std::vector<double> WindowRates(const std::vector<std::uint64_t>& bucketBytes, double bucketSeconds,
                                std::size_t bucketsPerWindow);

// Runs of consecutive losses in a sequence where `received[i]` tells whether
// piece i arrived.
struct LossRuns {
  std::uint64_t lost = 0;
  std::uint64_t runs = 0;
  double MeanRun() const { return runs == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(runs); }
};
LossRuns CountLossRuns(const std::vector<std::uint8_t>& received);

}  // namespace nwbench
