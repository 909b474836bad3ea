// The fidelity rows: what the application's own TCP sees behind the
// emulator's command form beside what it sees through the reference wire
// (vde wirefilter between two namespaces), same probe, same server, same
// impairments, each within 10 % of the reference.
#include <cmath>
#include <thread>

#include "arms.h"
#include "bench_stats.h"
#include "fidelity.h"

namespace nwbench {

// `loss` is a fraction, not a percentage, and must be above 0 because its root is a divisor. The
// factor 8 turns bytes into bits: 1448 bytes, 0.020 s and 0.01 give about 7.09 Mbit/s.
double MathisBps(double mss, double rttSeconds, double loss) {
  return mss * 8 / rttSeconds * std::sqrt(1.5) / std::sqrt(loss);
}

void Compare(PacketBench* bench, const std::string& figure, const ProbeResult& packet, double packetValue,
             const ProbeResult& reference, double referenceValue, const char* unit, double scale) {
  ResultTable& table = bench->table;
  if (!packet.Ok()) {
    table.NotMeasured(figure, kFidelityGoal, "packet mode: " + packet.error);
    return;
  }
  // The reference value is the divisor below, so zero or less is turned away here, with the packet
  // figure still printed.
  if (!reference.Ok() || referenceValue <= 0) {
    table.NotMeasured(figure, kFidelityGoal,
                      Format("packet mode %.4g %s; no reference: %s", packetValue / scale, unit,
                             reference.Ok() ? "it measured nothing" : reference.error.c_str()));
    return;
  }
  // Signed for the text, absolute for the verdict: 11.5 beside 10 is +15 %, a miss by 5 %. `scale`
  // only changes the printed figures, since the ratio has no unit.
  const double off = (packetValue - referenceValue) / referenceValue;
  table.Check(figure,
              Format("packet %.4g %s, reference %.4g %s (%+.1f %%)", packetValue / scale, unit, referenceValue / scale,
                     unit, off * 100),
              std::fabs(off) <= kFidelity, kFidelityGoal, Format("%.1f %%", (std::fabs(off) - kFidelity) * 100));
}

namespace {

// Both rows come from the same ten connections of each arm; the scale of 1e3 prints microseconds
// as milliseconds.
void ConnectAndGreeting(PacketBench* bench) {
  const std::vector<std::string> probe{"connect", "--count", "10"};
  const ProbeResult packet = bench->Packet("  delay 10ms", probe);
  const ProbeResult reference = bench->Reference({"-d", "10"}, probe);
  Compare(bench, "connect() at 10 ms each way, p50 of 10", packet, Median(packet.List("connect_us")), reference,
          Median(reference.List("connect_us")), "ms", 1e3);
  Compare(bench, "server-first greeting arrives after, p50 of 10", packet, Median(packet.List("greeting_us")),
          reference, Median(reference.List("greeting_us")), "ms", 1e3);
}

// The first SYN meets a link that loses everything upward; 300 ms later the
// link is clean, so only the kernel's retransmission timer brings the
// connection up.
void FirstByteAfterSynLoss(PacketBench* bench) {
  const std::vector<std::string> probe{"connect", "--count", "1"};
  const ProbeResult packet =
      bench->Packet("  delay 10ms\n  up loss 100%", probe, "profile clean\n  delay 10ms\nend\nat 300ms use clean\n");
  ProbeResult reference;
  ProbeChild child;
  // Reference() would block until the probe ends, but here the filter has to change while the
  // probe runs, so the child is started and finished by hand. The 300 ms below matches the `at
  // 300ms` of the packet script.
  if (bench->StartReferenceProbe({"-d", "10", "-l", "LR100"}, probe, &child, &reference.error)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string why;
    if (!bench->SetFilter({"-d", "10"}, &why)) {
      reference.error = why;
      // The wire was not switched, so the child is only collected, with a short wait, and its
      // result is dropped.
      child.Finish(100);
    } else {
      reference = child.Finish(10'000);
    }
  }
  Compare(bench, "first byte when the first SYN is lost (10 ms each way)", packet,
          Median(packet.List("greeting_us")), reference, Median(reference.List("greeting_us")), "ms", 1e3);
}

// 50 ms each way makes the 100 ms round trip; the probe's figures are already in milliseconds, so
// no scale is passed.
void SlowStartDownload(PacketBench* bench) {
  const std::vector<std::string> probe{"download", "--bytes", "1000000", "--count", "3"};
  const ProbeResult packet = bench->Packet("  delay 50ms", probe);
  const ProbeResult reference = bench->Reference({"-d", "50"}, probe);
  Compare(bench, "1 MB download at 100 ms round trip (slow start), median of 3", packet,
          Median(packet.List("download_ms")), reference, Median(reference.List("download_ms")), "ms");
}

}  // namespace

// The lossy uploads come last, and they alone shorten themselves, leaving out later rounds when
// the deadline is near.
void MeasureFidelity(PacketBench* bench) {
  bench->table.Section("fidelity: packet mode beside Linux's TCP through vde wirefilter (namespaces of the bench's own)");
  ConnectAndGreeting(bench);
  FirstByteAfterSynLoss(bench);
  SlowStartDownload(bench);
  MeasureLossyUpload(bench, 1, bench->lossyRounds);
  MeasureLossyUpload(bench, 5, bench->lossyRounds);
}

}  // namespace nwbench
