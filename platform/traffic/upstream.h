// The servers netwarp-host runs itself as the far end of every load thread's
// route: on loopback, on ephemeral ports unless told otherwise, for the
// length of a run. One event loop thread serves the stream and datagram
// servers; the HTTP server has its own pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace nwtraffic {

enum class TrafficKind { kNone, kTcpRr, kTcpBulk, kUdp, kHttp };

struct UpstreamPorts {
  std::uint16_t tcpEcho = 0;    // returns every byte it reads (tcp-rr)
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
  // Connections the HTTP server serves at once (one per client kept alive).
  int httpConnections = 8;
};

class Upstream {
 public:
  Upstream();
  ~Upstream();  // stops the servers
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // Binds every server and starts serving. False with Error() set when a
  // port cannot be bound; nothing is left running then.
  bool Start(const UpstreamSettings& settings);
  void Stop();
  const std::string& Error() const noexcept { return m_error; }
  const UpstreamPorts& Ports() const noexcept { return m_ports; }
  // The port serving `kind` (0 for none).
  std::uint16_t PortFor(TrafficKind kind, bool bulkUp = false) const noexcept;

  // CPU time the stream and datagram servers' event loop has used so far
  // (-1: not running); over a stretch of wall time, how busy it was.
  std::int64_t LoopCpuNs() const;

  // Connections accepted and datagrams echoed so far, for tests.
  std::uint64_t StreamConnections() const noexcept { return m_connections.load(); }
  std::uint64_t DatagramsEchoed() const noexcept { return m_datagrams.load(); }

  struct Loop;
  struct Http;

 private:
  std::string m_error;
  UpstreamPorts m_ports;
  std::unique_ptr<Loop> m_loop;
  std::unique_ptr<Http> m_http;
  std::atomic<std::uint64_t> m_connections{0}, m_datagrams{0};
};

}  // namespace nwtraffic
