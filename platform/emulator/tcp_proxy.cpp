#include "tcp_proxy.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <unordered_map>

#include "arrival.h"
#include "connection_faults.h"
#include "departure_timer.h"
#include "piece.h"

namespace nwemu {
namespace {

using asio::ip::tcp;
using wanscript::Direction;

// What a direction holds, queued or on its delay line, before it stops
// reading from its sender: the window of the emulated path. With a delay d
// it caps one connection at kStreamWindow / d (1 MiB over 20 ms: 400 Mbit/s).
constexpr std::size_t kStreamWindow = 1024 * 1024;
// Reads per wake-up before the other sockets get a turn.
constexpr int kReadsPerWake = 8;
// Behind a rate cap a read is one segment of about 2 ms of the link (at
// least 1000 bytes), so that a slow link delivers a steady trickle rather
// than a whole read buffer at once after a long silence.
constexpr std::size_t kMinSegment = 1000;

std::size_t SegmentSize(const wanscript::Impairment& impairment) {
  const std::uint64_t bps = impairment.rate.bitsPerSecond;
  if (bps == 0) return Engine::kScratchSize;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bps / 8 / 500, kMinSegment, Engine::kScratchSize));
}
// After a failed accept (out of descriptors, say), wait before the next.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(20);

bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Both ends of a flow: no Nagle delay on top of the emulated one, reads and
// writes that never block the loop, and kernel arrival stamps.
void PrepareSocket(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  EnableArrivalStamps(socket.native_handle());
}

class TcpRouteServer;

class TcpFlow : public std::enable_shared_from_this<TcpFlow> {
 public:
  TcpFlow(TcpRouteServer& route, tcp::socket client);
  void Start();
  void Close();
  // Ends both sides with RST instead of FIN.
  void Reset();

 private:
  // One direction: what it reads from, writes to, and holds in between.
  struct Side {
    Side(Engine& engine, Direction d, tcp::socket* src, tcp::socket* dst, DirectionCounters* c,
         std::uint64_t seed)
        : direction(d), from(src), to(dst), counters(c), shaper(seed), departure(engine), resume(engine.Io()) {}
    Direction direction;
    tcp::socket* from;
    tcp::socket* to;
    DirectionCounters* counters;
    DirectionShaper shaper;
    RateClock clock;
    std::deque<Piece> queue;  // in order: streams never reorder
    std::size_t queued = 0;
    DepartureTimer departure;  // the head piece's
    asio::steady_timer resume;  // the end of a back-pressure pause
    bool resumeArmed = false;
    bool reading = false;
    bool writing = false;
    bool paused = false;
    bool eof = false;       // the sender has finished
    bool shutDown = false;  // the end has been passed on
    Nanos notBefore = 0;    // nothing counts as sent before the handshake ended
  };

  Engine& engine();
  void Connect();
  void Read(Side& s);
  void OnReadable(Side& s);
  void Admit(Side& s, std::size_t n, bool end, Nanos arrived);
  void Pump(Side& s);
  void ArmTimer(Side& s, Nanos due);
  void MaybeResume(Side& s, Nanos now);
  bool CanWrite(const Side& s) const { return s.direction == Direction::kDown || m_connected; }

  TcpRouteServer& m_route;
  tcp::socket m_client;
  tcp::socket m_upstream;
  asio::steady_timer m_connectTimer;
  bool m_connected = false;
  bool m_closed = false;
  Side m_up;
  Side m_down;
  ConnectionFaults m_faults;
};

class TcpRouteServer final : public RouteServer {
 public:
  TcpRouteServer(Engine& engine, const wanscript::Route& route)
      : m_engine(engine), m_route(route), m_acceptor(engine.Io()), m_backoff(engine.Io()) {}

