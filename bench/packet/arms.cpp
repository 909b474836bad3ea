/*
 * Starts the benchmark's servers and runs the probe program against them as a child process:
 * wrapped in the emulator's command, inside the reference link's client namespace, or straight
 * over loopback. Each arm builds an argument list, takes a fresh log path for the child's stderr,
 * and returns a ProbeResult whose error text gives the reason for a failure. StartServers has to
 * run before a packet run or a direct run to the default port, since both read the server's port.
 * StartReference may leave the link null, and reference runs then hand back the stored reason.
 */
#include "arms.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "probe_server.h"
#include "proc_readings.h"
#include "workloads.h"

namespace nwbench {

namespace {

constexpr int kProbeTimeoutMs = 30'000;

}  // namespace

bool ProbeChild::Start(const std::vector<std::string>& argv, const std::string& stderrPath, std::string* error) {
  return m_process.Start(argv, stderrPath, error);
}

ProbeResult ProbeChild::Finish(int timeoutMs) {
  ProbeResult result;
  std::string line;
  bool got = false;
  // One deadline covers the whole wait, so lines that do not parse use it up instead of renewing
  // it.
  const std::int64_t deadline = MonotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
  while (!got && MonotonicNs() < deadline) {
    // The division rounds down, so the added 1 keeps a last wait of 0.4 ms from becoming 0.
    const int left = static_cast<int>((deadline - MonotonicNs()) / 1'000'000) + 1;
    if (!m_process.ReadLine(&line, left)) break;
    got = ParseProbeLine(line, &result);
  }
  // A child that has answered is left to end by itself, outside the deadline; a silent one is
  // stopped.
  const int status = got ? m_process.Wait() : m_process.Stop(500);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A bad exit fails the run even after a good answer. The child's own stderr is preferred as
    // the reason, with its newlines turned to spaces so that the reason stays on one line.
    std::string why = ReadTextFile(m_process.StderrPath(), 300);
    std::replace(why.begin(), why.end(), '\n', ' ');
    result.error = why.empty() ? (got ? "exit status " + std::to_string(status) : "no answer in time") : why;
    return result;
  }
  return result;
}

bool PacketBench::LastPacketStats(EmulatorStats* stats) {
  std::ifstream in(lastStatsFile);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  std::string error;
  return !last.empty() && ParseEmulatorStats(last, stats, &error);
}

std::string PacketBench::NextLog(const std::string& what) {
  return tempDir + "/" + std::to_string(++runs) + "-" + what + ".log";
}

void PacketBench::StartServers() {
  std::uint16_t port = 0;
  server = std::make_unique<TcpServer>(ListenTcp("127.0.0.1", &port), ServeProbe);
  // Back to 0, so that the second bind does not ask for the number the first may have left here.
  port = 0;
  sink = std::make_unique<UdpSink>(BindUdp("127.0.0.1", &port));
}

void PacketBench::StartReference() {
  if (skipReference) {
    referenceError = "left out (--no-reference)";
    return;
  }
  link = std::make_unique<VdeLink>(tempDir, "nwbench-" + std::to_string(::getpid()));
  if (!link->Up(&referenceError)) {
    link.reset();
    return;
  }
  // A socket belongs to the network namespace it is created in, so the listener has to be made
  // inside the server's.
  referenceServer = InNetns(link->ServerNs(), [] {
    std::uint16_t port = 0;
    return std::make_unique<TcpServer>(ListenTcp(VdeLink::ServerAddress(), &port), ServeProbe);
  });
}

ProbeChild* PacketBench::StartPacket(const std::string& clauses, std::vector<std::string> probe,
                                     const std::string& extra, ProbeChild* child, std::string* error) {
  // NextLog below takes this same number: with runs at 6, one run gets case-7.wan, case-7.stats
  // and 7-packet.log. Calling NextLog earlier would break the match.
  const std::string script = tempDir + "/case-" + std::to_string(runs + 1) + ".wan";
  // The unnamed stream closes at the end of the statement, so the script is on disk before the
  // emulator starts.
  std::ofstream(script) << "profile measured\n" << clauses << (clauses.empty() ? "" : "\n") << "end\n"
                        << "start measured\n" << extra;
  lastStatsFile = tempDir + "/case-" + std::to_string(runs + 1) + ".stats";
  std::vector<std::string> argv{emulatorProgram, "--script", script, "--stats-file", lastStatsFile, "--", probeProgram};
  argv.insert(argv.end(), probe.begin(), probe.end());
  argv.insert(argv.end(), {"--port", std::to_string(server->Port())});
  return child->Start(argv, NextLog("packet"), error) ? child : nullptr;
}

ProbeResult PacketBench::Packet(const std::string& clauses, std::vector<std::string> probe, const std::string& extra) {
  ProbeResult result;
  if (!packetError.empty()) {
    result.error = packetError;
    return result;
  }
  ProbeChild child;
  if (StartPacket(clauses, std::move(probe), extra, &child, &result.error) == nullptr) return result;
  return child.Finish(kProbeTimeoutMs);
}

bool PacketBench::SetFilter(const std::vector<std::string>& options, std::string* error) {
  if (!link) {
    *error = referenceError;
    return false;
  }
  if (options == filter) return true;
  // Forgotten before the change, so that after a failure the earlier options are applied anew when
  // asked for again.
  filter.clear();
  if (!link->Filter(options, error)) return false;
  filter = options;
  return true;
}

bool PacketBench::StartReferenceProbe(const std::vector<std::string>& options, std::vector<std::string> probe,
                                      ProbeChild* child, std::string* error) {
  if (!SetFilter(options, error)) return false;
  std::vector<std::string> argv{link->IpProgram(), "netns", "exec", link->ClientNsName(), probeProgram};
  argv.insert(argv.end(), probe.begin(), probe.end());
  argv.insert(argv.end(), {"--host", VdeLink::ServerAddress(), "--port", std::to_string(referenceServer->Port())});
  return child->Start(argv, NextLog("reference"), error);
}

ProbeResult PacketBench::Reference(const std::vector<std::string>& options, std::vector<std::string> probe) {
  ProbeResult result;
  ProbeChild child;
  if (!StartReferenceProbe(options, std::move(probe), &child, &result.error)) return result;
  return child.Finish(kProbeTimeoutMs);
}

ProbeResult PacketBench::Direct(std::vector<std::string> probe, std::uint16_t port) {
  ProbeResult result;
  ProbeChild child;
  std::vector<std::string> argv{probeProgram};
  argv.insert(argv.end(), probe.begin(), probe.end());
  argv.insert(argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(port == 0 ? server->Port() : port)});
  if (!child.Start(argv, NextLog("direct"), &result.error)) return result;
  return child.Finish(kProbeTimeoutMs);
}

}  // namespace nwbench
