// The servers netwarp-host runs itself as the far end of every load thread's
// route: on loopback, on ephemeral ports unless told otherwise, for the
// length of a run. Several event loops serve them side by side, each with
// its own listening sockets on the shared ports (the kernel spreads
// connections and datagram flows over them), so that one loop's core is not
// what limits a run of many threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nwtraffic {

enum class TrafficKind { kNone, kTcpRr, kTcpBulk, kUdp, kHttp };

struct UpstreamPorts {
  std::uint16_t tcpEcho = 0;    // returns every byte it reads (tcp-rr), stamping request heads
  std::uint16_t tcpSink = 0;    // reads and drops (tcp-bulk up)
  std::uint16_t tcpSource = 0;  // writes without end (tcp-bulk down)
  std::uint16_t udpEcho = 0;    // stamps its receive time into the datagram and returns it
  std::uint16_t http = 0;       // GET /1k /64k /1m, and /bytes/N for N bytes
};

struct UpstreamSettings {
  std::string address = "127.0.0.1";
  // A fixed port for the server of this kind of traffic (0: ephemeral).
  TrafficKind fixedKind = TrafficKind::kNone;
  std::uint16_t fixedPort = 0;
  bool fixedBulkUp = false;  // tcp-bulk: the fixed port is the sink's, not the source's
  // Only the server of fixedKind (for tcp-bulk, of its direction) is bound
  // and served; the others' ports stay 0. Off, or with fixedKind none: all.
  bool onlyFixedKind = false;
  // Event loops (0: DefaultLoops()).
  int loops = 0;
  // CPU time each echoed request or datagram and each HTTP answer costs on
  // top of its handling: 0 but in tests, which use it to load a loop by a
  // known amount.
  std::int64_t serviceCpuNs = 0;
};

// The loops the servers get unless told: the cores this process may run on,
// at most 16.
int DefaultUpstreamLoops();

class Upstream {
 public:
  Upstream();
  ~Upstream();  // stops the servers
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Binds every server (or the one of onlyFixedKind) and starts serving.
  // False with Error() set when a port cannot be bound; nothing is left
  // running then.
  bool Start(const UpstreamSettings& settings);
  void Stop();
  const std::string& Error() const noexcept { return m_error; }
  const UpstreamPorts& Ports() const noexcept { return m_ports; }
  // The port serving `kind` (0 for none).
  std::uint16_t PortFor(TrafficKind kind, bool bulkUp = false) const noexcept;
  int Loops() const noexcept;
  // The listen backlog the kernel gave the HTTP server (-1: not running).
  int HttpBacklog() const;

  // CPU time each event loop has used so far (empty: not running); over a
  // stretch of wall time, how busy each was.
  std::vector<std::int64_t> LoopCpuNs() const;

  // Datagrams the kernel dropped because the echo's receive buffers were
  // full, and echoes that could not be sent (a full send buffer), so far.
  std::uint64_t DatagramsDropped() const;

  // Connections accepted, datagrams echoed and HTTP answers sent so far.
  std::uint64_t StreamConnections() const noexcept { return m_connections.load(); }
  std::uint64_t DatagramsEchoed() const noexcept { return m_datagrams.load(); }
  std::uint64_t HttpAnswers() const noexcept { return m_answers.load(); }

  struct Loop;

 private:
  struct Served {
    bool echo = false, sink = false, source = false, udp = false, http = false;
  };
  std::string m_error;
  UpstreamPorts m_ports;
  Served m_served;
  std::vector<std::unique_ptr<Loop>> m_loops;
  std::atomic<std::uint64_t> m_connections{0}, m_datagrams{0}, m_answers{0};
};

}  // namespace nwtraffic
