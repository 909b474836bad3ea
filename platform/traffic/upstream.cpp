/*
 * Runs TCP echo, sink and source servers and a UDP echo on one asio loop thread, and an HTTP
 * server on a thread of its own with a worker pool. Start binds the sockets, posts the first
 * accepts and the first receive, starts both threads and waits for HTTP to serve before it stores
 * them as members. From then on each completion handler posts the next operation on the loop
 * thread, so the streams need no lock; the two counters are atomic because other threads may read
 * them. Stop ends HTTP, then the loop, and zeroes the ports.
 */
#include "upstream.h"

#include <httplib.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <asio.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "wire.h"

namespace nwtraffic {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr std::size_t kChunk = 64 * 1024;

// One accepted stream; `mode` picks what it does with it.
enum class StreamMode { kEcho, kSink, kSource };

// Each pending handler holds a shared_ptr to the stream, so the stream lives as long as an
// operation is outstanding and its socket closes when a handler returns without posting another.
// It must therefore be owned by a shared_ptr before Begin runs.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(tcp::socket socket, StreamMode mode) : m_socket(std::move(socket)), m_mode(mode) {}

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
  // In echo mode the next read waits until async_write has sent all n bytes, since both use
  // m_buffer and a read in between would overwrite unsent data. A peer that does not read its echo
  // thus also stops being read. The peer's end of stream arrives as an error and ends the chain.
  void ReadMore() {
    m_socket.async_read_some(asio::buffer(m_buffer), [self = shared_from_this()](asio::error_code error, std::size_t n) {
      if (error) return;
      if (self->m_mode == StreamMode::kSink) {
        self->ReadMore();
        return;
      }
      asio::async_write(self->m_socket, asio::buffer(self->m_buffer.data(), n),
                        [self](asio::error_code writeError, std::size_t) {
                          if (!writeError) self->ReadMore();
                        });
    });
  }

  // A short write needs no bookkeeping: every byte is 'x', so each write can start at the front of
  // the buffer again. The chain ends when a write fails, for instance once the peer has closed.
  void WriteMore() {
    m_socket.async_write_some(asio::buffer(m_buffer), [self = shared_from_this()](asio::error_code error, std::size_t) {
      if (!error) self->WriteMore();
    });
  }

  tcp::socket m_socket;
  StreamMode m_mode;
  std::vector<char> m_buffer;
};

class StreamServer {
 public:
  StreamServer(asio::io_context& io, StreamMode mode, std::atomic<std::uint64_t>* accepted)
      : m_acceptor(io), m_mode(mode), m_accepted(accepted) {}

  // Returns an empty string on success. After a failure the later steps are skipped, so the first
  // error is the one reported. Port 0 lets the system choose, and Port() then reads the number
  // from the socket.
  std::string Bind(const std::string& address, std::uint16_t port) {
    asio::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address(address, error), port);
    if (error) return "bad address " + address;
    m_acceptor.open(endpoint.protocol(), error);
    if (!error) m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) m_acceptor.bind(endpoint, error);
    if (!error) m_acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return "cannot listen on " + address + ":" + std::to_string(port) + ": " + error.message();
    return {};
  }
  std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

  // The handler holds a bare `this`, so the server must outlive the loop's run; Stop joins the
  // thread before it destroys the Loop. An error other than an abort does not end the chain.
  void Accept() {
    m_acceptor.async_accept([this](asio::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        m_accepted->fetch_add(1, std::memory_order_relaxed);
        std::make_shared<Stream>(std::move(socket), m_mode)->Begin();
      }
      Accept();
    });
  }

 private:
  tcp::acceptor m_acceptor;
  StreamMode m_mode;
  std::atomic<std::uint64_t>* m_accepted;
};

// One buffer and one peer address serve every datagram: the next receive is posted only after the
// reply has been sent, so neither is overwritten while in use.
class DatagramEcho {
 public:
  DatagramEcho(asio::io_context& io, std::atomic<std::uint64_t>* echoed) : m_socket(io), m_echoed(echoed) {}

