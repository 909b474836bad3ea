#include "emulator/udp_proxy.h"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "emulator/arrival.h"
#include "emulator/departure_timer.h"
#include "emulator/os/sockets.h"
#include "emulator/piece.h"

namespace nwemu {
namespace {

using asio::ip::udp;
using wanscript::Direction;

// What a direction holds on its delay line before it drops at the tail, when
// no rate cap (with its queue limit) bounds it sooner.
constexpr std::size_t kDatagramWindow = 1024 * 1024;
// Datagrams read per wake-up before the other sockets get a turn.
constexpr int kReadsPerWake = 64;
// Socket buffers deep enough to ride out a few milliseconds without the CPU
// at high datagram rates (the kernel caps them at its rmem_max/wmem_max).
// They cost memory only while they hold datagrams.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

void DeepenBuffers(udp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
}

class UdpRouteServer;

class UdpFlow : public std::enable_shared_from_this<UdpFlow> {
 public:
  UdpFlow(UdpRouteServer& route, const udp::endpoint& client);
  bool Open(const udp::endpoint& upstream);
  // A datagram in `data` (the engine's read buffer) travelling `direction`,
  // that reached this host at `arrival`.
  void Arrive(Direction direction, const char* data, std::size_t n, Nanos arrival);
  void Close();
  Nanos LastActive() const { return m_lastActive; }
  bool Idle() const { return m_up.queue.empty() && m_down.queue.empty(); }

 private:
  struct Side {
    Side(Engine& engine, Direction d, DirectionCounters* c, std::uint64_t seed)
        : direction(d), counters(c), shaper(seed), departure(engine) {}
    Direction direction;
    DirectionCounters* counters;
    DirectionShaper shaper;
    RateClock clock;
    std::deque<Piece> queue;  // by due time
    std::size_t queued = 0;
    DepartureTimer departure;
    // Datagrams are numbered as they arrive; one delivered after a later
    // number is reordered as its receiver sees it, whatever made it late.
    std::uint64_t arrived = 0;
    std::uint64_t latestSent = 0;  // the highest number delivered
  };

  Engine& engine();
  void Read();
  void Enqueue(Side& s, Piece piece);
  bool Send(Side& s, const char* data, std::size_t n, std::uint64_t sequence);
  void Pump(Side& s);
  void ArmTimer(Side& s, Nanos due);

  UdpRouteServer& m_route;
  udp::endpoint m_client;
  udp::socket m_upstream;
  bool m_closed = false;
  Nanos m_lastActive = 0;
  std::uint32_t m_kernelDrops = 0;  // the upstream socket's total so far
  Side m_up;
  Side m_down;
};

class UdpRouteServer final : public RouteServer {
 public:
  UdpRouteServer(Engine& engine, const wanscript::Route& route)
      : m_engine(engine), m_route(route), m_socket(engine.Io()), m_sweep(engine.Io()) {}

  bool Open(std::string* error) {
    asio::ip::address listen, upstream;
    if (!RouteAddresses(m_route, &listen, &upstream, error)) return false;
    m_upstream = udp::endpoint(upstream, m_route.upstream.port);
    const udp::endpoint endpoint(listen, m_route.listen.port);
    asio::error_code ec;
    m_socket.open(endpoint.protocol(), ec);
    if (!ec && m_engine.SharePorts() && !os::SharePort(m_socket.native_handle())) {
      ec = asio::error_code(os::LastSocketError(), asio::system_category());
    }
    if (!ec) m_socket.bind(endpoint, ec);
    if (!ec) m_socket.non_blocking(true, ec);
    if (!ec) DeepenBuffers(m_socket);
    if (!ec) EnableArrivalStamps(m_socket.native_handle());
    if (!ec) EnableDropCount(m_socket.native_handle());
    if (ec) {
      *error = ListenError(m_route, ec.message());
      return false;
    }
    const auto local = m_socket.local_endpoint(ec);
    m_bound = BoundRoute{m_route.name, "udp", local.address().to_string(), local.port()};
    m_counters = m_engine.Register(m_bound);
    Read();
    return true;
  }

  BoundRoute Bound() const override { return m_bound; }

  void Close() override {
    asio::error_code ec;
    m_socket.close(ec);
    m_sweep.cancel();
    auto flows = std::move(m_flows);
    m_flows.clear();
    for (auto& [client, flow] : flows) flow->Close();
  }

  void Forget(const udp::endpoint& client) { m_flows.erase(client); }

  // Sends a datagram to a client from the route's own address.
  bool SendTo(const char* data, std::size_t n, const udp::endpoint& client) {
    asio::error_code ec;
    m_socket.send_to(asio::buffer(data, n), client, 0, ec);
    return !ec;
  }

