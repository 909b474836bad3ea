// A TCP route's listener: each accepted connection becomes a flow
// (tcp_flow.h), held here until it closes.
#include "emulator/tcp_proxy.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <unordered_map>

#include "emulator/os/sockets.h"
#include "emulator/tcp_flow.h"

namespace nwemu {
namespace {

using asio::ip::tcp;

// After a failed accept (out of descriptors, say), wait before the next.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(20);

class TcpRouteServer final : public RouteServer, public TcpFlowOwner {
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
    if (!ec && m_engine.SharePorts() && !os::SharePort(m_acceptor.native_handle())) {
      ec = asio::error_code(os::LastSocketError(), asio::system_category());
    }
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

  Engine& engine() override { return m_engine; }
  RouteCounters& counters() override { return *m_counters; }
  const tcp::endpoint& upstream() const override { return m_upstream; }
  void Forget(TcpFlow* flow) override { m_flows.erase(flow); }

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

}  // namespace

std::unique_ptr<RouteServer> OpenTcpRoute(Engine& engine, const wanscript::Route& route,
                                          std::string* error) {
  auto server = std::make_unique<TcpRouteServer>(engine, route);
  if (!server->Open(error)) return nullptr;
  return server;
}

}  // namespace nwemu