  std::string Bind(const std::string& address, std::uint16_t port) {
    asio::error_code error;
    const udp::endpoint endpoint(asio::ip::make_address(address, error), port);
    if (error) return "bad address " + address;
    m_socket.open(endpoint.protocol(), error);
    if (!error) m_socket.bind(endpoint, error);
    if (error) return "cannot bind udp " + address + ":" + std::to_string(port) + ": " + error.message();
    // Room for bursts of many threads' datagrams.
    m_socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), error);
    return {};
  }
  std::uint16_t Port() const { return m_socket.local_endpoint().port(); }

  void Receive() {
    m_socket.async_receive_from(asio::buffer(m_buffer), m_peer, [this](asio::error_code error, std::size_t n) {
      if (error == asio::error::operation_aborted) return;
      if (!error) {
        DatagramHead head;
        if (ReadHead(m_buffer.data(), n, &head)) {
          head.echoedNs = MonotonicNs();
          WriteHead(head, m_buffer.data());
        }
        // Sent at once, synchronously: a datagram socket does not block here,
        // and a full buffer drops the datagram as a network would.
        asio::error_code ignored;
        m_socket.send_to(asio::buffer(m_buffer.data(), n), m_peer, 0, ignored);
        m_echoed->fetch_add(1, std::memory_order_relaxed);
      }
      Receive();
    });
  }

 private:
  udp::socket m_socket;
  udp::endpoint m_peer;
  std::array<char, 65536> m_buffer{};
  std::atomic<std::uint64_t>* m_echoed;
};

// cpp-httplib binds with SO_REUSEPORT, so a second server on a port in use
// would bind too and share it; a plain bind tells whether the port is free.
bool StreamPortFree(const std::string& address, std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor probe(io);
  asio::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address(address, error), port);
  if (!error) probe.open(endpoint.protocol(), error);
  if (!error) probe.bind(endpoint, error);
  return !error;
}

// Only the kind named by fixedKind gets the fixed port. With fixedKind kUdp and fixedPort 5000,
// kUdp gives 5000 and kHttp gives 0, an ephemeral port.
std::uint16_t PortOf(const UpstreamSettings& settings, TrafficKind kind) {
  return settings.fixedKind == kind ? settings.fixedPort : 0;
}

}  // namespace

struct Upstream::Loop {
  // Declared first so that it is destroyed last: the servers' sockets refer to it.
  asio::io_context io;
  std::unique_ptr<StreamServer> echo, sink, source;
  std::unique_ptr<DatagramEcho> udpEcho;
  std::thread thread;
};

struct Upstream::Http {
  httplib::Server server;
  std::thread thread;
};

Upstream::Upstream() = default;
Upstream::~Upstream() { Stop(); }