  bool Open(std::string* error) {
    asio::ip::address listen, upstream;
    if (!RouteAddresses(m_route, &listen, &upstream, error)) return false;
    m_upstream = tcp::endpoint(upstream, m_route.upstream.port);
    const tcp::endpoint endpoint(listen, m_route.listen.port);
    asio::error_code ec;
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *error = ListenError(m_route, ec.message());
      return false;
    }
    const auto local = m_acceptor.local_endpoint(ec);
    m_bound = BoundRoute{m_route.name, "tcp", local.address().to_string(), local.port()};
    m_counters = m_engine.Register(m_bound);
    Accept();
    return true;
  }

  BoundRoute Bound() const override { return m_bound; }

  void Close() override {
    asio::error_code ec;
    m_acceptor.close(ec);
    m_backoff.cancel();
    auto flows = std::move(m_flows);
    m_flows.clear();
    for (auto& [raw, flow] : flows) flow->Close();
  }

  void Forget(TcpFlow* flow) { m_flows.erase(flow); }

  Engine& engine() { return m_engine; }
  RouteCounters& counters() { return *m_counters; }
  const tcp::endpoint& upstream() const { return m_upstream; }

 private:
  void Accept() {
    m_acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) return;
      if (ec) {
        m_backoff.expires_after(kAcceptBackoff);
        m_backoff.async_wait([this](const asio::error_code& waited) {
          if (!waited) Accept();
        });
        return;
      }
      auto flow = std::make_shared<TcpFlow>(*this, std::move(socket));
      m_flows.emplace(flow.get(), flow);
      flow->Start();
      Accept();
    });
  }

  Engine& m_engine;
  wanscript::Route m_route;
  tcp::acceptor m_acceptor;
  asio::steady_timer m_backoff;
  tcp::endpoint m_upstream;
  BoundRoute m_bound;
  RouteCounters* m_counters = nullptr;
  std::unordered_map<TcpFlow*, std::shared_ptr<TcpFlow>> m_flows;
};

TcpFlow::TcpFlow(TcpRouteServer& route, tcp::socket client)
    : m_route(route),
      m_client(std::move(client)),
      m_upstream(route.engine().Io()),
      m_connectTimer(route.engine().Io()),
      m_up(route.engine(), Direction::kUp, &m_client, &m_upstream, &route.counters().up,
           route.engine().NextSeed()),
      m_down(route.engine(), Direction::kDown, &m_upstream, &m_client, &route.counters().down,
             route.engine().NextSeed()),
      m_faults(route.engine().Io()) {}

Engine& TcpFlow::engine() { return m_route.engine(); }

void TcpFlow::Start() {
  ++m_up.counters->flows;
  ++m_down.counters->flows;
  PrepareSocket(m_client);
  // The SYN crosses the up direction and the SYN-ACK the down one, as pieces
  // of no size: they take the delay, jitter and loss of their direction.
  auto& profile = engine().Profile();
  const Nanos now = Now();
  if (!m_faults.Begin(engine(), now, m_route.counters(), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->Reset();
      })) {
    return Reset();
  }
  const auto& up = profile.At(Direction::kUp, now);
  const Verdict syn = m_up.shaper.Admit(now, 0, PieceKind::kStream, up,
                                        LinkFor(engine(), Direction::kUp, up, &m_up.clock),
                                        profile.RoundTrip(now));
  const auto& down = profile.At(Direction::kDown, syn.due);
  const Verdict synAck = m_down.shaper.Admit(
      syn.due, 0, PieceKind::kStream, down, LinkFor(engine(), Direction::kDown, down, &m_down.clock),
      profile.RoundTrip(syn.due));
  m_up.notBefore = synAck.due;
  Read(m_up);
  if (syn.due <= now) {
    Connect();
    return;
  }
  m_connectTimer.expires_at(ToTimePoint(syn.due));
  m_connectTimer.async_wait([self = shared_from_this()](const asio::error_code& waited) {
    if (!waited && !self->m_closed) self->Connect();
  });
}