  Engine& engine() { return m_engine; }
  RouteCounters& counters() { return *m_counters; }

 private:
  void Read() {
    m_socket.async_wait(udp::socket::wait_read, [this](const asio::error_code& ec) {
      if (ec || !m_socket.is_open()) return;
      for (int i = 0; i < kReadsPerWake; ++i) {
        sockaddr_storage from{};
        os::SockLength length = sizeof from;
        const Received got =
            ReceiveStamped(m_socket.native_handle(), m_engine.Scratch(), Engine::kScratchSize, &from, &length);
        if (got.bytes < 0 && os::WouldBlock(got.error)) break;
        if (got.bytes < 0) continue;  // an error queued for the socket: nothing to forward
        CountKernelDrops(got, &m_kernelDrops, &m_counters->up.kernelDropped);
        udp::endpoint client;
        std::memcpy(client.data(), &from, std::min<std::size_t>(static_cast<std::size_t>(length), client.capacity()));
        client.resize(std::min<std::size_t>(static_cast<std::size_t>(length), client.capacity()));
        FlowFor(client)->Arrive(Direction::kUp, m_engine.Scratch(), static_cast<std::size_t>(got.bytes), got.arrival);
      }
      Read();
    });
  }

  std::shared_ptr<UdpFlow> FlowFor(const udp::endpoint& client) {
    const auto found = m_flows.find(client);
    if (found != m_flows.end()) return found->second;
    auto flow = std::make_shared<UdpFlow>(*this, client);
    if (!flow->Open(m_upstream)) return flow;  // a flow without upstream drops what it gets
    m_flows.emplace(client, flow);
    ++m_counters->up.flows;
    ++m_counters->down.flows;
    if (m_flows.size() == 1) Sweep();
    return flow;
  }

  // Ends the flows idle for longer than the route's timeout.
  void Sweep() {
    const Nanos idle = std::max<Nanos>(FromMicros(m_route.idleTimeout), 1'000'000);
    m_sweep.expires_after(std::chrono::nanoseconds(std::clamp<Nanos>(idle / 4, 10'000'000, kNanosPerSecond)));
    m_sweep.async_wait([this, idle](const asio::error_code& ec) {
      if (ec) return;
      const Nanos now = Now();
      for (auto it = m_flows.begin(); it != m_flows.end();) {
        auto flow = it->second;
        ++it;
        if (flow->Idle() && now - flow->LastActive() >= idle) flow->Close();
      }
      if (!m_flows.empty()) Sweep();
    });
  }

  Engine& m_engine;
  wanscript::Route m_route;
  udp::socket m_socket;
  asio::steady_timer m_sweep;
  udp::endpoint m_upstream;
  BoundRoute m_bound;
  RouteCounters* m_counters = nullptr;
  std::uint32_t m_kernelDrops = 0;  // the listening socket's total so far
  std::map<udp::endpoint, std::shared_ptr<UdpFlow>> m_flows;
};

UdpFlow::UdpFlow(UdpRouteServer& route, const udp::endpoint& client)
    : m_route(route),
      m_client(client),
      m_upstream(route.engine().Io()),
      m_up(route.engine(), Direction::kUp, &route.counters().up, route.engine().NextSeed()),
      m_down(route.engine(), Direction::kDown, &route.counters().down, route.engine().NextSeed()) {}

Engine& UdpFlow::engine() { return m_route.engine(); }

bool UdpFlow::Open(const udp::endpoint& upstream) {
  asio::error_code ec;
  m_upstream.open(upstream.protocol(), ec);
  if (!ec) m_upstream.connect(upstream, ec);
  if (!ec) m_upstream.non_blocking(true, ec);
  if (!ec) DeepenBuffers(m_upstream);
  if (!ec) EnableArrivalStamps(m_upstream.native_handle());
  if (!ec) EnableDropCount(m_upstream.native_handle());
  if (ec) {
    m_closed = true;
    return false;
  }
  m_lastActive = Now();
  Read();
  return true;
}

void UdpFlow::Read() {
  m_upstream.async_wait(udp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->m_closed) return;
    for (int i = 0; i < kReadsPerWake; ++i) {
      const Received got =
          ReceiveStamped(self->m_upstream.native_handle(), self->engine().Scratch(), Engine::kScratchSize);
      if (got.bytes < 0 && os::WouldBlock(got.error)) break;
      if (got.bytes < 0) continue;  // say, the upstream's port was closed: nothing to forward
      CountKernelDrops(got, &self->m_kernelDrops, &self->m_down.counters->kernelDropped);
      self->Arrive(Direction::kDown, self->engine().Scratch(), static_cast<std::size_t>(got.bytes), got.arrival);
      if (self->m_closed) return;
    }
    self->Read();
  });
}

