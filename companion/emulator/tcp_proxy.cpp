// A TCP route's listener: each accepted connection becomes a flow
// (tcp_flow.h), held here until it closes.
#include "emulator/tcp_proxy.h"

#include <asio/ip/tcp.hpp>

#include <unordered_map>

#include "emulator/os/flow_socket.h"
#include "emulator/tcp_flow.h"

namespace nwemu {
namespace {

using asio::ip::tcp;

// Owns its flows through the map, keyed by raw pointer so that Forget can find one; flows refer
// back to this object for the engine, counters and upstream.
class TcpRouteServer final : public RouteServer, public TcpFlowOwner {
 public:
  TcpRouteServer(Engine& engine, const wanscript::Route& route)
      : m_engine(engine), m_route(route), m_listener(engine.Io()) {}

  bool Open(std::string* error) {
    asio::ip::address listen, upstream;
    if (!RouteAddresses(m_route, &listen, &upstream, error)) return false;
    m_upstream = tcp::endpoint(upstream, m_route.upstream.port);
    const tcp::endpoint endpoint(listen, m_route.listen.port);
    asio::error_code ec;
    if (!m_listener.Open(endpoint, m_engine.SharePorts(), ec)) {
      *error = ListenError(m_route, ec.message());
      return false;
    }
    // With listen port 0 the system picks the port, so the bound one is read back.
    const auto local = m_listener.LocalEndpoint(ec);
    m_bound = BoundRoute{m_route.name, "tcp", local.address().to_string(), local.port()};
    // Before the listener starts, as a flow's constructor takes pointers into these counters.
    m_counters = m_engine.Register(m_bound);
    m_listener.Start([this](os::FlowSocket&& socket) {
      auto flow = std::make_shared<TcpFlow>(*this, std::move(socket));
      // Stored before Start, which may close the flow at once on a fault: Forget then finds it,
      // and the local pointer keeps it alive until Start returns.
      m_flows.emplace(flow.get(), flow);
      flow->Start();
    });
    return true;
  }

  BoundRoute Bound() const override { return m_bound; }

  void Close() override {
    m_listener.Close();
    // Each flow's Close calls Forget, which erases from m_flows; looping over a moved-out map
    // keeps the loop's iterators valid.
    auto flows = std::move(m_flows);
    m_flows.clear();
    for (auto& [raw, flow] : flows) flow->Close();
  }

  Engine& engine() override { return m_engine; }
  RouteCounters& counters() override { return *m_counters; }
  const tcp::endpoint& upstream() const override { return m_upstream; }
  // May drop the last stored reference; TcpFlow::Close holds its own until it returns.
  void Forget(TcpFlow* flow) override { m_flows.erase(flow); }

 private:
  Engine& m_engine;
  wanscript::Route m_route;
  os::FlowListener m_listener;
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
