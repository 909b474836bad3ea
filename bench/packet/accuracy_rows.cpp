// The accuracy rows: how closely the packet path keeps its configured delay
// (never early), its rate counted on the wire, and its loss share.
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "arms.h"
#include "bench_stats.h"

namespace nwbench {

namespace {

constexpr double kDelayUs = 2000;

void Delay(PacketBench* bench) {
  ResultTable& table = bench->table;
  const std::vector<std::string> probe{"rr", "--count", "500", "--size", "64"};
  const ProbeResult zero = bench->Packet("", probe);
  const ProbeResult delayed = bench->Packet(Format("  delay %.0fms", kDelayUs / 1e3), probe);
  EmulatorStats stats;
  const bool reported = bench->LastPacketStats(&stats);
  if (!zero.Ok() || !delayed.Ok()) {
    const std::string why = zero.Ok() ? delayed.error : zero.error;
    table.NotMeasured("delay error, p50", "<= 25 us", why);
    table.NotMeasured("earliest packet against its delay", ">= 0 (never early)", why);
    return;
  }
  // The same path with no delay is the base: what is left is the shaper's
  // own lateness.
  const double up = delayed.Number("up_p50_us") - kDelayUs - zero.Number("up_p50_us");
  const double down = delayed.Number("down_p50_us") - kDelayUs - zero.Number("down_p50_us");
  table.AtMost(Format("delay %.0f ms: one-way error p50 over the undelayed path", kDelayUs / 1e3),
               Format("up %+.1f us, down %+.1f us (raw one-way p50 up %.1f, down %.1f us)", up, down,
                      delayed.Number("up_p50_us"), delayed.Number("down_p50_us")),
               std::max(up, down), 25, "<= 25 us", " us");
  if (reported)
    table.Info("  the emulator's own scheduling lateness in that run",
               Format("p50 %.0f us, p99 %.0f us, max %.0f us (n=%llu)", stats.lateP50, stats.lateP99, stats.lateMax,
                      static_cast<unsigned long long>(stats.lateCount)),
               "printed (its self-reported error)");
  const double early = std::min(delayed.Number("up_min_us"), delayed.Number("down_min_us")) - kDelayUs;
  table.AtLeast(Format("delay %.0f ms: earliest one-way minus the delay", kDelayUs / 1e3),
                Format("%+.1f us (n=%.0f each way)", early, delayed.Number("n")), early, 0, ">= 0 (never early)",
                " us");
}

UdpReceipt FloodThrough(PacketBench* bench, const std::string& clauses, double rate, std::uint32_t count,
                        std::size_t size, ProbeResult* result) {
  const std::uint32_t phase = bench->nextPhase++;
  bench->sink->Begin(phase, count, false);
  *result = bench->Packet(clauses, {"flood", "--udp-port", std::to_string(bench->sink->Port()), "--rate",
                                    Format("%.0f", rate), "--count", std::to_string(count), "--size",
                                    std::to_string(size), "--phase", std::to_string(phase)});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return bench->sink->End();
}

// One flood through the cap: the rate on the wire, or false with `error`.
bool RateRound(PacketBench* bench, int overhead, double* bps, std::string* detail, std::string* error) {
  constexpr double kRate = 40e6;
  constexpr std::size_t kPayload = 1200;
  constexpr std::uint32_t kCount = 8000;
  // What the link carries of a datagram: its IP packet (20 B IPv4 + 8 B UDP
  // headers around the payload) and the overhead the clause names.
  const double wireBytes = static_cast<double>(kPayload) + 28 + overhead;
  // The link must never run dry while the flood lasts, or the figure is the
  // sender's pauses rather than the rate clock: on a loaded machine the
  // probe stalls for many milliseconds, longer than the default queue
  // (13 ms here) lasts. Twice the rate into a queue of 200 ms keeps the link
  // busy through such a stall; the surplus is dropped at the tail.
  ProbeResult result;
  const UdpReceipt receipt = FloodThrough(bench, Format("  up rate 40mbit queue 1MB overhead %dB", overhead),
                                          kRate / (wireBytes * 8) * 2, kCount, kPayload, &result);
  if (!result.Ok()) {
    *error = result.error;
    return false;
  }
  // The link's count is what the emulator wrote on (less the probe's
  // warm-up datagrams), not what reached the sink: the sink is behind the
  // outer network and the host relay, whose drops on a loaded machine took
  // link time and would pass for a slow rate clock. The span is the sink's,
  // first to last arrival, which follows the link's exits.
  EmulatorStats stats;
  if (!bench->LastPacketStats(&stats)) {
    *error = "no statistics from the emulator";
    return false;
  }
  // Counted in bytes, whole packets of the flood's size: the few small
  // packets the command's kernel sends by itself when its device comes up
  // (IPv6 neighbour discovery) are not the flood's.
  constexpr std::uint64_t kWarmup = 5;
  const DirectionStats& up = stats.up["packet"];
  const std::uint64_t packets = up.bytes / (kPayload + 28);
  const std::uint64_t written = packets > kWarmup ? packets - kWarmup : 0;
  const double seconds = static_cast<double>(receipt.lastArrival - receipt.firstArrival) / 1e9;
  if (written < 2 || seconds <= 0) {
    *error = "too few packets arrived";
    return false;
  }
  *bps = static_cast<double>(written - 1) * wireBytes * 8 / seconds;
  const std::uint64_t afterLink = written > receipt.received ? written - receipt.received : 0;
  *detail = Format("%llu written in %.2f s, %llu lost after the link", static_cast<unsigned long long>(written),
                   seconds, static_cast<unsigned long long>(afterLink));
  return true;
}

// With and without an overhead clause: a shortfall in both is the rate
// clock's, one only with the clause is the overhead's count. The median of
// three floods, each printed.
void Rate(PacketBench* bench, int overhead) {
  constexpr double kRate = 40e6;
  const std::string figure =
      Format("rate 40 Mbit/s up, overhead %d B, 1228 B IP packets, on the wire, median of 3", overhead);
  const std::string goal = "within +-1 % on the wire";
  std::vector<double> rounds;
  std::string details;
  for (int i = 0; i < 3; ++i) {
    double bps = 0;
    std::string detail, error;
    if (!RateRound(bench, overhead, &bps, &detail, &error)) {
      bench->table.NotMeasured(figure, goal, error);
      return;
    }
    rounds.push_back(bps);
    details += Format("%s%+.2f %% (%s)", details.empty() ? "" : "; ", (bps / kRate - 1) * 100, detail.c_str());
  }
  const double bps = Median(rounds);
  const double off = bps / kRate - 1;
  bench->table.Check(figure, Format("%.3f Mbit/s (%+.2f %%)", bps / 1e6, off * 100), std::fabs(off) <= 0.01, goal,
                     Format("%.2f %%", (std::fabs(off) - 0.01) * 100));
  bench->table.Info("  its rounds", details, "printed");
}

void Loss(PacketBench* bench) {
  ProbeResult result;
  // A gentle pace, so that what the path drops for want of capacity on a
  // loaded machine does not pass for the profile's loss.
  constexpr std::uint32_t kCount = 12000;
  const UdpReceipt receipt = FloodThrough(bench, "  up loss 1%", 5000, kCount, 64, &result);
  const std::string goal = "1 % inside the 95 % Wilson interval";
  if (!result.Ok()) {
    bench->table.NotMeasured("loss 1 %", goal, result.error);
    return;
  }
  const std::uint64_t lost = kCount - receipt.received;
  const Interval wilson = WilsonInterval(lost, kCount);
  bench->table.Check("loss 1 % up, UDP at 5000/s",
                     Format("%.3f %% [%.3f, %.3f] (%llu of %u)", 100.0 * static_cast<double>(lost) / kCount,
                            wilson.low * 100, wilson.high * 100, static_cast<unsigned long long>(lost), kCount),
                     wilson.Contains(0.01), goal, "1 % outside");
}

}  // namespace

void MeasureAccuracy(PacketBench* bench) {
  bench->table.Section("accuracy: the packet path against its configuration");
  Delay(bench);
  Rate(bench, 0);
  Rate(bench, 38);
  Loss(bench);
}

}  // namespace nwbench
