#include "tcp_proxy.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <unordered_map>

#include "arrival.h"
#include "connection_faults.h"
#include "departure_timer.h"
#include "handshake.h"
#include "piece.h"

namespace nwemu {
namespace {

using asio::ip::tcp;
using wanscript::Direction;

// What a direction holds, queued or on its delay line, before it stops
// reading from its sender: the window of the emulated path. All flows
// together hold no more than the program's memory budget. With a delay d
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
// How often a reset waiting for the bytes ahead of it to leave looks again:
// soon at first, less often for a receiver that is slow to read them.
constexpr Nanos kFirstDrainPoll = 1'000'000;
constexpr Nanos kLastDrainPoll = 100'000'000;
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
        : direction(d),
          from(src),
          to(dst),
          counters(c),
          shaper(seed),
          departure(engine),
          resume(engine.Io()),
          drain(engine.Io()) {}
    Direction direction;
    tcp::socket* from;
    tcp::socket* to;
    DirectionCounters* counters;
    DirectionShaper shaper;
    RateClock clock;
    std::deque<Piece> queue;  // in order: streams never reorder
    std::size_t queued = 0;
    DepartureTimer departure;  // the head piece's
    os::PreciseTimer resume;  // the end of a back-pressure pause
    asio::steady_timer drain;   // a reset waits for the bytes before it to leave
    bool resumeArmed = false;
    bool memoryWait = false;  // paused until the program's memory budget has room
    bool reading = false;
    bool writing = false;
    bool paused = false;
    bool eof = false;         // the sender has finished (FIN or reset): nothing more to read
    bool resetQueued = false; // the sender's reset is on its way
    bool resetAtEnd = false;  // the sender is gone: its end, once read, is a reset
    bool shutDown = false;    // the FIN has been passed on
    bool failed = false;      // the receiver is gone: nothing more can be delivered
    Nanos notBefore = 0;      // nothing counts as sent before the handshake ended
    Nanos readyAt = 0;        // when the receiver could first be written to
    Nanos drainPoll = kFirstDrainPoll;
  };

  Engine& engine();
  void Handshake(int retry);
  template <class Then>
  void WaitUntil(Nanos at, Then then);
  void Connect();
  void Read(Side& s);
  void OnReadable(Side& s);
  enum class End { kNone, kFin, kReset };
  void Admit(Side& s, std::size_t n, End end, Nanos arrived);
  void Pump(Side& s);
  void ArmTimer(Side& s, Nanos due);
  void MaybeResume(Side& s, Nanos now);
  bool CanWrite(const Side& s) const { return s.direction == Direction::kDown || m_connected; }
  // The peer behind `socket` reset the connection (or failed): what goes to
  // it is discarded, and its reset follows what it sent. `readToEnd`: its
  // last bytes have been read already.
  void PeerGone(tcp::socket& socket, bool readToEnd);
  // Queues a reset for `due` behind what the direction holds.
  void QueueReset(Side& s, Nanos due);
  // Passes a reset on: once every byte before it has left, the receiver's
  // connection is aborted (SO_LINGER 0 sends an RST).
  void DeliverReset(Side& s);
  void Discard(Side& s);

  TcpRouteServer& m_route;
  tcp::socket m_client;
  tcp::socket m_upstream;
  asio::steady_timer m_connectTimer;
  bool m_connected = false;
  bool m_closed = false;
  Nanos m_handshakeStart = 0;
  Nanos m_connectStarted = 0;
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
  // Faults are drawn at the accept, before the handshake crosses the path.
  if (!m_faults.Begin(engine(), Now(), m_route.counters(), [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->Reset();
      })) {
    return Reset();
  }
  m_handshakeStart = Now();
  Handshake(0);
}