void TcpFlow::Connect() {
  m_upstream.async_connect(m_route.upstream(), [self = shared_from_this()](const asio::error_code& ec) {
    if (self->m_closed) return;
    if (ec) {
      self->Close();
      return;
    }
    PrepareSocket(self->m_upstream);
    self->m_connected = true;
    self->Read(self->m_down);
    self->Pump(self->m_up);
  });
}

void TcpFlow::Read(Side& s) {
  if (s.reading || s.eof || s.paused || m_closed) return;
  s.reading = true;
  s.from->async_wait(tcp::socket::wait_read, [self = shared_from_this(), &s](const asio::error_code& ec) {
    s.reading = false;
    if (self->m_closed) return;
    if (ec) {
      self->Close();
      return;
    }
    self->OnReadable(s);
  });
}

void TcpFlow::OnReadable(Side& s) {
  const std::size_t segment = SegmentSize(engine().Profile().At(s.direction, Now()));
  for (int i = 0; i < kReadsPerWake; ++i) {
    std::size_t want = segment;
    if (const auto cut = m_faults.Limit(s.direction, &want); cut != ConnectionFaults::Cut::kNone) {
      return cut == ConnectionFaults::Cut::kReset ? Reset() : Admit(s, 0, true, Now());
    }
    const Received got = ReceiveStamped(s.from->native_handle(), engine().Scratch(), want);
    if (got.bytes < 0) {
      if (got.error == EAGAIN || got.error == EWOULDBLOCK) break;
      Close();
      return;
    }
    if (got.bytes == 0) {
      Admit(s, 0, true, got.arrival);
      return;
    }
    const auto n = static_cast<std::size_t>(got.bytes);
    Admit(s, n, false, got.arrival);
    if (m_closed || s.paused) return;
    // A short read has almost surely emptied the socket; the wait re-arms the
    // readiness, so anything that came since still wakes us, without a
    // read that finds nothing.
    if (n < want) break;
  }
  Read(s);
}

void TcpFlow::Admit(Side& s, std::size_t n, bool end, Nanos arrived) {
  auto& profile = engine().Profile();
  const Nanos now = Now();
  const Nanos arrival = std::max(arrived, s.notBefore);
  const auto& impairment = profile.At(s.direction, arrival);
  RateClock* link = LinkFor(engine(), s.direction, impairment, &s.clock);
  // The sender's end (FIN) travels like a piece of no size, behind the data.
  Verdict verdict = s.shaper.Admit(arrival, n, PieceKind::kStream, impairment, link, profile.RoundTrip(arrival));
  if (!m_faults.Pass(s.direction, n, end, &verdict.due)) return Close();
  if (verdict.lost) ++s.counters->lost;
  if (end) s.eof = true;
  const char* data = engine().Scratch();
  std::size_t written = 0;
  const bool direct = !end && s.queue.empty() && !s.writing && CanWrite(s) && verdict.due <= now;
  if (direct) {
    // Due at once with nothing ahead of it: straight from the read buffer.
    s.departure.Depart(verdict.due, now);
    asio::error_code ec;
    written = s.to->write_some(asio::buffer(data, n), ec);
    if (ec && !WouldBlock(ec)) {
      Close();
      return;
    }
    if (ec) written = 0;
    s.counters->bytes += written;
    if (written == n) {
      ++s.counters->packets;
      return;
    }
  }
  Piece piece = Piece::Copy(verdict.due, data + written, n - written);
  piece.started = direct;
  s.queued += piece.size;
  s.counters->queueBytes += piece.size;
  s.queue.push_back(std::move(piece));
  if (!end && (s.queued >= kStreamWindow || DirectionShaper::QueueFull(now, impairment, *link))) {
    s.paused = true;
    MaybeResume(s, now);
  }
  Pump(s);
}

