#include "traffic/upstream.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "traffic/http_server.h"
#include "traffic/wire.h"

namespace nwtraffic {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t kChunk = 64 * 1024;
// A loop sleeps while its connections are quiet and costs CPU only per
// request, so more loops than 8 cost no more to serve the same requests; what
// they change is how many connections wait behind one loop that the
// scheduler has not run yet or that is busy with a burst (at 1024 load
// threads, 128 connections each on 8 loops: the way up came out about
// 0.4 ms slower than on the 15 of a 15-core machine).
constexpr int kMaxDefaultLoops = 16;

// Finds the heads of the requests passing through an echo and stamps them.
// A head split over two reads is held back until it is whole (the client
// waits for all of its answer anyway); a stream that does not open with a
// head is echoed untouched.
class Stamper {
 public:
  // Appends to `out` what may be echoed of `data` now.
  void Feed(const char* data, std::size_t n, std::int64_t spendNs, std::vector<char>* out) {
    out->clear();
    while (n != 0) {
      if (!m_stamping) {
        out->insert(out->end(), data, data + n);
        return;
      }
      if (m_untilHead != 0) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_untilHead, n));
        out->insert(out->end(), data, data + take);
        m_untilHead -= take;
        data += take;
        n -= take;
        continue;
      }
      const std::size_t take = std::min(kStreamHeadBytes - m_held.size(), n);
      m_held.insert(m_held.end(), data, data + take);
      data += take;
      n -= take;
      // Bytes that cannot open a head (a request too short for one) go back
      // at once: holding them would wait for bytes that never come.
      std::uint32_t magic = kStreamMagic;
      if (std::memcmp(m_held.data(), &magic, std::min(m_held.size(), sizeof magic)) != 0) {
        m_stamping = false;
        out->insert(out->end(), m_held.begin(), m_held.end());
        m_held.clear();
        continue;
      }
      if (m_held.size() < kStreamHeadBytes) return;
      StreamHead head;
      if (ReadStreamHead(m_held.data(), m_held.size(), &head)) {
        SpendThreadCpu(spendNs);
        head.echoedNs = MonotonicNs();
        std::memcpy(m_held.data(), &head, kStreamHeadBytes);
        m_untilHead = head.length - kStreamHeadBytes;
      } else {
        m_stamping = false;
      }
      out->insert(out->end(), m_held.begin(), m_held.end());
      m_held.clear();
    }
  }

 private:
  bool m_stamping = true;
  std::uint64_t m_untilHead = 0;  // bytes of the current request still to come
  std::vector<char> m_held;
};

enum class StreamMode { kEcho, kSink, kSource };

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(tcp::socket socket, StreamMode mode, std::int64_t spendNs)
      : m_socket(std::move(socket)), m_mode(mode), m_spendNs(spendNs) {}

  void Begin() {
    asio::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    if (m_mode == StreamMode::kSource) {
      m_buffer.assign(kChunk, 'x');
      WriteMore();
    } else {
      m_buffer.resize(kChunk);
      ReadMore();
    }
  }

 private:
  void ReadMore() {
    m_socket.async_read_some(asio::buffer(m_buffer), [self = shared_from_this()](asio::error_code error, std::size_t n) {
      if (error) return;
      if (self->m_mode == StreamMode::kSink) {
        self->ReadMore();
        return;
      }
      self->m_stamper.Feed(self->m_buffer.data(), n, self->m_spendNs, &self->m_out);
      if (self->m_out.empty()) {
        self->ReadMore();
        return;
      }
      asio::async_write(self->m_socket, asio::buffer(self->m_out), [self](asio::error_code writeError, std::size_t) {
        if (!writeError) self->ReadMore();
      });
    });
  }

  void WriteMore() {
    m_socket.async_write_some(asio::buffer(m_buffer), [self = shared_from_this()](asio::error_code error, std::size_t) {
      if (!error) self->WriteMore();
    });
  }

  tcp::socket m_socket;
  StreamMode m_mode;
  std::int64_t m_spendNs;
  std::vector<char> m_buffer, m_out;
  Stamper m_stamper;
};

