// A TCP flow's set-up and its ends: the handshake played through the path,
// the upstream's connect, resets passed on behind the bytes before them,
// and closing. Moving the bytes is tcp_transfer.cpp's.
#include "emulator/tcp_flow.h"

#include <algorithm>
#include <optional>

#include "emulator/arrival.h"
#include "emulator/handshake.h"

namespace nwemu {
namespace {


// How often a reset waiting for the bytes ahead of it to leave looks again:
// soon at first, less often for a receiver that is slow to read them.
constexpr Nanos kFirstDrainPoll = 1'000'000;
constexpr Nanos kLastDrainPoll = 100'000'000;

}  // namespace

TcpFlow::Side::Side(Engine& engine, Direction d, os::FlowSocket* src, os::FlowSocket* dst, DirectionCounters* c,
                    std::uint64_t seed)
    : direction(d),
      from(src),
      to(dst),
      counters(c),
      shaper(seed),
      departure(engine),
      resume(engine.Io()),
      drain(engine.Io()),
      drainPoll(kFirstDrainPoll) {}

TcpFlow::TcpFlow(TcpFlowOwner& owner, os::FlowSocket&& client)
    : m_owner(owner),
      m_client(std::move(client)),
      m_upstream(owner.engine().Io()),
      m_clientWatch(owner.engine().Io(), *this),
      m_upstreamWatch(owner.engine().Io(), *this),
      m_connectTimer(owner.engine().Io()),
      m_up(owner.engine(), Direction::kUp, &m_client, &m_upstream, &owner.counters().up,
           owner.engine().NextSeed()),
      m_down(owner.engine(), Direction::kDown, &m_upstream, &m_client, &owner.counters().down,
             owner.engine().NextSeed()),
      m_faults(owner.engine().Io()) {}

void TcpFlow::Start() {
  ++m_up.counters->flows;
  ++m_down.counters->flows;
  // The accepted socket comes ready: non-blocking, no Nagle delay on top of
  // the emulated one, kernel arrival stamps (os/flow_socket.h).
  Watch(m_client);
  // Faults are drawn at the accept, before the handshake crosses the path.
  if (!m_faults.Begin(engine(), Now(), m_owner.counters(), [weak = weak_from_this()] {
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
      m_up.state.ReceiverGone();
      m_up.state.End(false);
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
  m_upstreamWatch.Connect(m_upstream, m_owner.upstream(), weak_from_this());
}

void TcpFlow::OnSocketConnected(os::SocketWatch&, const asio::error_code& ec) {
  const auto self = shared_from_this();  // whatever the flow does, it ends it here
  if (m_closed) return;
  const Nanos now = Now();
  engine().Statistics().RecordConnectWait(now - m_connectStarted);
  if (ec) {
    // Refused or unreachable: the client learns it as a reset. The
    // emulator only knows once its own connect fails, which is already
    // later than the server's answer to the SYN would have arrived.
    Discard(m_up);
    m_up.state.ReceiverGone();
    if (m_down.state.Failed()) {
      Close();  // the client is gone as well
      return;
    }
    QueueReset(m_down, now);
    return;
  }
  m_connected = true;
  m_up.readyAt = now;
  Read(m_down);
  Pump(m_up);
  // The socket is still registered for the connect's writability: it now
  // waits for what the directions ask.
  FollowInterest();
}

void TcpFlow::QueueReset(Side& s, Nanos due) {
  if (s.state.ResetQueued() || s.state.Failed() || m_closed) return;
  s.state.End(true);
  Piece piece;
  piece.due = due;
  piece.reset = true;
  s.queue.push_back(std::move(piece));
  Pump(s);
}

void TcpFlow::PeerGone(os::FlowSocket& socket, bool readToEnd) {
  if (m_closed) return;
  Side& toPeer = &socket == m_up.to ? m_up : m_down;
  Side& fromPeer = &toPeer == &m_up ? m_down : m_up;
  Discard(toPeer);
  toPeer.state.ReceiverGone();
  if (fromPeer.state.Failed()) {
    Close();  // both ends are gone: nobody is left to tell
    return;
  }
  // The reset travels behind everything the peer sent before it, with the
  // direction's delay, like a FIN would; bytes still unread come first.
  fromPeer.state.SenderGone();
  if (readToEnd || fromPeer.state.SenderEnded()) {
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

void TcpFlow::DeliverFin(Side& s) {
  s.queue.pop_front();
  s.state.PassedFin();
  s.to->ShutdownSend();
  if (m_up.state.Shut() && m_down.state.Shut()) Close();
}

void TcpFlow::DeliverReset(Side& s) {
  // The kernel discards what is still unsent when a connection is aborted,
  // so the bytes written before the reset must have left first.
  if (os::UnsentBytes(s.to->Handle()) > 0) {
    s.drain.expires_after(std::chrono::nanoseconds(s.drainPoll));
    s.drainPoll = std::min(2 * s.drainPoll, kLastDrainPoll);
    s.drain.async_wait([self = shared_from_this(), &s](const asio::error_code& ec) {
      if (!ec && !self->m_closed && !s.state.Failed()) self->DeliverReset(s);
    });
    return;
  }
  s.queue.pop_front();
  WatchOf(s.to).Detach();
  s.to->ResetOnClose();
  s.to->Close();
  Close();
}

void TcpFlow::Reset() {
  if (m_closed) return;
  m_client.ResetOnClose();
  m_upstream.ResetOnClose();
  Close();
}

void TcpFlow::Close() {
  if (m_closed) return;
  m_closed = true;
  const auto self = shared_from_this();
  for (Side* s : {&m_up, &m_down}) Discard(*s);
  m_connectTimer.cancel();
  m_faults.Cancel();
  m_clientWatch.Detach();
  m_upstreamWatch.Detach();
  m_client.Close();
  m_upstream.Close();
  m_owner.Forget(this);
}

}  // namespace nwemu
