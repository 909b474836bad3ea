// The cost rows: what the packet path adds to a round trip (beside direct
// loopback and the proxy mode), how many packets a second it forwards before
// it drops one, bulk per connection beside the reference, and how long the
// command waits for its namespace.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "arms.h"

namespace nwbench {

namespace {

// The median over rounds of a round trip's p50 (and p99), each arm once a
// round, so that a loaded machine's swings fall on every arm alike.
struct RoundTrips {
  std::vector<double> p50, p99;
  std::string error;
  // One failed round spoils the arm for good: later rounds may still add figures, but the error is
  // never cleared and Ok() stays false.
  void Add(const ProbeResult& result) {
    if (!result.Ok()) {
      error = result.error;
      return;
    }
    p50.push_back(result.Number("rtt_p50_us"));
    p99.push_back(result.Number("rtt_p99_us"));
  }
  bool Ok() const { return error.empty() && !p50.empty(); }
};

// Three rounds of each arm, then medians. The direct median is the base that the others are set
// against, so only the difference is judged: 20 us direct and 60 us in packet mode make +40 us,
// within the goal of 50.
void RoundTripCost(PacketBench* bench) {
  ResultTable& table = bench->table;
  const std::vector<std::string> probe{"rr", "--count", "2000", "--size", "64"};
  Emulator emulator;
  RoundTrips direct, proxy, packet;
  const std::string script = bench->tempDir + "/proxy.wan";
  std::ofstream(script) << "route probe tcp upstream 127.0.0.1:" << bench->server->Port() << "\n";
  if (!emulator.Start(bench->emulatorProgram, script, {}, bench->NextLog("proxy-emulator"), &proxy.error))
    emulator.Process().Stop();
  for (int round = 0; round < 3; ++round) {
    direct.Add(bench->Direct(probe));
    // When the emulator is not running the proxy arm is skipped and the other two go on; its row
    // is then printed as not measured.
    if (emulator.Process().Running()) proxy.Add(bench->Direct(probe, emulator.RoutePort("probe")));
    packet.Add(bench->Packet("", probe));
  }
  emulator.Process().Stop();
  const std::string figure = "round trip added by packet mode, 64 B, 1 flow, p50";
  const std::string goal = "<= 50 us p50 added";
  // Without the direct figure there is no base to subtract, so the other arms get no rows either.
  if (!direct.Ok()) {
    table.NotMeasured(figure, goal, "direct loopback: " + direct.error);
    return;
  }
  const double base = Median(direct.p50);
  table.Info("round trip, direct loopback, 64 B (median of 3 runs)",
             Format("p50 %.1f us, p99 %.1f us", base, Median(direct.p99)), "baseline");
  if (proxy.Ok())
    table.Info("round trip, proxy mode, 64 B",
               Format("p50 %.1f us (%+.1f), p99 %.1f us", Median(proxy.p50), Median(proxy.p50) - base,
                      Median(proxy.p99)),
               "baseline");
  else
    table.Info("round trip, proxy mode, 64 B", "-", "not measured: " + proxy.error);
  if (!packet.Ok()) {
    table.NotMeasured(figure, goal, "packet mode: " + packet.error);
    return;
  }
  const double p50 = Median(packet.p50);
  table.AtMost(figure,
               Format("%+.1f us (p50 %.1f, p99 %.1f us; vs proxy %s)", p50 - base, p50, Median(packet.p99),
                      proxy.Ok() ? Format("%+.1f us", p50 - Median(proxy.p50)).c_str() : "-"),
               p50 - base, 50, goal, " us");
}

// Steps of rising rate, each a fresh flow, up to the first that loses at
// the receiver (`delivered`) and, behind the emulator, at the emulator
// itself by its own count (`forwarded`): the two tell the shaper's ceiling
// from that of the path around it.
void Flood(PacketBench* bench, bool packet, std::vector<FloodStep>* delivered, std::vector<FloodStep>* forwarded) {
  // Two ladders climb together and end separately; the loop stops once both have lost. In a direct
  // run the second counts as ended from the start, so `forwarded` stays empty.
  bool deliveredClean = true, forwardedClean = packet;
  for (const double rate : {25e3, 50e3, 100e3, 150e3, 200e3, 250e3, 300e3, 400e3, 500e3}) {
    if (!deliveredClean && !forwardedClean) return;
    FloodStep step;
    step.rate = rate;
    // Each step lasts 0.3 s whatever its rate: 7,500 datagrams at 25,000 a second, 150,000 at
    // 500,000.
    step.count = static_cast<std::uint32_t>(rate * 0.3);
    const std::uint32_t phase = bench->nextPhase++;
    // The sink is told the phase before the probe starts to send, and the probe gets the same
    // number through --phase.
    bench->sink->Begin(phase, step.count, false);
    const std::vector<std::string> probe{"flood",   "--udp-port", std::to_string(bench->sink->Port()),
                                         "--rate",  Format("%.0f", rate),
                                         "--count", std::to_string(step.count),
                                         "--size",  "64",
                                         "--phase", std::to_string(phase)};
    const ProbeResult result = packet ? bench->Packet("", probe) : bench->Direct(probe);
    // Datagrams can still be under way when the probe has exited; they get 100 ms to arrive before
    // End() reads the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    step.received = bench->sink->End().received;
    step.error = result.error;
    // Pushed before the flag is updated, so the first losing step is the last one in the list.
    if (deliveredClean) delivered->push_back(step);
    deliveredClean = deliveredClean && result.Ok() && step.received >= step.count;
    if (!forwardedClean) continue;
    EmulatorStats stats;
    // The error set here also ends this ladder below, since a step with an error never counts as
    // clean.
    if (!bench->LastPacketStats(&stats)) step.error = "no statistics from the emulator";
    // What the emulator wrote on, less the probe's warm-up datagrams; what
    // the command's kernel dropped before the emulator read it is missing
    // here too, as it should be.
    const DirectionStats& up = stats.up["packet"];
    constexpr std::uint64_t kWarmup = 5;
    // With 7,505 written on, 7,500 remain for the step; with 3 written on the result is 0, where a
    // plain unsigned subtraction would wrap.
    step.received = std::min<std::uint64_t>(up.packets > kWarmup ? up.packets - kWarmup : 0, step.count);
    // Drops are held against the step separately, because the warm-up allowance could hide them:
    // 7,505 written on and 2 dropped give 7,500 above but 7,498 here, and the lower figure is
    // kept. The inner min keeps the subtraction from wrapping.
    const std::uint64_t kept = step.count - std::min<std::uint64_t>(up.dropped, step.count);
    step.received = std::min(step.received, kept);
    forwarded->push_back(step);
    forwardedClean = result.Ok() && step.error.empty() && step.received >= step.count;
  }
}

// The direct flood comes first, to show what the probe and the sink manage without the emulator.
// One flood in packet mode then feeds both judged rows, so they describe the same runs counted at
// two places.
void PacketsPerSecond(PacketBench* bench) {
  ResultTable& table = bench->table;
  std::vector<FloodStep> directSteps, unused;
  Flood(bench, false, &directSteps, &unused);
  std::string direct;
  CleanRate(directSteps, &direct);
  table.Info("UDP 64 B datagrams a second, direct loopback (the probe's own ceiling)", direct, "baseline");
  const std::string goal = ">= 250k/s per emulator thread";
  if (!bench->packetError.empty()) {
    table.NotMeasured("packets a second forwarded before the first drop", goal, bench->packetError);
    return;
  }
  std::vector<FloodStep> delivered, forwarded;
  Flood(bench, true, &delivered, &forwarded);
  std::string text;
  const double shaper = CleanRate(forwarded, &text);
  table.AtLeast("packets a second the emulator forwards before it drops one, 1 thread", text, shaper, 250e3, goal,
                "/s");
  const double path = CleanRate(delivered, &text);
  table.AtLeast("  the same, counted where they arrive (through the host relay to loopback)", text, path, 250e3, goal,
                "/s");
}

// All four uploads run before a row is written, each packet run followed by the reference run with
// the same impairment.
void Bulk(PacketBench* bench) {
  ResultTable& table = bench->table;
  // The system's default congestion control, as an application gets it.
  const std::vector<std::string> probe{"upload", "--seconds", "3"};
  const ProbeResult packet = bench->Packet("  delay 10ms", probe);
  const ProbeResult reference = bench->Reference({"-d", "10"}, probe);
  const ProbeResult lossyPacket = bench->Packet("  delay 10ms\n  loss 5%", probe);
  const ProbeResult lossyReference = bench->Reference({"-d", "10", "-l", "5"}, probe);
  // Up to two rows from one pair of uploads. The absolute floor needs the packet figure alone, so
  // a missing reference costs only the second row; a missing packet figure leaves one row for
  // both. The second judges the ratio: 950 beside 1,000 Mbit/s is 0.95, printed as 95 %.
  const auto row = [&](const std::string& figure, const ProbeResult& p, const ProbeResult& r, double floor,
                       const std::string& floorText) {
    if (const std::string why = UploadUnmeasured(p); !why.empty()) {
      table.NotMeasured(figure, floorText + ", >= 90 % of the reference", "packet mode: " + why);
      return;
    }
    const double bps = p.Number("goodput_bps");
    table.AtLeast(figure + ", absolute", Format("%.0f Mbit/s (%.0f MB arrived)", bps / 1e6, p.Number("bytes") / 1e6),
                  bps, floor, floorText, " bit/s");
    if (const std::string why = UploadUnmeasured(r); !why.empty()) {
      table.NotMeasured(figure + ", beside the reference", ">= 90 % of the reference", "reference: " + why);
      return;
    }
    const double ref = r.Number("goodput_bps");
    table.AtLeast(figure + ", beside the reference", Format("%.0f %% (reference %.0f Mbit/s)", 100 * bps / ref, ref / 1e6),
                  bps / ref, 0.9, ">= 90 % of the reference", "");
  };
  row("bulk, 1 connection, 10 ms each way", packet, reference, 1e9, ">= 1 Gbit/s");
  row("bulk, 1 connection, 10 ms each way, 5 % loss", lossyPacket, lossyReference, 100e6,
      ">= 100 Mbit/s");
}

// Measures from the moment the parent spawned the child to the time the probe reports as its
// start, both in nanoseconds. The two must come from the same clock for the difference to mean
// anything.
void StartToReady(PacketBench* bench) {
  ResultTable& table = bench->table;
  std::vector<double> direct, packet;
  std::string error;
  for (int i = 0; i < 15 && error.empty(); ++i) {
    ProbeChild child;
    if (!child.Start({bench->probeProgram, "ready"}, bench->NextLog("ready-direct"), &error)) break;
    const ProbeResult result = child.Finish(5000);
    // A failed run still adds a value below, but the error ends the loop and suppresses the direct
    // row, so that value is never read.
    if (!result.Ok()) error = result.error;
    direct.push_back(static_cast<double>(static_cast<std::int64_t>(result.Number("started_ns")) - child.SpawnedAt()));
  }
  // Starting from the bench's own error skips the loop when the command form is already known not
  // to work, and the reason goes straight into the row.
  std::string packetError = bench->packetError;
  for (int i = 0; i < 15 && packetError.empty(); ++i) {
    ProbeChild child;
    // StartPacket is used instead of Packet because the child's spawn time is needed, and Packet
    // returns only the result.
    if (bench->StartPacket("", {"ready"}, "", &child, &packetError) == nullptr) break;
    const ProbeResult result = child.Finish(5000);
    if (!result.Ok()) {
      packetError = result.error;
      break;
    }
    packet.push_back(static_cast<double>(static_cast<std::int64_t>(result.Number("started_ns")) - child.SpawnedAt()));
  }
  if (error.empty())
    table.Info("start to the probe's first instruction, no emulator", Format("p50 %.2f ms", Median(direct) / 1e6),
               "baseline");
  if (!packetError.empty()) {
    table.NotMeasured("start to ready with the namespace", "<= 5 ms", packetError);
    return;
  }
  const double p50 = Median(packet);
  table.AtMost("start to ready with the namespace (the command runs), p50 of 15", Format("%.2f ms", p50 / 1e6),
               p50 / 1e6, 5, "<= 5 ms", " ms");
}

}  // namespace

// Needs the servers started, since the direct and packet arms read their ports. The reference may
// be missing: only the rows in Bulk that are set beside it are then not measured.
void MeasureCost(PacketBench* bench) {
  bench->table.Section("cost: packet mode beside direct loopback, the proxy mode and the reference");
  RoundTripCost(bench);
  PacketsPerSecond(bench);
  Bulk(bench);
  StartToReady(bench);
}

}  // namespace nwbench
