// The vde-wirefilter arm: a reference for delay and loss from a tool that
// shapes frames between two tap devices, each tap in a network namespace of
// the benchmark's own, joined by two vde switches and wirefilter between them.
// Needs root and /dev/net/tun; without them the arm says why it is skipped.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "bench_context.h"
#include "bench_stats.h"
#include "vde_link.h"

namespace nwbench {

namespace {

}  // namespace

// Measures delay first and loss second over one link. Whatever fails becomes a "skipped" row with
// its reason: without a link neither part runs, while a failed delay run still lets the loss run
// go ahead.
void MeasureVdeWirefilter(BenchContext* context) {
  ResultTable& table = context->table;
  table.Section("vde-wirefilter (reference arm): two taps in namespaces of the benchmark's own, vde switches, "
                "wirefilter between them");
  if (context->skipVde) {
    table.Info("vde-wirefilter arm", "-", "skipped: --no-vde");
    return;
  }
  // The process id keeps the namespace names of two concurrent runs apart. Declared before the
  // servers, the link is destroyed after them, so they stop while the namespaces still exist.
  VdeLink link(context->tempDir, "nwbench-" + std::to_string(::getpid()));
  std::string why;
  // The option takes whole milliseconds, so kDelayUs has to be a multiple of 1000 to agree with
  // expectedOneWayNs below.
  if (!link.Up(&why) || !link.Filter({"-d", std::to_string(kDelayUs / 1000)}, &why)) {
    table.Info("vde-wirefilter arm", "-", "skipped: " + why);
    return;
  }
  const std::string server = VdeLink::ServerAddress();
  // A socket belongs to the network namespace of the thread that creates it, so both servers'
  // sockets are made inside the server's namespace.
  auto echo = InNetns(link.ServerNs(), [&] {
    std::uint16_t port = 0;
    return std::make_unique<TcpServer>(ListenTcp(server, &port), ServeEcho);
  });
  auto udp = InNetns(link.ServerNs(), [&] {
    std::uint16_t port = 0;
    return std::make_unique<UdpSink>(BindUdp(server, &port));
  });
  RrOptions options;
  options.seconds = context->size.delaySeconds;
  options.warmup = 3;
  // Makes upNs and downNs hold the excess over the configured delay: with 10 ms configured, a way
  // of 10.2 ms is recorded as 200 us.
  options.expectedOneWayNs = kDelayUs * 1000LL;
  const RrResult rr = RunRequestResponse(Target{server, echo->Port(), link.ClientNs()}, options);
  if (!rr.failure.empty()) {
    table.Info("vde-wirefilter arm, delay", "-", "skipped: " + rr.failure);
  } else {
    for (const double q : {0.5, 0.99})
      table.Info(Format("wirefilter -d %d: one-way - configured, %s, 1 conn", kDelayUs / 1000, q == 0.5 ? "p50" : "p99"),
                 Format("up %s, down %s (n=%llu)", Micros(static_cast<double>(rr.upNs.Percentile(q))).c_str(),
                        Micros(static_cast<double>(rr.downNs.Percentile(q))).c_str(),
                        static_cast<unsigned long long>(rr.upNs.Count())),
                 "reference (emulator's goal: 50 us p50, 1 ms p99)");
  }
  // Starts wirefilter anew with this option alone, so the delay of the first part no longer
  // applies.
  if (!link.Filter({"-l", "1"}, &why)) {
    table.Info("vde-wirefilter arm, loss", "-", "skipped: " + why);
    return;
  }
  UdpOptions udpOptions;
  udpOptions.count = context->size.udpCount;
  udpOptions.perSecond = 20000;
  // Using up a phase number lets the sink tell this run's datagrams from those of another phase.
  const UdpResult result =
      RunUdpStream(Target{server, udp->Port(), link.ClientNs()}, udp.get(), context->nextPhase++, udpOptions);
  if (!result.failure.empty()) {
    table.Info("vde-wirefilter arm, loss", "-", "skipped: " + result.failure);
    return;
  }
  // Duplicates are not in received, so this cannot go below zero. With a count of 100000 and 98990
  // received, 1010 are lost, or 1.010 %. The base is the planned count, so a datagram whose send
  // failed is included.
  const std::uint64_t lost = result.receipt.count - result.receipt.received;
  const Interval wilson = WilsonInterval(lost, result.receipt.count);
  table.Info("wirefilter -l 1: loss, UDP",
             Format("%.3f %% [%.3f, %.3f] (%llu of %u at %.0f/s)", 100.0 * static_cast<double>(lost) / result.receipt.count,
                    wilson.low * 100, wilson.high * 100, static_cast<unsigned long long>(lost), result.receipt.count,
                    udpOptions.perSecond),
             wilson.Contains(0.01) ? "reference (1 % inside the interval)" : "reference (1 % outside the interval)");
}

}  // namespace nwbench
