// The benchmark's own upstreams, served in-process so that every arm talks to
// the same ones: an echo server that reads each request's send stamp and
// stamps its own receive and send times into the reply, a sink that counts
// bytes into 10 ms buckets as they arrive, and a UDP sink that records which
// numbered datagrams arrived and how long each took.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "metrics/histogram.h"
#include "loopback.h"

namespace nwbench {

// The head of every request and reply on the echo route; the rest of the
// message (up to `size` bytes in all) is filler.
struct EchoHeader {
  std::uint32_t size = 0;
  std::uint32_t sequence = 0;
  std::int64_t clientSend = 0;       // the client's clock when it began to send
  std::int64_t upstreamReceive = 0;  // the upstream's clock when the whole request was in
  std::int64_t upstreamSend = 0;     // the upstream's clock when it began the reply
};
inline constexpr std::size_t kEchoHeaderSize = 32;
inline constexpr std::size_t kEchoMaxSize = 1 << 16;

// The head of every benchmark datagram.
struct DatagramHeader {
  std::uint32_t phase = 0;
  std::uint32_t sequence = 0;
  std::int64_t clientSend = 0;
};
inline constexpr std::size_t kDatagramHeaderSize = 16;

// Accepts on a listening socket and runs `handler` on a thread per connection.
class TcpServer {
 public:
  using Handler = std::function<void(int fd)>;
  TcpServer(Fd listening, Handler handler);
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  ~TcpServer();
  std::uint16_t Port() const { return m_port; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Fd m_listening;
  std::uint16_t m_port = 0;
  Handler m_handler;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::set<int> m_open;
  bool m_stopping = false;
  std::thread m_acceptor;
};

// Serves the echo protocol on one connection until it closes.
void ServeEcho(int fd);

// Bytes as they arrive at a sink, in 10 ms buckets from Start's time. Each
// sink connection opens with its phase number (4 bytes), so that what an
// earlier phase left on its way is not counted in a later one.
class ByteMeter {
 public:
  static constexpr std::int64_t kBucketNs = 10'000'000;
  struct Snapshot {
    std::int64_t start = 0;
    std::int64_t firstArrival = 0;  // 0: nothing arrived
    std::uint64_t total = 0;
    std::vector<std::uint64_t> buckets;
  };
  void Start(std::uint32_t phase, std::int64_t start, double seconds);
  void Add(std::uint32_t phase, std::int64_t now, std::uint64_t bytes);
  Snapshot Stop();

 private:
  std::mutex m_mutex;
  bool m_running = false;
  std::uint32_t m_phase = 0;
  Snapshot m_snapshot;
};

// Reads one connection into `meter` until it closes.
void ServeSink(int fd, ByteMeter* meter);

// What the UDP sink saw of one phase.
struct UdpReceipt {
  std::uint32_t count = 0;  // datagrams the phase sends, numbered from 0
  std::uint64_t received = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;  // arrived after a higher number had
  std::uint64_t foreign = 0;    // of another phase, or malformed
  // The phase's first and last arrival (0: none) and the bytes of all its
  // datagrams, so that a rate can be read from what came.
  std::int64_t firstArrival = 0;
  std::int64_t lastArrival = 0;
  std::uint64_t bytes = 0;
  nwmetrics::Histogram oneWayNs;
  std::vector<double> oneWayUs;  // every sample, when asked for
  std::vector<std::uint8_t> seen;
};

class UdpSink {
 public:
  explicit UdpSink(Fd socket);
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  ~UdpSink();
  std::uint16_t Port() const { return m_port; }
  void Begin(std::uint32_t phase, std::uint32_t count, bool keepSamples);
  UdpReceipt End();

 private:
  void ReceiveLoop();

  Fd m_socket;
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  bool m_active = false;
  std::uint32_t m_phase = 0;
  bool m_keepSamples = false;
  std::uint32_t m_highest = 0;
  bool m_any = false;
  UdpReceipt m_receipt;
  bool m_stopping = false;
  std::thread m_receiver;
};

}  // namespace nwbench
