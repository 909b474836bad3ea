// Rows for what the emulator costs when it does nothing (round trip, bulk
// throughput) and how closely it keeps a fixed delay.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include "bench_context.h"
#include "emulator_stats.h"
#include "syscall_count.h"

namespace nwbench {

namespace {

// Adds one round to an arm's running total. The histograms are pooled rather than averaged, so a
// percentile taken later ranks the samples of all rounds together.
void MergeInto(RrResult* total, const RrResult& part) {
  total->rttNs.Merge(part.rttNs);
  total->upNs.Merge(part.upNs);
  total->downNs.Merge(part.downNs);
  total->early += part.early;
  // The minimum keeps the worst early delivery, since an early one is a negative number.
  total->earliestNs = std::min(total->earliestNs, part.earliestNs);
  total->upUs.insert(total->upUs.end(), part.upUs.begin(), part.upUs.end());
  // The first failure sticks, so one failed round marks the whole arm as failed even when the
  // other rounds delivered samples.
  if (total->failure.empty()) total->failure = part.failure;
}

// Declared here because MeasureRoundTrips calls it, while the definition needs TraceCase and
// stands further down in the same unnamed namespace.
void CountSyscalls(BenchContext* context, const Target& target);

// The sizes in use come out as "64 B" and "16 KiB"; the integer division drops any remainder.
std::string SizeText(std::size_t size) { return size < 1000 ? Format("%zu B", size) : Format("%zu KiB", size / 1024); }

}  // namespace

// Runs each size and connection count against all available arms, then judges the emulator by what
// it adds to direct loopback. It also leaves the 64-byte direct results in context->direct, which
// MeasureFixedDelay looks up, so it has to run before that function.
void MeasureRoundTrips(BenchContext* context) {
  ResultTable& table = context->table;
  const int rounds = context->size.full ? 3 : 1;
  table.Section(Format("Round trip on the echo route, request/response, %.1f s per arm and case in %d round(s); "
                       "added = the arm's RTT - direct loopback's",
                       context->size.rrSeconds, rounds));
  std::string emulatorError;
  std::optional<Target> emulated = context->EmulatorRoute("echo", &emulatorError);
  // A missing route and a refused profile end the same way: no target, with the reason in
  // emulatorError. The other arms still run, and the emulator's latency rows print that reason.
  if (emulated && !context->Use("empty", &emulatorError)) emulated.reset();
  for (const std::size_t size : {std::size_t{64}, std::size_t{16384}}) {
    for (const int connections : {1, 16, 64, 256}) {
      RrOptions options;
      options.connections = connections;
      options.size = size;
      // The rounds share the time of the case instead of multiplying it: 3 s in three rounds gives
      // each arm three turns of 1 s.
      options.seconds = context->size.rrSeconds / rounds;
      RrResult direct, socat, haproxy, emulator;
      const bool socatHere = context->socatEcho && connections <= 64;
      double emulatorCpu = 0;
      double emulatorWait = 0;
      double emulatorCpuSeconds = 0;
      std::uint64_t emulatorPieces = 0;
      // Arms take turns, so that a burst of other work on the machine falls on all of them.
      for (int round = 0; round < rounds; ++round) {
        MergeInto(&direct, RunRequestResponse(context->Direct(context->echo->Port()), options));
        // socat forks a process per connection: at 256 it stalls for the
        // whole timeout, so it sits that row out.
        if (socatHere)
          MergeInto(&socat, RunRequestResponse(context->Direct(context->socatEcho->Port()), options));
        if (context->haproxyEcho)
          MergeInto(&haproxy, RunRequestResponse(context->Direct(context->haproxyEcho->Port()), options));
        if (emulated) {
          std::string ignored;
          // The piece counter runs on from case to case, so only its difference belongs to this
          // round. The meter is created after this query and read before the closing one, which
          // keeps the cost of answering both out of the CPU figures.
          const std::uint64_t before = context->RoutePieces("echo", &ignored);
          const CpuMeter cpu(context->emulator->Process().Pid());
          MergeInto(&emulator, RunRequestResponse(*emulated, options));
          // Shares are averaged over the rounds, so 0.3, 0.6 and 0.6 give 0.5. CPU seconds and
          // pieces are summed instead, because they are divided by each other or by the request
          // count later.
          emulatorCpu += cpu.Share() / rounds;
          emulatorWait += cpu.WaitShare() / rounds;
          emulatorCpuSeconds += cpu.Seconds();
          emulatorPieces += context->RoutePieces("echo", &ignored) - before;
        }
      }
      const std::string which = Format("%s, %d conn", SizeText(size).c_str(), connections);
      for (const double q : {0.5, 0.99}) {
        const double limitUs = q == 0.5 ? 25 : 100;
        const std::string figure = Format("RTT %s added, %s", q == 0.5 ? "p50" : "p99", which.c_str());
        const std::string goal =
            Format("<= %.0f us%s", limitUs, context->haproxyEcho ? ", <= haproxy's" : (context->socatEcho ? ", <= socat's" : ""));
        // Every figure here is a difference from the direct arm, so without it there is nothing to
        // subtract from, whatever the other arms achieved.
        if (!direct.failure.empty()) {
          table.NotMeasured(figure, goal, "direct arm: " + direct.failure);
          continue;
        }
        if (!emulated || !emulator.failure.empty()) {
          table.NotMeasured(figure, goal, emulated ? emulator.failure : emulatorError);
          continue;
        }
        const double base = static_cast<double>(direct.rttNs.Percentile(q));
        // This is the difference of two percentiles, not a percentile of per-request differences:
        // requests of separate runs cannot be paired.
        const double added = static_cast<double>(emulator.rttNs.Percentile(q)) - base;
        std::string measured = Format("%+.1f us (direct %s", added / 1e3, Micros(base).c_str());
        // How far the emulator misses the goal, in microseconds; zero or less passes. With 30 us
        // added against a limit of 25 this starts at 5.
        double shortfallUs = added / 1e3 - limitUs;
        // The relay the goal names: haproxy (same thread count) where it
        // ran, else socat.
        if (context->haproxyEcho && haproxy.failure.empty()) {
          const double haproxyAdded = static_cast<double>(haproxy.rttNs.Percentile(q)) - base;
          measured += Format(", haproxy %+.1f us", haproxyAdded / 1e3);
          // Taking the maximum makes both conditions count. If the emulator adds 30 us and haproxy
          // 20, the 5 us over the fixed limit grows to 10. Adding less than haproxy never excuses
          // missing the fixed limit.
          shortfallUs = std::max(shortfallUs, (added - haproxyAdded) / 1e3);
        } else if (context->haproxyEcho) {
          measured += ", haproxy failed: " + haproxy.failure;
        }
        if (socatHere && socat.failure.empty()) {
          const double socatAdded = static_cast<double>(socat.rttNs.Percentile(q)) - base;
          measured += Format(", socat %+.1f us", socatAdded / 1e3);
          // socat decides only where no haproxy arm is set up. If haproxy is there but its run
          // failed, socat's figure is still printed and the fixed limit alone decides.
          if (!context->haproxyEcho) shortfallUs = std::max(shortfallUs, (added - socatAdded) / 1e3);
        } else if (socatHere) {
          measured += ", socat failed: " + socat.failure;
        }
        measured += Format("; n=%llu", static_cast<unsigned long long>(emulator.rttNs.Count()));
        // CPU use belongs to the whole case and not to a percentile, so it is printed once, on the
        // p50 row.
        if (q == 0.5)
          measured += Format("; emulator CPU %.0f %% of a core (%.1f us per piece), waited for a CPU %.0f %% of the "
                             "time, %d thread(s)",
                             emulatorCpu * 100,
                             emulatorPieces == 0 ? 0.0 : emulatorCpuSeconds * 1e6 / static_cast<double>(emulatorPieces),
                             emulatorWait * 100, ThreadCount(context->emulator->Process().Pid()));
        measured += ")";
        table.Check(figure, measured, shortfallUs <= 0, goal, Format("%.1f us", shortfallUs));
      }
      if (emulated && emulator.failure.empty() && direct.failure.empty()) {
        // Requests per second of each arm over the same time, the emulator's
        // CPU per request beside them.
        const double seconds = context->size.rrSeconds;
        // rrSeconds is the right divisor because the pooled count covers all rounds, and their
        // turns add up to that time.
        const auto rate = [seconds](const RrResult& r) { return static_cast<double>(r.rttNs.Count()) / seconds; };
        const double mine = rate(emulator);
        std::string measured = Format("%.0f/s (direct %.0f/s", mine, rate(direct));
        double best = 0;
        // best stays 0 unless haproxy ran without failure, which turns the row below into a plain
        // printout instead of a check against nothing.
        if (context->haproxyEcho && haproxy.failure.empty()) {
          measured += Format(", haproxy %.0f/s", rate(haproxy));
          best = rate(haproxy);
        }
        if (socatHere && socat.failure.empty()) measured += Format(", socat %.0f/s", rate(socat));
        measured += Format("; emulator %.1f us CPU per request)",
                           emulator.rttNs.Count() == 0 ? 0.0
                                                       : emulatorCpuSeconds * 1e6 / static_cast<double>(emulator.rttNs.Count()));
        const std::string figure = Format("requests/s, %s", which.c_str());
        // Only the cases with 64 and 256 connections are held to haproxy's rate. There 90,000/s
        // against 100,000/s gives 0.90 and misses the goal of 1.0.
        if (best > 0 && connections >= 64) {
          table.AtLeast(figure, measured, mine / best, 1.0, ">= haproxy's", "");
        } else {
          table.Info(figure, measured, "printed");
        }
      }
      // Moving empties the local result, so this has to stay after its last use. Only the 64-byte
      // results are kept, as the fixed-delay cases use that size.
      if (size == 64) context->direct[{size, connections}] = std::move(direct);
    }
  }
  // Tracing slows the emulator down, so it waits until all timed cases are over. The empty profile
  // chosen at the top is still in use at this point.
  if (emulated) CountSyscalls(context, *emulated);
  if (!context->socatEcho) table.Note("socat arm skipped: " + context->socatError);
  if (!context->haproxyEcho) table.Note("haproxy arm skipped: " + context->haproxyError);
}

namespace {

// Counts the system calls of the process `pid` (all its threads) while
// `options` run against `target`: strace attaches, the case runs, strace
// detaches and prints its summary. `between` runs before and after the case
// (the emulator's statistics). False with `why` when nothing was counted.
template <class Between>
bool TraceCase(BenchContext* context, pid_t pid, const Target& target, const RrOptions& options, const char* name,
               Between between, SyscallSummary* summary, RrResult* result, std::string* why) {
  const std::string strace = FindStrace();
  if (strace.empty()) {
    *why = "no strace";
    return false;
  }
  const std::string out = context->tempDir + "/strace-" + name + ".txt";
  const std::string log = context->tempDir + "/strace-" + name + ".log";
  ChildProcess tracer;
  std::vector<std::string> argv = StraceSummaryArgs(strace, out);
  argv.insert(argv.end(), {"-p", std::to_string(pid)});
  // Once strace has started, every path below runs through the SIGINT and the Wait before it
  // returns, so no tracer stays attached to the measured process.
  if (!tracer.Start(argv, log, why)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // attached by then
  // The first reading is taken after the attach wait, so the pieces between the two readings are
  // forwarded under the trace. If it fails, the case still runs but the second reading is skipped.
  const bool before = between();
  *result = RunRequestResponse(target, options);
  const bool after = before && between();
  // strace prints its summary when it detaches, on SIGINT.
  ::kill(tracer.Pid(), SIGINT);
  // The summary file is complete only once strace has exited, so this wait must come before the
  // file is read.
  tracer.Wait();
  if (!after || !result->failure.empty()) {
    // A failed between() sets no reason here: CountSyscalls hands the same string to its stats
    // lambda and to this function, so the reason is already in it. A failure of the case itself
    // replaces it.
    if (!result->failure.empty()) *why = result->failure;
    return false;
  }
  if (!ParseStraceSummary(ReadTextFile(out, 100000), summary)) {
    *why = "strace counted nothing: " + ReadTextFile(log, 200);
    return false;
  }
  return true;
}

// Where the emulator's time per piece goes: its system calls per forwarded
// piece, counted by strace on one request/response case, beside haproxy's
// (same thread count) on the same case in the same run. Under strace the
// timings mean nothing, so the case is not one of the timed ones.
void CountSyscalls(BenchContext* context, const Target& target) {
  const std::string figure = "system calls per forwarded piece, 64 B, 16 conn";
  RrOptions options;
  options.connections = 16;
  options.seconds = 0.5;
  std::string error;
  EmulatorStats before, after;
  bool second = false;
  // The first call fills before, later calls fill after. TraceCase takes the lambda by value, but
  // the flag and both structs are captured by reference, so the results arrive in this function.
  // It serves a single trace only.
  const auto stats = [&] {
    std::string reply;
    EmulatorStats& into = second ? after : before;
    second = true;
    return context->emulator->Send("stats", &reply, &error) && ParseEmulatorStats(reply, &into, &error);
  };
  SyscallSummary summary;
  RrResult result;
  if (!TraceCase(context, context->emulator->Process().Pid(), target, options, "emulator", stats, &summary, &result,
                 &error)) {
    context->table.Info(figure, "-", "skipped: " + error);
    return;
  }
  // Pieces of both directions between the two readings. If up and down each go from 100 to 1100,
  // that is 2000 pieces, and 4000 calls make 2.00 a piece. A route absent from the reply reads as
  // zeros through operator[]. The statistics exchanges happen under the trace too, so their few
  // calls are part of the total.
  const std::uint64_t pieces = after.up["echo"].packets + after.down["echo"].packets - before.up["echo"].packets -
                               before.down["echo"].packets;
  if (pieces == 0) {
    context->table.Info(figure, "-", "skipped: the emulator counted no piece");
    return;
  }
  const double per = static_cast<double>(pieces);
  const double calls = static_cast<double>(summary.total) / per;
  const double requests = static_cast<double>(result.rttNs.Count());
  std::string measured = Format("%.2f (%s; %llu pieces under strace in %llu requests, %.2f a request", calls,
                                summary.Top(4, per).c_str(), static_cast<unsigned long long>(pieces),
                                static_cast<unsigned long long>(result.rttNs.Count()),
                                requests > 0 ? static_cast<double>(summary.total) / requests : 0.0);
  // haproxy counts no pieces: its figure per piece takes a 64-byte request
  // and its answer as two pieces (the emulator may count a few more, a
  // request read in two), and the calls per request stand beside it.
  if (context->haproxyEcho) {
    SyscallSummary theirs;
    RrResult theirResult;
    std::string why;
    // haproxy has no statistics to read around the case, so its between() simply reports success.
    const bool traced =
        TraceCase(context, context->haproxyEcho->Process().Pid(), context->Direct(context->haproxyEcho->Port()),
                  options, "haproxy", [] { return true; }, &theirs, &theirResult, &why);
    // A trace can succeed without one answered request. TraceCase then leaves no reason, and the
    // division below would be by zero.
    if (traced && theirResult.rttNs.Count() == 0) why = "no request answered";
    if (traced && theirResult.rttNs.Count() > 0) {
      const double theirRequests = static_cast<double>(theirResult.rttNs.Count());
      // With 1000 requests and 4000 calls, haproxy shows 2.00 a piece and 4.00 a request.
      const double theirPieces = 2.0 * theirRequests;
      measured += Format("; haproxy %.2f: %s, 2 pieces a request, %.2f a request",
                         static_cast<double>(theirs.total) / theirPieces, theirs.Top(4, theirPieces).c_str(),
                         static_cast<double>(theirs.total) / theirRequests);
    } else {
      measured += "; haproxy not counted: " + why;
    }
  }
  measured += ")";
  // Only the emulator's own count is judged, haproxy's is there for comparison. At 2.35 calls a
  // piece the row reports a miss by 0.25.
  context->table.Check(figure, measured, calls <= 2.1, "<= 2.1", Format("%.2f", calls - 2.1));
}

}  // namespace

// Takes the arms one after another, with 1 and then 8 connections, and reads the rate where the
// bytes arrive. The direct arm goes first because a case without it is dropped before the relays
// spend any time.
void MeasureBulk(BenchContext* context) {
  ResultTable& table = context->table;
  table.Section(Format("Bulk transfer into the sink, %.1f s per arm, rate at the sink after 0.2 s",
                       context->size.bulkSeconds));
  std::string error;
  std::optional<Target> emulated = context->EmulatorRoute("sink", &error);
  if (emulated && !context->Use("empty", &error)) emulated.reset();
  for (const int connections : {1, 8}) {
    BulkOptions options;
    options.seconds = context->size.bulkSeconds;
    options.connections = connections;
    // Each run takes a fresh phase number from the context. The failure string is overwritten on
    // every call, with an empty one on success, so it has to be looked at before the next arm
    // runs.
    const auto rate = [&](const Target& target, std::string* failure) {
      const BulkResult bulk = RunBulk(target, &context->sinkMeter, context->nextPhase++, options);
      *failure = bulk.failure;
      return SteadyRate(bulk, 0.2).meanBitsPerSecond;
    };
    const std::string figure = Format("bulk throughput, %d conn, empty profile / direct", connections);
    std::string failure;
    const double direct = rate(context->Direct(context->sink->Port()), &failure);
    // A rate of zero is refused even without a failure, because it is the divisor of the ratio
    // below.
    if (!failure.empty() || direct <= 0) {
      table.NotMeasured(figure, ">= 0.5", "direct arm: " + failure);
      continue;
    }
    std::string others;
    double haproxy = 0;
    if (context->haproxySink) {
      haproxy = rate(context->Direct(context->haproxySink->Port()), &failure);
      others += failure.empty() ? Format(", haproxy %.2f Gbit/s", haproxy / 1e9) : ", haproxy failed: " + failure;
      // A failed run may still have yielded a rate. Zeroing it sends the 8-connection row back to
      // the comparison with direct loopback.
      if (!failure.empty()) haproxy = 0;
    }
    if (context->socatSink) {
      const double socat = rate(context->Direct(context->socatSink->Port()), &failure);
      // socat's rate is only printed; no goal in this function depends on it.
      others += failure.empty() ? Format(", socat %.2f Gbit/s", socat / 1e9) : ", socat failed: " + failure;
    }
    if (!emulated) {
      table.NotMeasured(figure, ">= 0.5", error);
      continue;
    }
    // Created right before the emulator's run and read right after it, so work done during the
    // other arms does not enter its CPU share.
    const CpuMeter cpu(context->emulator->Process().Pid());
    const double emulator = rate(*emulated, &failure);
    const double emulatorCpu = cpu.Share();
    if (!failure.empty()) {
      table.NotMeasured(figure, ">= 0.5", "emulator arm: " + failure);
      continue;
    }
    const double ratio = emulator / direct;
    const std::string measured = Format("%.2f (emulator %.2f Gbit/s at %.0f %% CPU, direct %.2f Gbit/s%s)", ratio,
                                        emulator / 1e9, emulatorCpu * 100, direct / 1e9, others.c_str());
    // The printed text still opens with the ratio to direct, while the checked value is the ratio
    // to haproxy. With the emulator at 20 Gbit/s, haproxy at 16 and direct at 50, the text says
    // 0.40 and the check passes with 1.25.
    if (connections == 8 && haproxy > 0) {
      table.AtLeast(figure, measured, emulator / haproxy, 1.0, ">= haproxy's (value: emulator / haproxy)", "");
    } else {
      table.AtLeast(figure, measured, ratio, 0.5, ">= 0.5", "");
    }
  }
}

// Each case runs the delayed route once and judges it three ways: against the configured delay,
// against direct loopback at the same pace, and against the lateness the emulator itself reports.
// Early deliveries are gathered across the cases for one closing row.
void MeasureFixedDelay(BenchContext* context) {
  ResultTable& table = context->table;
  table.Section(Format("Fixed delay %d us each way ('delay %dus'), echo route, 64 B request/response, %.1f s per "
                       "case; one-way = receive stamp - send stamp of the other side",
                       kDelayUs, kDelayUs, context->size.delaySeconds));
  std::string error;
  std::optional<Target> emulated = context->EmulatorRoute("echo", &error);
  if (emulated && !context->Use("delay", &error)) emulated.reset();
  std::uint64_t earlyTotal = 0, deliveries = 0;
  // Starting at 0 means the minimum moves only for negative values, that is, for deliveries ahead
  // of their time.
  std::int64_t earliest = 0;
  bool measuredAny = false;
  for (const int connections : {1, 16, 64}) {
    const std::string which = Format("%d conn", connections);
    const std::string p50Figure = "one-way - configured, p50, " + which;
    const std::string p99Figure = "one-way - configured, p99, " + which;
    const std::string lateFigure = "scheduling error, reported vs measured, " + which;
    const std::string lateGoal = "p50s within 50 us";
    if (!emulated) {
      table.NotMeasured(p50Figure, "<= 50 us", error);
      table.NotMeasured(p99Figure, "<= 1000 us", error);
      table.NotMeasured(lateFigure, lateGoal, error);
      continue;
    }
    RrOptions options;
    options.connections = connections;
    options.seconds = context->size.delaySeconds;
    options.warmup = 3;
    // Converted from microseconds to nanoseconds. With this set, upNs and downNs hold the time
    // beyond the delay, so the rows below compare them with their limits without subtracting it
    // again.
    options.expectedOneWayNs = kDelayUs * 1000LL;
    std::string statsError;
    // Without the reset the reported lateness would mix in earlier cases. A failure here does not
    // stop the case, since only the scheduling row at the end needs the emulator's figures.
    const bool reset = context->emulator->Apply("stats reset", &statsError);
    const CpuMeter cpu(context->emulator->Process().Pid());
    const RrResult result = RunRequestResponse(*emulated, options);
    const double cpuShare = cpu.Share();
    const double waitShare = cpu.WaitShare();
    if (!result.failure.empty()) {
      table.NotMeasured(p50Figure, "<= 50 us", result.failure);
      continue;
    }
    const auto excess = [&](const nwmetrics::Histogram& h, double q) { return static_cast<double>(h.Percentile(q)); };
    const unsigned long long n = result.upNs.Count();
    context->delayExcessUp[connections] = excess(result.upNs, 0.5);
    measuredAny = true;
    earlyTotal += result.early;
    // Every exchange is two deliveries, one up and one down, so 500 exchanges count as 1000.
    deliveries += 2 * n;
    earliest = std::min(earliest, result.earliestNs);
    // A delivery before its configured delay is a fault of its own, whatever the percentiles say.
    const std::string early = result.early == 0
                                  ? std::string("none early")
                                  : Format("%llu EARLY by up to %.1f us", static_cast<unsigned long long>(result.early),
                                           static_cast<double>(-result.earliestNs) / 1e3);
    // The worse direction decides, so a good one cannot hide it: 30 us up and 60 us down is judged
    // as 60 and misses the p50 limit of 50.
    for (const double q : {0.5, 0.99}) {
      const double up = excess(result.upNs, q);
      const double down = excess(result.downNs, q);
      const double limitUs = q == 0.5 ? 50 : 1000;
      table.AtMost(q == 0.5 ? p50Figure : p99Figure,
                   Format("up %s, down %s (n=%llu each way, %s%s)", Micros(up).c_str(), Micros(down).c_str(), n,
                          early.c_str(),
                          q == 0.5 ? Format("; emulator CPU %.0f %%, waited for a CPU %.0f %% of the time",
                                            cpuShare * 100, waitShare * 100).c_str()
                                   : ""),
                   std::max(up, down) / 1e3, limitUs, Format("<= %.0f us", limitUs), " us");
    }
    // The lateness a client sees: the one-way delay beyond the configured
    // one and beyond the hop direct loopback pays at the same pace (its
    // receivers sleep between requests as long, so they wake as slowly).
    {
      const std::string figure = "one-way - configured - direct paced, p50, " + which;
      RrOptions paced = options;
      // Direct loopback adds no delay, so nothing may be subtracted from its one-way times.
      paced.expectedOneWayNs = 0;
      // A round trip through the emulator holds the delay twice, so the direct client pauses that
      // long between requests. A delay of 1000 us would give a pause of 2,000,000 ns.
      paced.pauseNs = 2 * kDelayUs * 1000LL;
      const RrResult floor = RunRequestResponse(context->Direct(context->echo->Port()), paced);
      if (!floor.failure.empty()) {
        table.NotMeasured(figure, "<= 25 us", "direct arm: " + floor.failure);
      } else {
        // These are copies, because merging changes a histogram and the separate up and down
        // figures are still needed for the text below.
        nwmetrics::Histogram viaEmulator = result.upNs, viaDirect = floor.upNs;
        viaEmulator.Merge(result.downNs);
        viaDirect.Merge(floor.downNs);
        std::string unpaced;
        // The full-speed figure is only extra information: if no round-trip case stored one for
        // this connection count, the text leaves it out and the check is unaffected.
        if (const auto full = context->direct.find({64, connections}); full != context->direct.end()) {
          nwmetrics::Histogram both = full->second.upNs;
          both.Merge(full->second.downNs);
          unpaced = Format(", unpaced %s", Micros(static_cast<double>(both.Percentile(0.5))).c_str());
        }
        // Both medians are in nanoseconds: 40,000 through the emulator and 18,000 direct leave
        // 22,000, which passes the 25 us limit as 22.0.
        const double late = static_cast<double>(viaEmulator.Percentile(0.5)) - static_cast<double>(viaDirect.Percentile(0.5));
        const auto p50 = [](const nwmetrics::Histogram& h) { return static_cast<double>(h.Percentile(0.5)); };
        // Up, the paced direct arm's server sleeps between requests as the
        // delayed one's does; down, its client waits for a reply that comes
        // at once, not one that takes the delay, so it wakes sooner.
        table.AtMost(figure,
                     Format("%+.1f us both ways, up %+.1f, down %+.1f (emulator beyond the delay %s, direct one-way %s "
                            "paced%s)",
                            late / 1e3, (p50(result.upNs) - p50(floor.upNs)) / 1e3,
                            (p50(result.downNs) - p50(floor.downNs)) / 1e3, Micros(p50(viaEmulator)).c_str(),
                            Micros(p50(viaDirect)).c_str(), unpaced.c_str()),
                     late / 1e3, 25, "<= 25 us", " us");
      }
    }
    // What the client sees beyond the configured delay and the loopback hop
    // direct loopback also pays, set beside the emulator's own account.
    std::string reply;
    EmulatorStats stats;
    // The order matters: after a failed reset nothing more is sent, and statsError still holds the
    // reset's own reason for the row.
    if (!reset || !context->emulator->Send("stats", &reply, &statsError) ||
        !ParseEmulatorStats(reply, &stats, &statsError)) {
      table.NotMeasured(lateFigure, lateGoal, statsError);
      continue;
    }
    nwmetrics::Histogram both = result.upNs;
    both.Merge(result.downNs);
    nwmetrics::Histogram directBoth;
    const auto direct = context->direct.find({64, connections});
    if (direct != context->direct.end()) {
      directBoth = direct->second.upNs;
      directBoth.Merge(direct->second.downNs);
    }
    // The hop comes from the unpaced direct run, so it rests on samples only if MeasureRoundTrips
    // has stored that case.
    const double hop = static_cast<double>(directBoth.Percentile(0.5));
    const double clientP50 = (excess(both, 0.5) - hop) / 1e3;
    // The same median hop is taken off the p99 as well, so the tail of the loopback hop itself
    // stays in this figure.
    const double clientP99 = (excess(both, 0.99) - hop) / 1e3;
    // Only the medians are compared. A client p50 of 48 us with a hop of 18 leaves 30; against a
    // reported 12 that is 18 apart, within the 50 allowed. The spin share divides by seconds * 1e4
    // because that is one percent of the case in microseconds: 50,000 us over 2 s is 2.5 %.
    table.Check(lateFigure,
                Format("emulator p50 %.1f / p99 %.1f / max %.1f us (n=%llu); client p50 %.1f / p99 %.1f us; "
                       "spun for a due time %llu times, %.2f %% of a CPU",
                       stats.lateP50, stats.lateP99, stats.lateMax, static_cast<unsigned long long>(stats.lateCount),
                       clientP50, clientP99, static_cast<unsigned long long>(stats.spins),
                       static_cast<double>(stats.spinUs) / (options.seconds * 1e4)),
                std::fabs(stats.lateP50 - clientP50) <= 50, lateGoal,
                Format("%.1f us", std::fabs(stats.lateP50 - clientP50) - 50));
  }
  // With no case measured, zero early deliveries out of zero would pass as a success, so the row
  // is left out.
  if (measuredAny)
    table.Check("deliveries before the configured delay, all cases",
                Format("%llu of %llu, by up to %.1f us", static_cast<unsigned long long>(earlyTotal),
                       static_cast<unsigned long long>(deliveries), static_cast<double>(-earliest) / 1e3),
                earlyTotal == 0, "0", Format("%llu", static_cast<unsigned long long>(earlyTotal)));
  table.Note("client-measured scheduling error = one-way delay - configured - direct loopback's one-way p50 (the "
             "hop every arm pays), over both directions");
}

}  // namespace nwbench