bool ReusePort(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

// A listening socket of one loop; every loop's listener of a kind shares one
// port through SO_REUSEPORT.
std::string Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, const char* what) {
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error && !ReusePort(acceptor.native_handle())) error = asio::error_code(errno, asio::system_category());
  if (!error) acceptor.bind(endpoint, error);
  // The kernel caps the backlog at net.core.somaxconn.
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return "cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + " (" + what +
           "): " + error.message();
  }
  return {};
}

// SO_REUSEPORT would let a listener join another program's sockets on a
// fixed port; a plain bind first tells whether the port is free.
bool PortFree(const std::string& address, std::uint16_t port, bool datagram) {
  asio::io_context io;
  asio::error_code error;
  const auto ip = asio::ip::make_address(address, error);
  if (error) return false;
  if (datagram) {
    udp::socket probe(io);
    probe.open(udp::endpoint(ip, port).protocol(), error);
    if (!error) probe.bind(udp::endpoint(ip, port), error);
  } else {
    tcp::acceptor probe(io);
    probe.open(tcp::endpoint(ip, port).protocol(), error);
    // As the listeners do: a closed connection's TIME_WAIT does not hold the
    // port, a listener still does.
    if (!error) probe.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) probe.bind(tcp::endpoint(ip, port), error);
  }
  return !error;
}

class StreamServer {
 public:
  StreamServer(asio::io_context& io, StreamMode mode, std::int64_t spendNs, std::atomic<std::uint64_t>* accepted)
      : m_acceptor(io), m_mode(mode), m_spendNs(spendNs), m_accepted(accepted) {}

  std::string Bind(const tcp::endpoint& endpoint) { return Listen(m_acceptor, endpoint, "tcp"); }
  std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

  void Accept() {
    m_acceptor.async_accept([this](asio::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        m_accepted->fetch_add(1, std::memory_order_relaxed);
        std::make_shared<Stream>(std::move(socket), m_mode, m_spendNs)->Begin();
      }
      Accept();
    });
  }

 private:
  tcp::acceptor m_acceptor;
  StreamMode m_mode;
  std::int64_t m_spendNs;
  std::atomic<std::uint64_t>* m_accepted;
};

// Echoes datagrams in batches of what is queued; the kernel counts what it
// dropped for want of buffer room, read when asked (SO_MEMINFO: the count as
// it stands, where SO_RXQ_OVFL would tell it only with a datagram queued
// after the losses).
class DatagramEcho {
 public:
  static constexpr std::size_t kBufferSize = 65536;
  DatagramEcho(asio::io_context& io, std::int64_t spendNs, std::atomic<std::uint64_t>* echoed)
      : m_socket(io), m_spendNs(spendNs), m_echoed(echoed) {}

