// The arms of the packet-level benchmark, each running packet_bench_probe against
// the benchmark's own servers: behind the emulator's command form, in the
// reference's namespace behind vde wirefilter, directly on loopback, and
// through the emulator's proxy mode.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator_stats.h"
#include "probe_result.h"
#include "processes.h"
#include "result_table.h"
#include "upstream.h"
#include "vde_link.h"

namespace nwbench {

// A probe running as a child, read when it ends.
class ProbeChild {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& stderrPath, std::string* error);
  ProbeResult Finish(int timeoutMs);
  std::int64_t SpawnedAt() const { return m_process.SpawnedAt(); }

 private:
  ChildProcess m_process;
};

struct PacketBench {
  std::string tempDir;
  std::string emulatorProgram;
  std::string probeProgram;
  bool skipReference = false;
  ResultTable table;

  // On the outside's loopback: what the emulated network and the direct arm reach.
  std::unique_ptr<TcpServer> server;
  std::unique_ptr<UdpSink> sink;
  // The reference wire and the server on its far side; null: referenceError says why.
  std::unique_ptr<VdeLink> link;
  std::unique_ptr<TcpServer> referenceServer;
  std::string referenceError;
  std::vector<std::string> filter;  // the options wirefilter runs with now
  // Empty while the command form works; else why its rows are not measured.
  std::string packetError;
  std::uint32_t nextPhase = 1;
  int runs = 0;
  // Rounds of each arm for the 5 % loss upload (--rounds).
  int lossyRounds = 3;
  // When --deadline cuts the run off (monotonic ns); 0: never.
  std::int64_t deadlineNs = 0;

  void StartServers();
  void StartReference();
  // packet_bench_probe behind the emulator, with a profile of these clauses (one a
  // line) in force from the start and `extra` script lines beside it.
  ProbeResult Packet(const std::string& clauses, std::vector<std::string> probe, const std::string& extra = "");
  ProbeChild* StartPacket(const std::string& clauses, std::vector<std::string> probe, const std::string& extra,
                          ProbeChild* child, std::string* error);
  // packet_bench_probe in the reference's client namespace, wirefilter with `filter`.
  ProbeResult Reference(const std::vector<std::string>& filter, std::vector<std::string> probe);
  bool StartReferenceProbe(const std::vector<std::string>& filter, std::vector<std::string> probe, ProbeChild* child,
                           std::string* error);
  bool SetFilter(const std::vector<std::string>& filter, std::string* error);
  // packet_bench_probe straight to the server on loopback (`port` 0: the server's).
  ProbeResult Direct(std::vector<std::string> probe, std::uint16_t port = 0);
  std::string NextLog(const std::string& what);
  // The emulator's last statistics line of the last packet-mode run.
  bool LastPacketStats(EmulatorStats* stats);
  std::string lastStatsFile;
};

void MeasureFidelity(PacketBench* bench);
void MeasureCost(PacketBench* bench);
void MeasureAccuracy(PacketBench* bench);

}  // namespace nwbench
