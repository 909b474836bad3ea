// What every part of the emulator benchmark shares: the run's size, the
// in-process upstreams, the arms that relay to them, and the table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "processes.h"
#include "result_table.h"
#include "upstream.h"
#include "workloads.h"

namespace nwbench {

// How long each workload runs: the short run keeps every arm and row with
// fewer samples.
struct RunSize {
  bool full = false;
  double rrSeconds = 0.5;
  double bulkSeconds = 1.0;
  double delaySeconds = 1.5;
  double rateSeconds = 3.0;
  double jitterSeconds = 2.0;
  double loadSeconds = 1.5;
  std::uint32_t udpCount = 100000;
  int startRuns = 30;
  static RunSize Short();
  static RunSize Full();
};

// The impairments the profiles of the benchmark's script configure; the
// verdicts compare against these same numbers.
inline constexpr int kDelayUs = 2000;
inline constexpr int kJitterDelayUs = 2000;
inline constexpr int kJitterUs = 500;
inline constexpr double kBurstLoss = 0.05;
inline constexpr double kBurstLength = 3;
inline constexpr int kRateQueueKb = 64;
inline constexpr double kLossDatagramsPerSecond = 50000;

struct BenchContext {
  RunSize size;
  std::string tempDir;
  std::string emulatorProgram;
  std::string socatProgram;
  std::string readyProgram;
  bool skipVde = false;

  ByteMeter sinkMeter;
  std::unique_ptr<TcpServer> echo;
  std::unique_ptr<TcpServer> sink;
  std::unique_ptr<UdpSink> udp;

  std::unique_ptr<SocatRelay> socatEcho;  // null: socatError says why
  std::unique_ptr<SocatRelay> socatSink;
  std::string socatError;
  std::string haproxyProgram;
  std::unique_ptr<HaproxyRelay> haproxyEcho;  // null: haproxyError says why
  std::unique_ptr<HaproxyRelay> haproxySink;
  std::string haproxyError;
  // The emulator's event loops, and haproxy's threads beside it.
  int loops = 4;
  std::unique_ptr<Emulator> emulator;  // null: emulatorError says why
  std::string emulatorError;
  std::string scriptPath;  // the emulator arm's script

  // Direct loopback's one-way delays per (size, connections), the base that
  // the delay rows subtract.
  std::map<std::pair<std::size_t, int>, RrResult> direct;
  // The fixed-delay rows' upward one-way excess at p50 per connection count,
  // in ns: the emulator's own lateness, which the jitter rows also see.
  std::map<int, double> delayExcessUp;

  ResultTable table;
  std::uint32_t nextPhase = 1;

  Target Direct(std::uint16_t port) const { return Target{"127.0.0.1", port, -1}; }
  // The emulator's route, or an error.
  std::optional<Target> EmulatorRoute(const std::string& route, std::string* error) const;
  // Pieces the emulator forwarded on a route so far, both directions; 0 with
  // *error set when it cannot tell.
  std::uint64_t RoutePieces(const std::string& route, std::string* error);
  // Switches the emulator's profile and zeroes its statistics.
  bool Use(const std::string& profile, std::string* error);
};

// The script the emulator arm runs: routes to this run's upstreams and one
// profile per figure.
std::string BenchScript(std::uint16_t echoPort, std::uint16_t sinkPort, std::uint16_t udpPort);

void StartArms(BenchContext* context);
void MeasureRoundTrips(BenchContext* context);
void MeasureConnections(BenchContext* context);
void MeasureBulk(BenchContext* context);
void MeasureFixedDelay(BenchContext* context);
void MeasureRateCaps(BenchContext* context);
void MeasureLoss(BenchContext* context);
void MeasureUdpForwarding(BenchContext* context);
void MeasureJitter(BenchContext* context);
void MeasureStartAndMemory(BenchContext* context);
void MeasureVdeWirefilter(BenchContext* context);

std::string Micros(double ns);

}  // namespace nwbench