  std::string Bind(const udp::endpoint& endpoint) {
    asio::error_code error;
    m_socket.open(endpoint.protocol(), error);
    if (!error && !ReusePort(m_socket.native_handle())) error = asio::error_code(errno, asio::system_category());
    if (!error) m_socket.bind(endpoint, error);
    if (!error) m_socket.non_blocking(true, error);
    if (error) {
      return "cannot bind udp " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
             error.message();
    }
    // Room for the bursts of thousands of threads; beyond the system's
    // limit where the process may (root), else as much as it allows.
    const int fd = m_socket.native_handle();
    for (auto [force, plain, bytes] : {std::tuple{SO_RCVBUFFORCE, SO_RCVBUF, 32 << 20}, std::tuple{SO_SNDBUFFORCE, SO_SNDBUF, 8 << 20}}) {
      if (::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
      }
    }
    m_fd.store(fd, std::memory_order_relaxed);
    return {};
  }
  std::uint16_t Port() const { return m_socket.local_endpoint().port(); }
  std::uint64_t Dropped() const {
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t length = sizeof memory;
    const int fd = m_fd.load(std::memory_order_relaxed);
    std::uint64_t kernel = 0;
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) == 0 &&
        length >= (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t)) {
      kernel = memory[SK_MEMINFO_DROPS];
    }
    return kernel + m_sendDrops.load(std::memory_order_relaxed);
  }

  void Receive() {
    m_socket.async_wait(udp::socket::wait_read, [this](asio::error_code error) {
      if (error == asio::error::operation_aborted) return;
      if (!error) Drain();
      Receive();
    });
  }

 private:
  void Drain() {
    const int fd = m_socket.native_handle();
    // A bounded batch, so that the loop's streams get their turn.
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const ssize_t n = ::recvfrom(fd, m_buffer.get(), kBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer),
                                   &peerLength);
      if (n < 0) return;  // EAGAIN: all read
      const auto length = static_cast<std::size_t>(n);
      DatagramHead head;
      if (ReadHead(m_buffer.get(), length, &head)) {
        SpendThreadCpu(m_spendNs);
        head.echoedNs = MonotonicNs();
        WriteHead(head, m_buffer.get());
      }
      // A full send buffer drops the echo as a network would; it is counted.
      if (::sendto(fd, m_buffer.get(), length, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), peerLength) < 0) {
        m_sendDrops.fetch_add(1, std::memory_order_relaxed);
      } else {
        m_echoed->fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  udp::socket m_socket;
  std::int64_t m_spendNs;
  // Not zeroed: its pages are touched only by datagrams (a loop of another
  // traffic never writes them).
  std::unique_ptr<char[]> m_buffer{new char[kBufferSize]};
  std::atomic<std::uint64_t>* m_echoed;
  std::atomic<int> m_fd{-1};
  std::atomic<std::uint64_t> m_sendDrops{0};
};

std::uint16_t PortOf(const UpstreamSettings& settings, TrafficKind kind) {
  return settings.fixedKind == kind ? settings.fixedPort : 0;
}

}  // namespace

int DefaultUpstreamLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxDefaultLoops);
}

struct Upstream::Loop {
  Loop(std::int64_t spendNs, Upstream* owner)
      : echo(io, StreamMode::kEcho, spendNs, &owner->m_connections),
        sink(io, StreamMode::kSink, spendNs, &owner->m_connections),
        source(io, StreamMode::kSource, spendNs, &owner->m_connections),
        udpEcho(io, spendNs, &owner->m_datagrams),
        http(io, spendNs, &owner->m_answers) {}
  asio::io_context io;
  StreamServer echo, sink, source;
  DatagramEcho udpEcho;
  HttpServer http;
  std::thread thread;
};

Upstream::Upstream() = default;
Upstream::~Upstream() { Stop(); }

