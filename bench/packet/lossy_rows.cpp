// The lossy uploads' rows: eight CUBIC uploads at once at 20 ms round trip
// with random loss both ways, behind the emulator and through the reference
// wire: their goodput, their TCP's retransmitted share, and beside them what
// each link lost each way and how each TCP recovered, so that a goodput miss
// can be told from a wire that was not the case.
#include <algorithm>
#include <cmath>
#include <thread>

#include "arms.h"
#include "bench_stats.h"
#include "fidelity.h"

namespace nwbench {

namespace {

// The segments the application's TCP sent, retransmissions included: Linux's
// OutSegs leaves them out (as the MIB defines it), so retransmissions over
// OutSegs alone would read 5.26 % for 5 % lost.
double SegmentsSent(const ProbeResult& result) {
  return result.Number("out_segs") + result.Number("retrans_segs");
}

std::string RetransText(const ProbeResult& result) {
  if (!result.Ok()) return "-";
  const double sent = SegmentsSent(result);
  return Format("%.0f of %.0f (%.2f %%)", result.Number("retrans_segs"), sent,
                sent > 0 ? 100 * result.Number("retrans_segs") / sent : 0.0);
}

std::string RecoveryText(const ProbeResult& result) {
  if (!result.Ok()) return "-";
  return Format("%.0f timeouts, %.0f loss probes, %.0f SACK recoveries, %.0f DSACKs", result.Number("timeouts"),
                result.Number("loss_probes"), result.Number("sack_recoveries"), result.Number("dsacks_received"));
}

Interval RetransInterval(const ProbeResult& result) {
  return WilsonInterval(static_cast<std::uint64_t>(result.Number("retrans_segs")),
                        static_cast<std::uint64_t>(SegmentsSent(result)));
}

// What a run's link lost one way (up: the upload's direction; down: its
// ACKs): counted by the emulator in the packet mode, at the two taps in the
// reference, so a reference whose wire drops frames of its own shows it.
struct WireLoss {
  bool known = false;
  std::uint64_t lost = 0, sent = 0;
  std::uint64_t forWantOfRoom = 0;  // of `lost`, where the count tells them apart
  std::string why;                  // when not known

  // Another round's count joined to this one's; unknown if either is.
  void Add(const WireLoss& round) {
    if (!round.known && known) why = round.why;
    known = known && round.known;
    lost += round.lost;
    sent += round.sent;
    forWantOfRoom += round.forWantOfRoom;
  }