void TcpFlow::Handshake(int retry) {
  // The handshake's packets cross the path as pieces of no size: they take
  // the delay and jitter of their direction, and a loss costs a
  // retransmission timeout. Each attempt reads the profile in force when it
  // is sent.
  auto& profile = engine().Profile();
  const Nanos now = Now();
  const HandshakeAttempt attempt =
      TryHandshake(HandshakeRetryAt(m_handshakeStart, retry), [this, &profile](Direction d, Nanos sent, bool lossy) {
        Side& s = d == Direction::kUp ? m_up : m_down;
        wanscript::Impairment impairment = profile.At(d, sent);
        if (lossy && s.shaper.SampleLoss(impairment.loss)) return std::optional<Nanos>();
        impairment.loss = {};
        return std::optional<Nanos>(s.shaper
                                        .Admit(sent, 0, PieceKind::kStream, impairment,
                                               LinkFor(engine(), d, impairment, &s.clock), profile.RoundTrip(sent))
                                        .due);
      });
  if (attempt.synLost) ++m_up.counters->lost;
  if (attempt.synAckLost) ++m_down.counters->lost;
  if (attempt.Lost()) {
    if (retry == kSynRetries) {
      // The client's connect would have failed; it already holds a
      // connection, so a reset is the nearest it can be told.
      m_up.failed = true;
      m_up.eof = m_down.eof = true;
      QueueReset(m_down, HandshakeRetryAt(m_handshakeStart, retry + 1));
      return;
    }
    WaitUntil(HandshakeRetryAt(m_handshakeStart, retry + 1), [retry](TcpFlow& flow) { flow.Handshake(retry + 1); });
    return;
  }
  // The client's reads start once its connect would have returned; what it
  // sent sooner counts from then.
  m_up.notBefore = attempt.clientReady;
  Read(m_up);
  // The server accepts when the handshake's last packet reaches it: a
  // greeting it sends at once takes two round trips to reach the client.
  if (attempt.serverReady <= now) {
    Connect();
    return;
  }
  WaitUntil(attempt.serverReady, [](TcpFlow& flow) { flow.Connect(); });
}

template <class Then>
void TcpFlow::WaitUntil(Nanos at, Then then) {
  m_connectTimer.expires_at(ToTimePoint(at));
  m_connectTimer.async_wait([self = shared_from_this(), then](const asio::error_code& waited) {
    if (!waited && !self->m_closed) then(*self);
  });
}

void TcpFlow::Connect() {
  m_connectStarted = Now();
  m_upstream.async_connect(m_route.upstream(), [self = shared_from_this()](const asio::error_code& ec) {
    if (self->m_closed) return;
    const Nanos now = Now();
    self->engine().Statistics().RecordConnectWait(now - self->m_connectStarted);
    if (ec) {
      // Refused or unreachable: the client learns it as a reset. The
      // emulator only knows once its own connect fails, which is already
      // later than the server's answer to the SYN would have arrived.
      self->Discard(self->m_up);
      self->m_up.failed = true;
      if (self->m_down.failed) {
        self->Close();  // the client is gone as well
        return;
      }
      self->m_down.eof = true;
      self->QueueReset(self->m_down, now);
      return;
    }
    PrepareSocket(self->m_upstream);
    self->m_connected = true;
    self->m_up.readyAt = now;
    self->Read(self->m_down);
    self->Pump(self->m_up);
  });
}

void TcpFlow::Read(Side& s) {
  if (s.reading || s.eof || s.paused || s.failed || m_closed) return;
  s.reading = true;
  s.from->async_wait(tcp::socket::wait_read, [self = shared_from_this(), &s](const asio::error_code& ec) {
    s.reading = false;
    if (self->m_closed || s.eof || s.failed) return;
    if (ec) {
      self->PeerGone(*s.from, true);
      return;
    }
    self->OnReadable(s);
  });
}