bool Upstream::Start(const UpstreamSettings& settings) {
  Stop();
  m_error.clear();
  auto loop = std::make_unique<Loop>();
  loop->echo = std::make_unique<StreamServer>(loop->io, StreamMode::kEcho, &m_connections);
  loop->sink = std::make_unique<StreamServer>(loop->io, StreamMode::kSink, &m_connections);
  loop->source = std::make_unique<StreamServer>(loop->io, StreamMode::kSource, &m_connections);
  loop->udpEcho = std::make_unique<DatagramEcho>(loop->io, &m_datagrams);
  // The fixed port belongs to the echo for tcp-rr, the source (or the sink,
  // for an upload) for tcp-bulk.
  StreamServer* bulk = settings.fixedBulkUp ? loop->sink.get() : loop->source.get();
  StreamServer* other = settings.fixedBulkUp ? loop->source.get() : loop->sink.get();
  for (auto [server, kind] : {std::pair{loop->echo.get(), TrafficKind::kTcpRr}, std::pair{bulk, TrafficKind::kTcpBulk},
                              std::pair{other, TrafficKind::kNone}}) {
    // kNone is handled apart because PortOf would match it against the default fixedKind, also
    // kNone, and hand a fixedPort to the second bulk server.
    m_error = server->Bind(settings.address, kind == TrafficKind::kNone ? 0 : PortOf(settings, kind));
    if (!m_error.empty()) return false;
  }
  m_error = loop->udpEcho->Bind(settings.address, PortOf(settings, TrafficKind::kUdp));
  if (!m_error.empty()) return false;

  auto http = std::make_unique<Http>();
  // A kept-alive connection holds a worker, so the pool bounds how many are served at once. The
  // floor is 4: asking for 2 gives 4, asking for 8 gives 8.
  const int pool = std::max(settings.httpConnections, 4);
  http->server.new_task_queue = [pool] { return new httplib::ThreadPool(static_cast<std::size_t>(pool)); };
  http->server.set_tcp_nodelay(true);
  for (auto [path, bytes] : {std::pair{"/1k", 1000}, std::pair{"/64k", 64000}, std::pair{"/1m", 1000000}}) {
    const std::string body(static_cast<std::size_t>(bytes), 'x');
    http->server.Get(path, [body](const httplib::Request&, httplib::Response& response) {
      response.set_content(body, "application/octet-stream");
    });
  }
  http->server.Get(R"(/bytes/(\d{1,9}))", [](const httplib::Request& request, httplib::Response& response) {
    // The route takes at most nine digits, so the value is at most 999999999 and stoul cannot
    // overflow.
    const auto bytes = std::stoul(request.matches[1].str());
    response.set_content(std::string(bytes, 'x'), "application/octet-stream");
  });
  const std::uint16_t httpPort = PortOf(settings, TrafficKind::kHttp);
  if (httpPort != 0) {
    if (!StreamPortFree(settings.address, httpPort) || !http->server.bind_to_port(settings.address, httpPort)) {
      m_error = "cannot listen on " + settings.address + ":" + std::to_string(httpPort) + " (http)";
      return false;
    }
    m_ports.http = httpPort;
  } else {
    const int bound = http->server.bind_to_any_port(settings.address);
    if (bound <= 0) {
      m_error = "cannot listen on " + settings.address + " (http)";
      return false;
    }
    m_ports.http = static_cast<std::uint16_t>(bound);
  }

  m_ports.tcpEcho = loop->echo->Port();
  m_ports.tcpSink = loop->sink->Port();
  m_ports.tcpSource = loop->source->Port();
  m_ports.udpEcho = loop->udpEcho->Port();
  // The first operations are posted before the thread starts: run() returns at once when the loop
  // has no work.
  loop->echo->Accept();
  loop->sink->Accept();
  loop->source->Accept();
  loop->udpEcho->Receive();
  {
    // The servers' threads (and the HTTP pool they start) take no signals:
    // those are for the program's own handling (an interrupt ends a run in
    // order), and a thread that does not block them would take the default.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so blocking here covers both threads; the old mask
    // is put back on success and on failure.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      loop->thread = std::thread([io = &loop->io] { io->run(); });
      http->thread = std::thread([server = &http->server] { server->listen_after_bind(); });
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      m_error = std::string("cannot start the servers' threads: ") + e.what();
      // The HTTP thread can fail to start after the loop thread is running. That one must be
      // joined, as destroying a joinable std::thread ends the program.
      if (loop->thread.joinable()) {
        loop->io.stop();
        loop->thread.join();
      }
      return false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // A stop before the server runs would be lost (and the join would wait for
  // ever): return once it serves.
  while (!http->server.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The threads hold raw pointers into Loop and Http; moving the unique_ptrs leaves those objects
  // where they are.
  m_loop = std::move(loop);
  m_http = std::move(http);
  return true;
}

// May be called again or before any Start: whatever is not there is skipped. The connection and
// datagram counters are kept and go on across restarts.
void Upstream::Stop() {
  if (m_http) {
    // listen_after_bind may not have started its loop yet; stop until it has ended.
    m_http->server.stop();
    m_http->thread.join();
    m_http.reset();
  }
  if (m_loop) {
    m_loop->io.stop();
    m_loop->thread.join();
    m_loop.reset();
  }
  m_ports = {};
}

std::int64_t Upstream::LoopCpuNs() const {
  if (!m_loop || !m_loop->thread.joinable()) return -1;
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(m_loop->thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
  return static_cast<std::int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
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