void TcpFlow::Pump(Side& s) {
  if (m_closed || s.writing || !CanWrite(s)) return;
  const Nanos now = Now();
  while (!s.queue.empty()) {
    Piece& piece = s.queue.front();
    if (s.departure.Early(piece.due, now)) {
      ArmTimer(s, piece.due);
      break;
    }
    if (piece.size == 0) {
      // The sender's end, passed on once everything before it is delivered.
      s.queue.pop_front();
      s.shutDown = true;
      asio::error_code ignored;
      s.to->shutdown(tcp::socket::shutdown_send, ignored);
      if (m_up.shutDown && m_down.shutDown) Close();
      return;
    }
    if (!piece.started) {
      s.departure.Depart(piece.due, now);
      piece.started = true;
    }
    asio::error_code ec;
    const std::size_t written =
        s.to->write_some(asio::buffer(piece.data.get() + piece.offset, piece.size - piece.offset), ec);
    if (WouldBlock(ec)) {
      s.writing = true;
      s.to->async_wait(tcp::socket::wait_write, [self = shared_from_this(), &s](const asio::error_code& waited) {
        s.writing = false;
        if (self->m_closed) return;
        if (waited) {
          self->Close();
          return;
        }
        self->Pump(s);
      });
      break;
    }
    if (ec) {
      Close();
      return;
    }
    piece.offset += static_cast<std::uint32_t>(written);
    s.counters->bytes += written;
    if (piece.offset == piece.size) {
      ++s.counters->packets;
      s.queued -= piece.size;
      s.counters->queueBytes -= piece.size;
      s.queue.pop_front();
    }
  }
  MaybeResume(s, now);
}

void TcpFlow::ArmTimer(Side& s, Nanos due) {
  if (s.departure.ArmedFor(due)) return;
  s.departure.Arm(due, m_closed, [self = shared_from_this(), &s] { self->Pump(s); });
}

void TcpFlow::MaybeResume(Side& s, Nanos now) {
  if (!s.paused || s.resumeArmed || m_closed) return;
  if (s.queued >= kStreamWindow) return;  // resumes as deliveries leave
  const auto& impairment = engine().Profile().At(s.direction, now);
  const RateClock* link = LinkFor(engine(), s.direction, impairment, &s.clock);
  if (DirectionShaper::QueueFull(now, impairment, *link)) {
    // Resume once the link has worked its backlog below the queue limit.
    const Nanos at = link->WhenBacklogAtMost(impairment.rate.queueBytes, impairment.rate.bitsPerSecond) + 1000;
    s.resumeArmed = true;
    s.resume.expires_at(ToTimePoint(std::max(at, now + 1000)));
    s.resume.async_wait([self = shared_from_this(), &s](const asio::error_code& ec) {
      s.resumeArmed = false;
      if (ec || self->m_closed) return;
      self->MaybeResume(s, Now());
    });
    return;
  }
  s.paused = false;
  Read(s);
}

void TcpFlow::Reset() {
  if (m_closed) return;
  ConnectionFaults::ResetOnClose(m_client);
  ConnectionFaults::ResetOnClose(m_upstream);
  Close();
}

void TcpFlow::Close() {
  if (m_closed) return;
  m_closed = true;
  const auto self = shared_from_this();
  for (Side* s : {&m_up, &m_down}) {
    s->counters->queueBytes -= static_cast<std::int64_t>(s->queued);
    s->queued = 0;
    s->queue.clear();
    s->departure.Cancel();
    s->resume.cancel();
  }
  m_connectTimer.cancel();
  m_faults.Cancel();
  asio::error_code ignored;
  m_client.close(ignored);
  m_upstream.close(ignored);
  m_route.Forget(this);
}

}  // namespace

std::unique_ptr<RouteServer> OpenTcpRoute(Engine& engine, const wanscript::Route& route,
                                          std::string* error) {
  auto server = std::make_unique<TcpRouteServer>(engine, route);
  if (!server->Open(error)) return nullptr;
  return server;
}

}  // namespace nwemu
