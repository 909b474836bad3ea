/*
 * Prepares one benchmark run and gives the sections their handle on the emulator. StartArms opens
 * the in-process upstreams first, because their ports go into the socat and haproxy relays and
 * into the script from BenchScript, which the emulator then loads. An arm that fails to start
 * leaves its pointer null and its reason in the context, and the run goes on without it.
 * Afterwards Use selects a profile by the name BenchScript gave it, and EmulatorRoute turns a
 * route name into an address to connect to.
 */
#include "bench_context.h"

#include <fstream>

#include "emulator_stats.h"

namespace nwbench {

// The short run is the struct's default member values, so a new field needs its short value there
// and its long one in Full.
RunSize RunSize::Short() { return RunSize{}; }

RunSize RunSize::Full() {
  RunSize size;
  size.full = true;
  size.rrSeconds = 3;
  size.bulkSeconds = 5;
  size.delaySeconds = 8;
  size.rateSeconds = 12;
  size.jitterSeconds = 10;
  size.loadSeconds = 4;
  size.udpCount = 400000;
  size.startRuns = 200;
  return size;
}

std::string Micros(double ns) { return Format("%.1f us", ns / 1e3); }

// Routes listen on port 0 so that the system picks free ports, which EmulatorRoute looks up later.
// Callers pass route and profile names as plain strings, so a rename here must be made there too.
std::string BenchScript(std::uint16_t echoPort, std::uint16_t sinkPort, std::uint16_t udpPort) {
  std::string script = "# written by emulator_bench for one run\nseed 7\n";
  script += "route echo tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echoPort) + "\n";
  script += "route sink tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(sinkPort) + "\n";
  script += "route dgram udp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(udpPort) + "\n";
  const auto profile = [&](const std::string& name, const std::string& body) {
    script += "profile " + name + "\n" + body + "end\n";
  };
  profile("empty", "");
  profile("delay", Format("  delay %dus\n", kDelayUs));
  // At 1 Mbit/s a 64 kB queue takes 0.512 s to drain, at 10 Mbit/s 51 ms. The fourfold 256 kB at
  // 100 Mbit/s takes about 20 ms, where 64 kB would last only 5 ms.
  profile("rate1", Format("  up rate 1mbit queue %dkB\n", kRateQueueKb));
  profile("rate10", Format("  up rate 10mbit queue %dkB\n", kRateQueueKb));
  profile("rate100", Format("  up rate 100mbit queue %dkB\n", 4 * kRateQueueKb));
  profile("hold", "  up delay 200ms\n");
  profile("loss01", "  up loss 0.1%\n");
  profile("loss1", "  up loss 1%\n");
  profile("loss10", "  up loss 10%\n");
  // The constant is a fraction, hence the factor 100: 0.05 and 3 print as "up loss 5% burst 3".
  profile("burst", Format("  up loss %g%% burst %g\n", kBurstLoss * 100, kBurstLength));
  for (const char* distribution : {"uniform", "normal", "pareto"})
    profile(std::string("jitter-") + distribution,
            Format("  up delay %dus\n  up jitter %dus %s\n", kJitterDelayUs, kJitterUs, distribution));
  profile("jitter-reorder", Format("  up delay %dus\n  up jitter %dus uniform reorder\n", kJitterDelayUs, kJitterUs));
  script += "start empty\n";
  return script;
}

std::optional<Target> BenchContext::EmulatorRoute(const std::string& route, std::string* error) const {
  if (!emulator) {
    *error = emulatorError;
    return std::nullopt;
  }
  const std::uint16_t port = emulator->RoutePort(route);
  if (port == 0) {
    *error = "the emulator reported no route '" + route + "'";
    return std::nullopt;
  }
  return Target{"127.0.0.1", port, -1};
}

std::uint64_t BenchContext::RoutePieces(const std::string& route, std::string* error) {
  std::string reply;
  EmulatorStats stats;
  if (!emulator || !emulator->Send("stats", &reply, error) || !ParseEmulatorStats(reply, &stats, error)) return 0;
  return stats.up[route].packets + stats.down[route].packets;
}

bool BenchContext::Use(const std::string& profile, std::string* error) {
  if (!emulator) {
    *error = emulatorError;
    return false;
  }
  // The reset comes second, so that pieces counted under the previous profile are dropped; it is
  // not sent if the switch fails.
  return emulator->Apply("use " + profile, error) && emulator->Apply("stats reset", error);
}

void StartArms(BenchContext* context) {
  std::uint16_t port = 0;
  context->echo = std::make_unique<TcpServer>(ListenTcp("127.0.0.1", &port), ServeEcho);
  port = 0;
  // The sink's handler keeps this pointer, so the context must not move while the server exists.
  // Being declared before sink, sinkMeter is destroyed after it.
  ByteMeter* meter = &context->sinkMeter;
  context->sink = std::make_unique<TcpServer>(ListenTcp("127.0.0.1", &port), [meter](int fd) { ServeSink(fd, meter); });
  port = 0;
  context->udp = std::make_unique<UdpSink>(BindUdp("127.0.0.1", &port));

  // Both relays stay in locals until the second one is up, so the context holds either the pair or
  // neither.
  auto socatEcho = std::make_unique<SocatRelay>();
  auto socatSink = std::make_unique<SocatRelay>();
  if (socatEcho->Start(context->socatProgram, context->echo->Port(), context->tempDir + "/socat-echo.log",
                       &context->socatError) &&
      socatSink->Start(context->socatProgram, context->sink->Port(), context->tempDir + "/socat-sink.log",
                       &context->socatError)) {
    context->socatEcho = std::move(socatEcho);
    context->socatSink = std::move(socatSink);
  }

  auto haproxyEcho = std::make_unique<HaproxyRelay>();
  auto haproxySink = std::make_unique<HaproxyRelay>();
  if (haproxyEcho->Start(context->haproxyProgram, context->echo->Port(), context->loops, context->tempDir,
                         "haproxy-echo", &context->haproxyError) &&
      haproxySink->Start(context->haproxyProgram, context->sink->Port(), context->loops, context->tempDir,
                         "haproxy-sink", &context->haproxyError)) {
    context->haproxyEcho = std::move(haproxyEcho);
    context->haproxySink = std::move(haproxySink);
  }

  const std::string script = context->tempDir + "/bench.usr";
  context->scriptPath = script;
  // The temporary stream closes at the end of this statement, so the script is written out before
  // the emulator starts.
  std::ofstream(script) << BenchScript(context->echo->Port(), context->sink->Port(), context->udp->Port());
  auto emulator = std::make_unique<Emulator>();
  if (emulator->Start(context->emulatorProgram, script, {"--loops", std::to_string(context->loops)},
                      context->tempDir + "/emulator.log",
                      &context->emulatorError)) {
    context->emulator = std::move(emulator);
  }
}

}  // namespace nwbench
