// Rows for the impairments themselves: rate caps, loss (random and in
// bursts), jitter's distribution and whether it reorders.
#include <cmath>
#include <optional>

#include "bench_context.h"
#include "bench_stats.h"
#include "emulator_stats.h"

namespace nwbench {

// Runs one bulk transfer per cap through the "sink" route and adds two rows for it: the mean rate
// and the slow end of the 100 ms windows. When the route, the profile or the transfer fails, both
// rows are marked as not measured with the reason, and the loop goes on to the next cap.
void MeasureRateCaps(BenchContext* context) {
  ResultTable& table = context->table;
  table.Section(Format("Rate caps, 'up rate N queue Q', TCP bulk into the sink, one connection, %.1f s each; "
                       "steady from 0.5 s after the first byte",
                       context->size.rateSeconds));
  for (const int mbit : {1, 10, 100}) {
    const std::string meanFigure = Format("mean rate, cap %d Mbit/s", mbit);
    const std::string windowFigure = Format("5th-pct 100 ms window, cap %d Mbit/s", mbit);
    std::string error;
    std::optional<Target> emulated = context->EmulatorRoute("sink", &error);
    if (!emulated || !context->Use(Format("rate%d", mbit), &error)) {
      table.NotMeasured(meanFigure, "within +-2 %", error);
      table.NotMeasured(windowFigure, ">= 90 % of cap", error);
      continue;
    }
    BulkOptions options;
    options.seconds = context->size.rateSeconds;
    const BulkResult bulk = RunBulk(*emulated, &context->sinkMeter, context->nextPhase++, options);
    const RateFigures rate = SteadyRate(bulk, 0.5);
    // With no windows there is no rate to judge, even if the transfer itself reported no failure.
    if (!bulk.failure.empty() || rate.windows == 0) {
      const std::string why = bulk.failure.empty() ? "nothing arrived at the sink" : bulk.failure;
      table.NotMeasured(meanFigure, "within +-2 %", why);
      table.NotMeasured(windowFigure, ">= 90 % of cap", why);
      continue;
    }
    const double cap = mbit * 1e6;
    const double meanShare = rate.meanBitsPerSecond / cap;
    // The miss is the part beyond the tolerance, not the whole deviation: a mean share of 0.97 is
    // off by 0.03 and reads "MISSED by 1.00 %". A rate above the cap misses in the same way.
    table.Check(meanFigure, Format("%.4f Mbit/s (%.2f %% of cap)", rate.meanBitsPerSecond / 1e6, meanShare * 100),
                std::fabs(meanShare - 1) <= 0.02, "within +-2 %",
                Format("%.2f %%", (std::fabs(meanShare - 1) - 0.02) * 100));
    const double windowShare = rate.p5WindowBitsPerSecond / cap;
    table.AtLeast(windowFigure,
                  Format("%.4f Mbit/s (%.1f %% of cap, %zu windows; up to %.1f kB in 10 ms, silences up to %.0f ms)",
                         rate.p5WindowBitsPerSecond / 1e6, windowShare * 100, rate.windows,
                         static_cast<double>(rate.largest10ms) / 1e3, rate.longestSilenceMs),
                  windowShare * 100, 90, ">= 90 % of cap", " %");
  }
}

namespace {

// The verdict compares the measured loss with this probability, not with anything read back from
// the emulator, so it must agree with what the named profile configures.
struct LossCase {
  const char* profile;
  double probability;
};

}  // namespace

// Sends the same numbered stream over direct loopback, through an empty profile, through three
// random loss rates and through a burst profile. The first two show how much loss is there before
// any is configured. The random cases are judged by whether a confidence interval holds the
// configured share, the burst case by the mean length of its runs of lost datagrams.
void MeasureLoss(BenchContext* context) {
  ResultTable& table = context->table;
  const std::uint32_t count = context->size.udpCount;
  UdpOptions options;
  options.count = count;
  options.perSecond = kLossDatagramsPerSecond;
  table.Section(Format("Loss, 'up loss P', UDP, %u numbered datagrams of %zu B at %.0f/s per case", count,
                       options.size, options.perSecond));
  const auto lostText = [](const UdpResult& r) {
    return Format("%llu lost of %u (%.3f %%), %llu duplicated, %llu reordered",
                  static_cast<unsigned long long>(r.receipt.count - r.receipt.received), r.receipt.count,
                  100.0 * static_cast<double>(r.receipt.count - r.receipt.received) / r.receipt.count,
                  static_cast<unsigned long long>(r.receipt.duplicates),
                  static_cast<unsigned long long>(r.receipt.reordered));
  };
  const UdpResult direct =
      RunUdpStream(context->Direct(context->udp->Port()), context->udp.get(), context->nextPhase++, options);
  table.Info("direct loopback, no impairment", direct.failure.empty() ? lostText(direct) : direct.failure,
             "the baseline (loss here is the machine's)");
  std::string error;
  std::optional<Target> emulated = context->EmulatorRoute("dgram", &error);
  // The kernel's drops at the emulator's sockets and its CPU share tell
  // whether a loss beyond the configured one is the emulator falling behind.
  std::string own;
  // This and the text above belong to the latest successful call of run, so each row has to use
  // them before the next call replaces them.
  std::uint64_t kernelDrops = 0;
  // Switches to the profile, sends one stream and records what the emulator process did meanwhile.
  // On false, error holds the reason, and the callers add a not-measured row instead of reading
  // the result. Without a route it returns before touching the profile, so the route's own error
  // stays in place for every case.
  const auto run = [&](const std::string& profile, UdpResult* result) {
    if (!emulated || !context->Use(profile, &error)) return false;
    const pid_t pid = context->emulator->Process().Pid();
    // The drop count is read before and after the stream, so that only the difference is charged
    // to this run. The CPU meter likewise has to be created before the stream starts.
    const std::uint64_t drops = UdpSocketDrops(pid);
    const CpuMeter cpu(pid);
    *result = RunUdpStream(*emulated, context->udp.get(), context->nextPhase++, options);
    kernelDrops = UdpSocketDrops(pid) - drops;
    own = Format("; kernel dropped %llu at the emulator's sockets; emulator CPU %.0f %%",
                 static_cast<unsigned long long>(kernelDrops), cpu.Share() * 100);
    if (!result->failure.empty()) error = result->failure;
    return result->failure.empty();
  };
  UdpResult empty;
  if (run("empty", &empty))
    table.Check("emulator, empty profile", lostText(empty) + own, empty.receipt.received == empty.receipt.count,
                "0 lost (else the rows below carry it too)",
                Format("%llu", static_cast<unsigned long long>(empty.receipt.count - empty.receipt.received)));
  else
    table.NotMeasured("emulator, empty profile", "0 lost", error);
  for (const LossCase& c : {LossCase{"loss01", 0.001}, LossCase{"loss1", 0.01}, LossCase{"loss10", 0.1}}) {
    const std::string figure = Format("loss %g %%", c.probability * 100);
    UdpResult result;
    if (!run(c.profile, &result)) {
      table.NotMeasured(figure, "configured inside 95 % Wilson", error);
      continue;
    }
    const std::uint64_t lost = result.receipt.count - result.receipt.received;
    const Interval wilson = WilsonInterval(lost, result.receipt.count);
    std::string measured = Format("%.3f %% [%.3f, %.3f] (%llu of %u)",
                                  100.0 * static_cast<double>(lost) / result.receipt.count, wilson.low * 100,
                                  wilson.high * 100, static_cast<unsigned long long>(lost), result.receipt.count);
    // The emulator's own count is extra detail: if the request or the parsing fails it is left out
    // of the row, and the verdict does not change.
    std::string reply, statsError;
    EmulatorStats stats;
    if (context->emulator->Send("stats", &reply, &statsError) && ParseEmulatorStats(reply, &stats, &statsError))
      measured += Format(", emulator says %llu dropped", static_cast<unsigned long long>(stats.up["dgram"].dropped));
    measured += own;
    // The upper bound keeps the unsigned subtractions below from wrapping. With 20000 sent, 250
    // lost and 50 dropped by the kernel, the model was given 19950 and lost 200 of them, which is
    // 1.003 %. This only adds text; the verdict still rests on the total loss.
    if (kernelDrops > 0 && kernelDrops <= lost) {
      // The loss model on its own: what the emulator lost of what it was given.
      const std::uint64_t given = result.receipt.count - kernelDrops;
      const Interval model = WilsonInterval(lost - kernelDrops, given);
      measured += Format("; without the kernel's drops %.3f %% [%.3f, %.3f], configured %s",
                         100.0 * static_cast<double>(lost - kernelDrops) / static_cast<double>(given),
                         model.low * 100, model.high * 100, model.Contains(c.probability) ? "inside" : "outside");
    }
    // Distance from the configured probability to the nearer end of the interval. For 0.01 against
    // an interval starting at 0.011 it is 0.001, shown as "0.100 % points". Inside the interval
    // the value is not positive, and Check ignores it.
    const double distance = c.probability < wilson.low ? wilson.low - c.probability : c.probability - wilson.high;
    table.Check(figure, measured, wilson.Contains(c.probability), "configured inside 95 % Wilson",
                Format("%.3f %% points", distance * 100));
  }
  const std::string burstFigure = Format("burst mean length, 'loss %g%% burst %g'", kBurstLoss * 100, kBurstLength);
  UdpResult burst;
  if (!run("burst", &burst)) {
    table.NotMeasured(burstFigure, "within 10 %", error);
    return;
  }
  const LossRuns runs = CountLossRuns(burst.receipt.seen);
  // Ratio of measured to configured run length, so 1 is exact; a ratio of 1.13 misses the 10 %
  // tolerance by 3.0 %.
  const double share = runs.MeanRun() / kBurstLength;
  table.Check(burstFigure,
              Format("%.3f (%llu runs, %.2f %% lost%s)", runs.MeanRun(), static_cast<unsigned long long>(runs.runs),
                     100.0 * static_cast<double>(runs.lost) / burst.receipt.count, own.c_str()),
              std::fabs(share - 1) <= 0.10, Format("%g +- 10 %%", kBurstLength),
              Format("%.1f %%", (std::fabs(share - 1) - 0.10) * 100));
  table.Note("loss verdicts: the configured probability must lie inside the 95 % Wilson interval of the measured "
             "share, so about one case in twenty misses by chance alone; the script's 'seed 7' repeats the emulator's "
             "draws from run to run, so such a miss repeats too until the seed or the count changes");
}

// Compares one-way upward delays with three expected distributions, then counts reordered
// datagrams with jitter alone and with reordering asked for. The distribution rows are information
// only and do not count as missed goals unless they could not be measured. It reads the direct
// loopback and fixed delay results from the context, so those have to be measured earlier to be
// taken into account.
void MeasureJitter(BenchContext* context) {
  ResultTable& table = context->table;
  table.Section(Format("Jitter %d us around %d us ('up delay', 'up jitter'), echo route, 16 conn request/response, "
                       "%.1f s each; KS distance of the one-way upward delay to the expected one: the configured distribution "
                       "moved by direct loopback's one-way p50",
                       kJitterUs, kJitterDelayUs, context->size.jitterSeconds));
  // The configured distribution, moved by the loopback hop that direct
  // loopback pays as well.
  double hopUs = 0;
  // The 16 matches the connection count used below. Without such a result the hop stays 0 and the
  // expected distributions are not moved.
  const auto direct = context->direct.find({64, 16});
  if (direct != context->direct.end()) hopUs = static_cast<double>(direct->second.upNs.Percentile(0.5)) / 1e3;
  struct Case {
    const char* distribution;
    std::function<double(double)> cdf;
  };
  const double mean = kJitterDelayUs + hopUs;
  // A standard deviation for the normal and Pareto cases, but the half-width of the range for the
  // uniform one.
  const double sd = kJitterUs;
  // Pareto (type I) of shape 3 with the configured standard deviation
  // (sqrt(3) / 2 * scale), moved so that its mean sits at the configured delay.
  const double shape = 3;
  // Inverts the Pareto standard deviation formula. For a jitter of 100 us the scale is about 115.5
  // us and the unmoved mean about 173.2 us, so after the move the earliest possible delay lies
  // about 57.7 us before the mean.
  const double scale = sd * (shape - 1) * std::sqrt(shape - 2) / std::sqrt(shape);
  const double paretoMean = shape * scale / (shape - 1);
  const Case cases[] = {
      {"uniform", [=](double x) { return UniformCdf(x, mean - sd, mean + sd); }},
      {"normal", [=](double x) { return NormalCdf(x, mean, sd); }},
      {"pareto", [=](double x) { return ParetoCdf(x - (mean - paretoMean), scale, shape); }},
  };
  std::string error;
  std::optional<Target> emulated = context->EmulatorRoute("echo", &error);
  for (const Case& c : cases) {
    const std::string figure = Format("KS distance, %s", c.distribution);
    // The distribution's name is also the end of the profile's name, so changing the label would
    // select another profile.
    if (!emulated || !context->Use(std::string("jitter-") + c.distribution, &error)) {
      table.NotMeasured(figure, "printed", error);
      continue;
    }
    RrOptions options;
    options.connections = 16;
    options.seconds = context->size.jitterSeconds;
    options.warmup = 3;
    // The KS distance needs the individual delays, not just percentiles.
    options.keepUpSamples = true;
    RrResult result = RunRequestResponse(*emulated, options);
    if (!result.failure.empty()) {
      table.NotMeasured(figure, "printed", result.failure);
      continue;
    }
    const std::size_t n = result.upUs.size();
    const double distance = KsDistance(&result.upUs, c.cdf);
    // The shape alone: the same distribution moved by the lateness the fixed
    // delay showed at this many connections.
    std::string shapeOnly;
    const auto late = context->delayExcessUp.find(16);
    if (late != context->delayExcessUp.end()) {
      // The hop is taken off because the expected distribution already contains it. With an excess
      // of 90 us and a hop of 30 us the shift is 60 us, which puts the total move at 90 us.
      const double shift = late->second / 1e3 - hopUs;
      shapeOnly = Format("; moved by the fixed delay's excess (%+.0f us): %.4f", shift,
                     KsDistance(&result.upUs, [&](double x) { return c.cdf(x - shift); }));
    }
    const double critical = KsCritical95(n);
    // Upper end of the range handed to Quantile, in microseconds. It has to lie above the highest
    // quantile asked for; the Pareto p99, about 3.6 times the jitter above the mean, is well below
    // it.
    const double range = 100.0 * (mean + sd);
    table.Info(figure,
               Format("%.4f (n=%zu, 5 %% critical %.4f; p50 %.0f us, p99 %.0f us; expected p50 %.0f us, p99 %.0f us%s)",
                      distance, n, critical, static_cast<double>(result.upNs.Percentile(0.5)) / 1e3,
                      static_cast<double>(result.upNs.Percentile(0.99)) / 1e3, Quantile(c.cdf, 0.5, 0, range),
                      Quantile(c.cdf, 0.99, 0, range), shapeOnly.c_str()),
               distance <= critical ? "printed (indistinguishable at 5 %)" : "printed (differs at 5 %)");
  }
  // Reordering: datagrams close enough that jitter would swap them.
  UdpOptions udp;
  // At 10000 per second the datagrams leave 100 us apart, and the stream lasts 10 s in a full run
  // or 2 s otherwise.
  udp.count = context->size.full ? 100000 : 20000;
  udp.perSecond = 10000;
  for (const char* profile : {"jitter-uniform", "jitter-reorder"}) {
    const bool asked = std::string(profile) == "jitter-reorder";
    const std::string figure = Format("reordered datagrams, %s", asked ? "'jitter ... reorder'" : "'jitter' alone");
    std::optional<Target> dgram = context->EmulatorRoute("dgram", &error);
    if (!dgram || !context->Use(profile, &error)) {
      table.NotMeasured(figure, asked ? "printed" : "0", error);
      continue;
    }
    const UdpResult result = RunUdpStream(*dgram, context->udp.get(), context->nextPhase++, udp);
    const std::string measured = Format("%llu of %llu received (%u sent at %.0f/s)",
                                        static_cast<unsigned long long>(result.receipt.reordered),
                                        static_cast<unsigned long long>(result.receipt.received), udp.count,
                                        udp.perSecond);
    // Only jitter alone has a goal: one reordered datagram there is a miss, while with reordering
    // asked for the count is just shown.
    if (asked)
      table.Info(figure, measured, "printed (asked for)");
    else
      table.Check(figure, measured, result.receipt.reordered == 0 && result.failure.empty(), "0",
                  Format("%llu", static_cast<unsigned long long>(result.receipt.reordered)));
  }
}

}  // namespace nwbench