void TcpFlow::OnReadable(Side& s) {
  const std::size_t segment = SegmentSize(engine().Profile().At(s.direction, Now()));
  for (int i = 0; i < kReadsPerWake; ++i) {
    // Never more than the budget has room for: what is read may have to wait.
    std::size_t want = segment;
    if (const auto cut = m_faults.Limit(s.direction, &want); cut != ConnectionFaults::Cut::kNone) {
      return cut == ConnectionFaults::Cut::kReset ? Reset() : Admit(s, 0, End::kFin, Now());
    }
    const std::size_t room = std::min(want, engine().Memory().Room());
    if (room == 0) {
      s.paused = true;
      MaybeResume(s, Now());
      return;
    }
    const Received got = ReceiveStamped(s.from->native_handle(), engine().Scratch(), room);
    if (got.bytes < 0) {
      if (os::WouldBlock(got.error)) break;
      PeerGone(*s.from, true);
      return;
    }
    if (got.bytes == 0) {
      // After a reset has been seen on the socket (by a write), its end
      // reads as an orderly one: it is still a reset.
      Admit(s, 0, s.resetAtEnd ? End::kReset : End::kFin, got.arrival);
      return;
    }
    const auto n = static_cast<std::size_t>(got.bytes);
    Admit(s, n, End::kNone, got.arrival);
    if (m_closed || s.paused || s.failed || s.eof) return;
    // A short read has almost surely emptied the socket; the wait re-arms the
    // readiness, so anything that came since still wakes us, without a
    // read that finds nothing.
    if (n < room) break;
  }
  Read(s);
}