  double Share() const { return sent > 0 ? static_cast<double>(lost) / static_cast<double>(sent) : 0.0; }
  std::string Text() const {
    if (!known) return "- (" + why + ")";
    return Format("%llu of %llu (%.2f %%)", static_cast<unsigned long long>(lost),
                  static_cast<unsigned long long>(sent), 100 * Share()) +
           (forWantOfRoom > 0 ? Format(", %llu for want of room", static_cast<unsigned long long>(forWantOfRoom))
                              : std::string());
  }
};

WireLoss PacketLoss(PacketBench* bench, const ProbeResult& packet, bool upward) {
  WireLoss loss;
  EmulatorStats stats;
  if (!packet.Ok() || !bench->LastPacketStats(&stats)) {
    loss.why = packet.Ok() ? "no statistics" : "not run";
    return loss;
  }
  for (const auto& entry : upward ? stats.up : stats.down) {
    const DirectionStats& up = entry.second;
    // `packets` are those it wrote on: the dropped ones came in as well.
    loss.lost += up.dropped;
    loss.forWantOfRoom += up.dropped > up.lost ? up.dropped - up.lost : 0;
    loss.sent += up.packets + up.dropped;
  }
  loss.known = true;
  return loss;
}

// A reference that lost clearly more or less than it was told to is not the
// case the row is about. At 3.3 standard errors a sound wire is refused about
// once in a thousand runs; a wire with drops of its own (a third more than
// 1 % of some 30,000 frames) is refused every time.
constexpr double kCaseZ = 3.29;

bool ReferenceIsTheCase(const WireLoss& wire, double lossPercent) {
  return !wire.known || WilsonInterval(wire.lost, wire.sent, kCaseZ).Contains(lossPercent / 100);
}

std::string NotTheCase(const WireLoss& wire, double lossPercent) {
  return Format("its wire lost %.2f %% upward, not the configured %g %% (%s)", 100 * wire.Share(), lossPercent,
                wire.Share() * 100 > lossPercent ? "drops of its own" : "fewer than it was told");
}

// A few dozen retransmissions a run: the shares are held to the same
// share within chance (their 95 % intervals overlap), not to 10 %.
void RetransRow(PacketBench* bench, double lossPercent, const ProbeResult& packet, const ProbeResult& reference,
                const WireLoss& wire) {
  const std::string figure = Format("  application's retransmitted share of its segments, %g %% loss", lossPercent);
  const std::string goal = "the reference's share (95 % intervals overlap)";
  if (!packet.Ok() || packet.Number("out_segs") <= 0) {
    bench->table.NotMeasured(figure, goal, "packet mode: " + (packet.Ok() ? "no segments sent" : packet.error));
    return;
  }
  const Interval p = RetransInterval(packet);
  const std::string packetText = Format("packet [%.2f, %.2f] %%; ", p.low * 100, p.high * 100);
  if (!reference.Ok() || reference.Number("out_segs") <= 0) {
    bench->table.NotMeasured(figure, goal,
                             packetText + "no reference: " + (reference.Ok() ? "no segments sent" : reference.error));
    return;
  }
  if (!ReferenceIsTheCase(wire, lossPercent)) {
    bench->table.NotMeasured(figure, goal, packetText + "no reference: " + NotTheCase(wire, lossPercent));
    return;
  }
  const Interval r = RetransInterval(reference);
  bench->table.Check(figure,
                     Format("packet [%.2f, %.2f] %%, reference [%.2f, %.2f] %%", p.low * 100, p.high * 100,
                            r.low * 100, r.high * 100),
                     p.low <= r.high && r.low <= p.high, goal, "disjoint intervals");
}

// Below a few per cent loss a CUBIC flow at 20 ms round trip keeps a window
// of a dozen segments, where it grows as Reno does: at 1 % the reference's
// goodput has stayed within 4 % of the Mathis bound. At 5 % retransmission
// timeouts dominate and the bound overstates both arms' goodput by a third
// to a half: there only the reference is a gauge.
constexpr double kMathisHoldsBelowPercent = 2;

void GoodputRow(PacketBench* bench, double lossPercent, int rounds, const ProbeResult& packet,
                const ProbeResult& reference, const WireLoss& wire) {
  const std::string figure =
      rounds == 1 ? Format("goodput per connection (mean of 8 at once), CUBIC, %g %% loss, 20 ms round trip", lossPercent)
                  : Format("goodput per connection (median of %d rounds' mean of 8 at once), CUBIC, %g %% loss, 20 ms "
                           "round trip",
                           rounds, lossPercent);
  const double mathis = MathisBps(1448, 0.020, lossPercent / 100);
  std::string noReference;
  if (!reference.Ok())
    noReference = reference.error;
  else if (reference.Number("goodput_bps") <= 0)
    noReference = "it measured nothing";
  else if (!ReferenceIsTheCase(wire, lossPercent))
    noReference = NotTheCase(wire, lossPercent);
  if (noReference.empty() || !packet.Ok()) {
    Compare(bench, figure, packet, packet.Number("goodput_bps"), reference, reference.Number("goodput_bps"), "Mbit/s",
            1e6);
  } else if (lossPercent < kMathisHoldsBelowPercent) {
    const double value = packet.Number("goodput_bps");
    const double off = (value - mathis) / mathis;
    bench->table.Check(figure,
                       Format("packet %.4g Mbit/s, Mathis bound %.4g Mbit/s (%+.1f %%); no reference: %s", value / 1e6,
                              mathis / 1e6, off * 100, noReference.c_str()),
                       std::fabs(off) <= kFidelity, "within 10 % of the Mathis bound (no reference)",
                       Format("%.1f %%", (std::fabs(off) - kFidelity) * 100));
  } else {
    bench->table.NotMeasured(figure, kFidelityGoal,
                             Format("packet mode %.4g Mbit/s; no reference: %s", packet.Number("goodput_bps") / 1e6,
                                    noReference.c_str()));
  }
  bench->table.Info(Format("  Mathis bound at %g %% (MSS 1448 B, 20 ms)", lossPercent),
                    Format("%.3g Mbit/s", mathis / 1e6), "printed (a Reno bound; CUBIC with SACK passes it somewhat)");
}

// One round of the upload in one arm, with what its link lost each way.
struct UploadRound {
  ProbeResult result;
  WireLoss up, down;
  double lateP99Us = -1;  // the emulator's own scheduling lateness; -1: not known
};

const std::vector<std::string> kUploadProbe{"upload", "--seconds", "6", "--cc", "cubic", "--connections", "8"};

UploadRound PacketRound(PacketBench* bench, double lossPercent) {
  UploadRound round;
  round.result = bench->Packet(Format("  delay 10ms\n  loss %g%%", lossPercent), kUploadProbe);
  round.up = PacketLoss(bench, round.result, true);
  round.down = PacketLoss(bench, round.result, false);
  EmulatorStats stats;
  if (round.result.Ok() && bench->LastPacketStats(&stats) && stats.lateCount > 0) round.lateP99Us = stats.lateP99;
  return round;
}

UploadRound ReferenceRound(PacketBench* bench, double lossPercent) {
  UploadRound round;
  ProbeResult& reference = round.result;
  WireFrames before, after;
  ProbeChild child;
  const std::vector<std::string> filter{"-d", "10", "-l", Format("%g", lossPercent)};
  // Counted once wirefilter has joined the switches and before the probe's
  // first frame; again once the last frames of its closes have crossed.
  const bool counted = bench->SetFilter(filter, &reference.error) && bench->link->Frames(&before, &round.up.why);
  if (bench->StartReferenceProbe(filter, kUploadProbe, &child, &reference.error)) {
    reference = child.Finish(30'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (counted && reference.Ok() && bench->link->Frames(&after, &round.up.why)) {
      const WireFrames crossed = after.Since(before);
      round.up.known = round.down.known = true;
      round.up.lost = crossed.UpLost();
      round.up.sent = crossed.upSent;
      round.up.why.clear();
      round.down.lost = crossed.DownLost();
      round.down.sent = crossed.downSent;
    }
  }
  if (!round.up.known && round.up.why.empty()) round.up.why = "not run";
  if (!round.down.known) round.down.why = round.up.why;
  return round;
}

// The rounds of one arm as one: the probe's figures combined, the links'
// counts summed.
struct Arm {
  ProbeResult result;
  WireLoss up, down;
};

Arm Combine(const std::vector<UploadRound>& rounds) {
  Arm arm;
  std::vector<ProbeResult> results;
  arm.up.known = arm.down.known = !rounds.empty();
  for (const UploadRound& round : rounds) {
    results.push_back(round.result);
    arm.up.Add(round.up);
    arm.down.Add(round.down);
  }
  arm.result = CombineUploadRounds(results);
  return arm;
}

}  // namespace

// The goodput of an upload at 20 ms round trip with loss both ways. CUBIC,
// whatever the system's default: its answer to loss is the one the Mathis
// bound describes, and it stays far below the rate at which wirefilter's
// own buffer starts to drop (the reference's ceiling). At 5 % a 6 s round
// of eight flows sees a few retransmission timeouts a flow, and one more or
// less moves a round's mean by several per cent: there the row is the
// median of a few rounds in each arm, the arms taking turns (packet first
// in odd rounds, the reference in even ones) so that a spell of load on the
// machine falls on both.
// A cut-off run prints nothing, so a round more is left out when it would
// leave the sections after this one (some 45 s on a loaded machine) too
// little of the deadline.
constexpr std::int64_t kRoundPairNs = 14'000'000'000;
constexpr std::int64_t kAfterFidelityNs = 70'000'000'000;

void MeasureLossyUpload(PacketBench* bench, double lossPercent, int rounds) {
  const int asked = std::max(rounds, 1);
  std::vector<UploadRound> packetRounds, referenceRounds;
  for (int i = 0; i < asked; ++i) {
    if (i > 0 && bench->deadlineNs != 0 && MonotonicNs() + kRoundPairNs + kAfterFidelityNs > bench->deadlineNs) break;
    if (i % 2 == 0) packetRounds.push_back(PacketRound(bench, lossPercent));
    referenceRounds.push_back(ReferenceRound(bench, lossPercent));
    if (i % 2 == 1) packetRounds.push_back(PacketRound(bench, lossPercent));
  }
  rounds = static_cast<int>(referenceRounds.size());
  if (rounds < asked)
    bench->table.Note(Format("the %g %% loss upload ran %d of its %d rounds: the rest would have left too little of "
                             "the deadline",
                             lossPercent, rounds, asked));
  const Arm packetArm = Combine(packetRounds), referenceArm = Combine(referenceRounds);
  const ProbeResult& packet = packetArm.result;
  const ProbeResult& reference = referenceArm.result;

  GoodputRow(bench, lossPercent, rounds, packet, reference, referenceArm.up);
  if (rounds > 1) {
    const auto each = [](const ProbeResult& result) {
      std::string text;
      for (const double bps : result.List("rounds_bps")) text += Format("%s%.3g", text.empty() ? "" : ", ", bps / 1e6);
      return result.Ok() ? text : std::string("-");
    };
    // The first round alone is what one round would have made of the row.
    const std::vector<double> p = packet.List("rounds_bps"), r = reference.List("rounds_bps");
    const std::string first = !p.empty() && !r.empty() && r[0] > 0
                                  ? Format("; the first round alone %+.1f %%", (p[0] - r[0]) / r[0] * 100)
                                  : std::string();
    bench->table.Info(Format("  each round's mean, Mbit/s, in turn, %g %% loss", lossPercent),
                      "packet " + each(packet) + "; reference " + each(reference) + first,
                      "printed (one round's miss is no verdict)");
  }
  std::string lateness;
  for (const UploadRound& round : packetRounds)
    lateness += (lateness.empty() ? "" : ", ") + (round.lateP99Us < 0 ? std::string("-") : Format("%.0f", round.lateP99Us));
  bench->table.Info(Format("  the emulator's scheduling lateness p99 (us), each round, %g %% loss", lossPercent), lateness,
                    "printed (a late emulator lengthens the packet mode's round trip)");
  RetransRow(bench, lossPercent, packet, reference, referenceArm.up);
  bench->table.Info(Format("  retransmissions (its namespace's /proc/net/snmp), %g %% loss", lossPercent),
                    "packet " + RetransText(packet) + ", reference " + RetransText(reference));
  const auto rttText = [](const ProbeResult& result) {
    return result.Ok() && result.Number("rtt_us") > 0 ? Format("%.1f ms", result.Number("rtt_us") / 1e3)
                                                       : std::string("-");
  };
  bench->table.Info(Format("  round trip the uploads' TCP kept (mean smoothed), %g %% loss", lossPercent),
                    "packet " + rttText(packet) + ", reference " + rttText(reference),
                    "printed (goodput goes as its inverse)");
  bench->table.Info(Format("  frames the link lost upward, %g %% configured", lossPercent),
                    "packet " + packetArm.up.Text() + ", reference " + referenceArm.up.Text(),
                    "printed (the emulator's count; the reference's taps')");
  bench->table.Info(Format("  frames the link lost downward (ACKs), %g %% configured", lossPercent),
                    "packet " + packetArm.down.Text() + ", reference " + referenceArm.down.Text(),
                    "printed (the emulator's count; the reference's taps')");
  const auto acks = [](const ProbeResult& result) {
    const double sent = SegmentsSent(result);
    return result.Ok() && sent > 0 ? Format("%.3f (%.0f of %.0f)", result.Number("in_segs") / sent,
                                            result.Number("in_segs"), sent)
                                   : std::string("-");
  };
  bench->table.Info(Format("  ACKs per data segment the uploader got (its InSegs), %g %% loss", lossPercent),
                    "packet " + acks(packet) + ", reference " + acks(reference),
                    "printed (the far end's ACK clocking: Linux ACKs every second segment read at once)");
  bench->table.Info(Format("  recoveries of the uploads (the uploader's TcpExt), %g %% loss", lossPercent),
                    "packet " + RecoveryText(packet) + "; reference " + RecoveryText(reference),
                    "printed (timeouts dominate at 5 %)");
  const auto spread = [](const ProbeResult& result) {
    const std::vector<double> each = result.List("each_bps");
    if (!result.Ok() || each.empty()) return std::string("-");
    return Format("%.3g to %.3g (MSS %.0f)", *std::min_element(each.begin(), each.end()) / 1e6,
                  *std::max_element(each.begin(), each.end()) / 1e6, result.Number("mss"));
  };
  bench->table.Info(Format("  one connection's goodput, fewest to most, Mbit/s, %g %% loss", lossPercent),
                    "packet " + spread(packet) + ", reference " + spread(reference), "printed");
}

}  // namespace nwbench