void UdpFlow::Arrive(Direction direction, const char* data, std::size_t n, Nanos arrival) {
  Side& s = direction == Direction::kUp ? m_up : m_down;
  const Nanos now = Now();
  if (m_closed) {
    ++s.counters->dropped;
    return;
  }
  m_lastActive = now;
  if (s.queued + n > kDatagramWindow) {
    ++s.counters->dropped;
    return;
  }
  auto& profile = engine().Profile();
  const auto& impairment = profile.At(direction, arrival);
  RateClock* link = LinkFor(engine(), direction, impairment, &s.clock);
  const Verdict verdict =
      s.shaper.Admit(arrival, n, PieceKind::kDatagram, impairment, link, profile.RoundTrip(arrival));
  const std::uint64_t sequence = ++s.arrived;
  // Each datagram the emulator does not deliver is counted once: `lost` for
  // the loss model, `dropped` for everything else.
  if (verdict.lost) {
    ++s.counters->lost;
    return;
  }
  if (verdict.dropped) {
    ++s.counters->dropped;
    return;
  }
  if (verdict.duplicate) ++s.counters->duplicated;
  auto copy = [&](Nanos due) {
    Piece piece = Piece::Copy(due, data, n);
    piece.sequence = sequence;
    return piece;
  };
  if (s.queue.empty() && verdict.due <= now) {
    // Due at once with nothing ahead of it: straight from the read buffer.
    s.departure.Depart(verdict.due, now);
    Send(s, data, n, sequence);
    if (verdict.duplicate) Enqueue(s, copy(verdict.duplicateDue));
    return;
  }
  if (verdict.duplicate) Enqueue(s, copy(verdict.duplicateDue));
  Enqueue(s, copy(verdict.due));
}

void UdpFlow::Enqueue(Side& s, Piece piece) {
  if (!engine().Memory().Take(piece.size)) {
    ++s.counters->budgetDropped;  // every flow together holds all the program may
    return;
  }
  s.queued += piece.size;
  s.counters->queueBytes += piece.size;
  InsertByDue(&s.queue, std::move(piece));
  Pump(s);
}

bool UdpFlow::Send(Side& s, const char* data, std::size_t n, std::uint64_t sequence) {
  bool sent = false;
  if (s.direction == Direction::kUp) {
    asio::error_code ec;
    m_upstream.send(asio::buffer(data, n), 0, ec);
    sent = !ec;
  } else {
    sent = m_route.SendTo(data, n, m_client);
  }
  if (sent) {
    s.counters->bytes += n;
    ++s.counters->packets;
    if (sequence < s.latestSent) ++s.counters->reordered;
    s.latestSent = std::max(s.latestSent, sequence);
  } else {
    ++s.counters->dropped;  // the socket's own buffer is full: lost on the way out
  }
  return sent;
}

void UdpFlow::Pump(Side& s) {
  if (m_closed) return;
  const Nanos now = Now();
  while (!s.queue.empty()) {
    Piece& piece = s.queue.front();
    if (s.departure.Early(piece.due, now)) {
      ArmTimer(s, piece.due);
      return;
    }
    s.departure.Depart(piece.due, now);
    Piece leaving = std::move(piece);
    s.queue.pop_front();
    s.queued -= leaving.size;
    s.counters->queueBytes -= leaving.size;
    engine().Memory().Release(leaving.size);
    Send(s, leaving.data.get(), leaving.size, leaving.sequence);
  }
}

void UdpFlow::ArmTimer(Side& s, Nanos due) {
  if (s.departure.ArmedFor(due)) return;
  s.departure.Arm(due, m_closed, [self = shared_from_this(), &s] { self->Pump(s); });
}

void UdpFlow::Close() {
  if (m_closed) return;
  m_closed = true;
  const auto self = shared_from_this();
  for (Side* s : {&m_up, &m_down}) {
    engine().Memory().Release(s->queued);
    s->counters->queueBytes -= static_cast<std::int64_t>(s->queued);
    s->queued = 0;
    s->queue.clear();
    s->departure.Cancel();
  }
  asio::error_code ignored;
  m_upstream.close(ignored);
  m_route.Forget(m_client);
}

}  // namespace

std::unique_ptr<RouteServer> OpenUdpRoute(Engine& engine, const wanscript::Route& route,
                                          std::string* error) {
  auto server = std::make_unique<UdpRouteServer>(engine, route);
  if (!server->Open(error)) return nullptr;
  return server;
}

}  // namespace nwemu