void TcpFlow::Admit(Side& s, std::size_t n, End end, Nanos arrived) {
  if (end == End::kReset && s.resetQueued) return;
  auto& profile = engine().Profile();
  const Nanos now = Now();
  const Nanos arrival = std::max(arrived, s.notBefore);
  const auto& impairment = profile.At(s.direction, arrival);
  RateClock* link = LinkFor(engine(), s.direction, impairment, &s.clock);
  // The sender's end (FIN or reset) travels like a piece of no size, behind
  // the data.
  Verdict verdict = s.shaper.Admit(arrival, n, PieceKind::kStream, impairment, link, profile.RoundTrip(arrival));
  if (!m_faults.Pass(s.direction, n, end != End::kNone, &verdict.due)) return Close();
  if (verdict.lost) ++s.counters->lost;
  if (end != End::kNone) s.eof = true;
  const char* data = engine().Scratch();
  std::size_t written = 0;
  const bool direct = end == End::kNone && s.queue.empty() && !s.writing && CanWrite(s) && verdict.due <= now;
  if (direct) {
    // Due at once with nothing ahead of it: straight from the read buffer.
    s.departure.Depart(std::max(verdict.due, s.readyAt), now);
    asio::error_code ec;
    written = s.to->write_some(asio::buffer(data, n), ec);
    if (ec && !WouldBlock(ec)) {
      PeerGone(*s.to, false);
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
  piece.reset = end == End::kReset;
  s.resetQueued = s.resetQueued || piece.reset;
  engine().Memory().Add(piece.size);
  s.queued += piece.size;
  s.counters->queueBytes += piece.size;
  s.queue.push_back(std::move(piece));
  if (end == End::kNone && (s.queued >= kStreamWindow || DirectionShaper::QueueFull(now, impairment, *link))) {
    s.paused = true;
    MaybeResume(s, now);
  }
  Pump(s);
}

void TcpFlow::QueueReset(Side& s, Nanos due) {
  if (s.resetQueued || s.failed || m_closed) return;
  s.resetQueued = true;
  s.eof = true;
  Piece piece;
  piece.due = due;
  piece.reset = true;
  s.queue.push_back(std::move(piece));
  Pump(s);
}

void TcpFlow::PeerGone(tcp::socket& socket, bool readToEnd) {
  if (m_closed) return;
  Side& toPeer = &socket == m_up.to ? m_up : m_down;
  Side& fromPeer = &toPeer == &m_up ? m_down : m_up;
  Discard(toPeer);
  toPeer.failed = true;
  if (fromPeer.failed) {
    Close();  // both ends are gone: nobody is left to tell
    return;
  }
  // The reset travels behind everything the peer sent before it, with the
  // direction's delay, like a FIN would; bytes still unread come first.
  fromPeer.resetAtEnd = true;
  if (readToEnd || fromPeer.eof) {
    Admit(fromPeer, 0, End::kReset, Now());
  } else {
    Read(fromPeer);
  }
}

void TcpFlow::Discard(Side& s) {
  engine().Memory().Release(s.queued);
  s.counters->queueBytes -= static_cast<std::int64_t>(s.queued);
  s.queued = 0;
  s.queue.clear();
  s.departure.Cancel();
  s.resume.cancel();
  s.drain.cancel();
}

void TcpFlow::DeliverReset(Side& s) {
  // The kernel discards what is still unsent when a connection is aborted,
  // so the bytes written before the reset must have left first.
  if (os::UnsentBytes(s.to->native_handle()) > 0) {
    s.drain.expires_after(std::chrono::nanoseconds(s.drainPoll));
    s.drainPoll = std::min(2 * s.drainPoll, kLastDrainPoll);
    s.drain.async_wait([self = shared_from_this(), &s](const asio::error_code& ec) {
      if (!ec && !self->m_closed && !s.failed) self->DeliverReset(s);
    });
    return;
  }
  s.queue.pop_front();
  asio::error_code ignored;
  s.to->set_option(asio::socket_base::linger(true, 0), ignored);
  s.to->close(ignored);
  Close();
}

void TcpFlow::Pump(Side& s) {
  if (m_closed || s.failed || s.writing || !CanWrite(s)) return;
  const Nanos now = Now();
  while (!s.queue.empty()) {
    Piece& piece = s.queue.front();
    if (s.departure.Early(piece.due, now)) {
      ArmTimer(s, piece.due);
      break;
    }
    if (piece.reset) {
      DeliverReset(s);
      return;
    }
    if (piece.size == 0) {
      // The sender's end, passed on once everything before it is delivered.
      s.queue.pop_front();
      s.shutDown = true;
      asio::error_code ignored;
      s.to->shutdown(tcp::socket::shutdown_send, ignored);
      if (m_up.shutDown && m_down.shutDown) {
        Close();
        return;
      }
      continue;  // a reset may follow the FIN
    }
    if (!piece.started) {
      s.departure.Depart(std::max(piece.due, s.readyAt), now);
      piece.started = true;
    }
    asio::error_code ec;
    const std::size_t written =
        s.to->write_some(asio::buffer(piece.data.get() + piece.offset, piece.size - piece.offset), ec);
    if (WouldBlock(ec)) {
      s.writing = true;
      s.to->async_wait(tcp::socket::wait_write, [self = shared_from_this(), &s](const asio::error_code& waited) {
        s.writing = false;
        if (self->m_closed || s.failed) return;
        if (waited) {
          self->PeerGone(*s.to, false);
          return;
        }
        self->Pump(s);
      });
      break;
    }
    if (ec) {
      PeerGone(*s.to, false);
      return;
    }
    piece.offset += static_cast<std::uint32_t>(written);
    s.counters->bytes += written;
    if (piece.offset == piece.size) {
      ++s.counters->packets;
      s.queued -= piece.size;
      s.counters->queueBytes -= piece.size;
      engine().Memory().Release(piece.size);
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
  if (!s.paused || s.resumeArmed || m_closed || s.failed) return;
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
  if (engine().Memory().Room() == 0) {
    // Woken once other flows' deliveries have freed some.
    if (s.memoryWait) return;
    s.memoryWait = true;
    engine().Memory().WaitForRoom([weak = weak_from_this(), &s] {
      const auto self = weak.lock();
      if (!self) return;
      s.memoryWait = false;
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
  for (Side* s : {&m_up, &m_down}) Discard(*s);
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