bool Upstream::Start(const UpstreamSettings& settings) {
  Stop();
  m_error.clear();
  asio::error_code error;
  const auto ip = asio::ip::make_address(settings.address, error);
  if (error) {
    m_error = "bad address " + settings.address;
    return false;
  }
  // The fixed port belongs to the echo for tcp-rr, the source (or the sink,
  // for an upload) for tcp-bulk.
  const TrafficKind sinkKind = settings.fixedBulkUp ? TrafficKind::kTcpBulk : TrafficKind::kNone;
  const TrafficKind sourceKind = settings.fixedBulkUp ? TrafficKind::kNone : TrafficKind::kTcpBulk;
  if (settings.fixedPort != 0 && settings.fixedKind != TrafficKind::kNone &&
      !PortFree(settings.address, settings.fixedPort, settings.fixedKind == TrafficKind::kUdp)) {
    m_error = "cannot listen on " + settings.address + ":" + std::to_string(settings.fixedPort) + ": the port is in use";
    return false;
  }
  const int loops = settings.loops > 0 ? settings.loops : DefaultUpstreamLoops();
  // The servers the run's traffic uses: a tcp-rr run binds no sink, source,
  // UDP echo or HTTP server on any loop.
  const bool every = !settings.onlyFixedKind || settings.fixedKind == TrafficKind::kNone;
  const bool bulk = settings.fixedKind == TrafficKind::kTcpBulk;
  const Served served{every || settings.fixedKind == TrafficKind::kTcpRr, every || (bulk && settings.fixedBulkUp),
                      every || (bulk && !settings.fixedBulkUp), every || settings.fixedKind == TrafficKind::kUdp,
                      every || settings.fixedKind == TrafficKind::kHttp};
  std::vector<std::unique_ptr<Loop>> made;
  UpstreamPorts ports{PortOf(settings, TrafficKind::kTcpRr), PortOf(settings, sinkKind), PortOf(settings, sourceKind),
                      PortOf(settings, TrafficKind::kUdp), PortOf(settings, TrafficKind::kHttp)};
  for (int i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>(settings.serviceCpuNs, this);
    // The first loop's listeners take the ports (ephemeral ones get theirs);
    // the others join them there.
    for (auto [bind, port, wanted] : {std::tuple{&loop->echo, &ports.tcpEcho, served.echo},
                                      std::tuple{&loop->sink, &ports.tcpSink, served.sink},
                                      std::tuple{&loop->source, &ports.tcpSource, served.source}}) {
      if (!wanted) continue;
      m_error = bind->Bind(tcp::endpoint(ip, *port));
      if (!m_error.empty()) return false;
      *port = bind->Port();
    }
    if (served.udp) {
      m_error = loop->udpEcho.Bind(udp::endpoint(ip, ports.udpEcho));
      if (!m_error.empty()) return false;
      ports.udpEcho = loop->udpEcho.Port();
    }
    if (served.http) {
      m_error = loop->http.Bind(tcp::endpoint(ip, ports.http));
      if (!m_error.empty()) return false;
      ports.http = loop->http.Port();
    }
    made.push_back(std::move(loop));
  }
  for (auto& loop : made) {
    if (served.echo) loop->echo.Accept();
    if (served.sink) loop->sink.Accept();
    if (served.source) loop->source.Accept();
    if (served.udp) loop->udpEcho.Receive();
    if (served.http) loop->http.Accept();
  }
  m_served = served;
  // The servers' threads take no signals: those are for the program's own
  // handling (an interrupt ends a run in order), and a thread that does not
  // block them would take the default.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    for (auto& loop : made) loop->thread = std::thread([io = &loop->io] { io->run(); });
  } catch (const std::system_error& e) {
    m_error = std::string("cannot start the servers' threads: ") + e.what();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  m_loops = std::move(made);
  if (!m_error.empty()) {
    Stop();
    return false;
  }
  m_ports = ports;
  return true;
}

void Upstream::Stop() {
  for (auto& loop : m_loops) loop->io.stop();
  for (auto& loop : m_loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  m_loops.clear();
  m_ports = {};
  m_served = {};
}

int Upstream::Loops() const noexcept { return static_cast<int>(m_loops.size()); }

int Upstream::HttpBacklog() const { return m_loops.empty() || !m_served.http ? -1 : m_loops.front()->http.Backlog(); }

std::vector<std::int64_t> Upstream::LoopCpuNs() const {
  std::vector<std::int64_t> used;
  for (const auto& loop : m_loops) {
    clockid_t clock{};
    timespec spent{};
    if (!loop->thread.joinable() || pthread_getcpuclockid(loop->thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &spent) != 0) {
      return {};
    }
    used.push_back(static_cast<std::int64_t>(spent.tv_sec) * 1'000'000'000 + spent.tv_nsec);
  }
  return used;
}

std::uint64_t Upstream::DatagramsDropped() const {
  std::uint64_t dropped = 0;
  if (!m_served.udp) return 0;
  for (const auto& loop : m_loops) dropped += loop->udpEcho.Dropped();
  return dropped;
}

std::uint16_t Upstream::PortFor(TrafficKind kind, bool bulkUp) const noexcept {
  switch (kind) {
    case TrafficKind::kTcpRr:
      return m_ports.tcpEcho;
    case TrafficKind::kTcpBulk:
      return bulkUp ? m_ports.tcpSink : m_ports.tcpSource;
    case TrafficKind::kUdp:
      return m_ports.udpEcho;
    case TrafficKind::kHttp:
      return m_ports.http;
    case TrafficKind::kNone:
      break;
  }
  return 0;
}

}  // namespace nwtraffic
