/*
 * Opens a program's routes as TCP or UDP servers and keeps them with the state their flows use on
 * one event loop. Several engines can form one program: joining points an engine at another's
 * board, links, seed counter and memory budget, while statistics stay per engine and are summed on
 * request.
 */
#include "emulator/engine.h"

#include <mutex>

#include "emulator/tcp_proxy.h"
#include "emulator/udp_proxy.h"

namespace nwemu {

bool RouteAddresses(const wanscript::Route& route, asio::ip::address* listen,
                    asio::ip::address* upstream, std::string* error) {
  asio::error_code ec;
  *listen = asio::ip::make_address(route.listen.host, ec);
  // Parsed only if the listen address was good, since a second success would clear the first error
  // in ec.
  if (!ec) *upstream = asio::ip::make_address(route.upstream.host, ec);
  if (ec) *error = "route " + route.name + ": not a numeric address";
  return !ec;
}

std::string ListenError(const wanscript::Route& route, const std::string& why) {
  return "route " + route.name + ": cannot listen on " + FormatEndpoint(route.listen.host, route.listen.port) +
         ": " + why;
}

RouteCounters* Engine::Register(const BoundRoute& bound) {
  return m_stats.AddRoute(bound.name, bound.protocol, FormatEndpoint(bound.address, bound.port));
}

Engine::Engine(asio::io_context& io, std::uint64_t seed)
    : m_io(io),
      m_start(Now()),
      m_seed(seed),
      m_stats(m_start),
      m_ownMemory(io),
      m_scratch(std::make_unique_for_overwrite<char[]>(kScratchSize)) {
  // Set here because m_memory is declared after m_stats and has no value yet when m_stats is
  // constructed.
  m_stats.SetMemory(m_memory);
}

Engine::~Engine() { Close(); }

Stats Engine::MergedStatistics() {
  // Each loop hands over a copy at once; they are summed here.
  std::mutex mutex;
  std::vector<Stats> copies;
  EveryLoopsStatistics([&](Stats& stats) {
    const std::lock_guard<std::mutex> lock(mutex);
    copies.push_back(stats);
  });
  // No lock from here on: every visit has returned.
  Stats merged(m_start);
  merged.SetMemory(m_memory);
  for (const Stats& copy : copies) merged.Merge(copy);
  return merged;
}

// Only pointers are taken, so `first` must outlive this engine's use of them; m_seed stays this
// engine's own.
void Engine::Join(Engine& first) {
  m_board = first.m_board;
  m_shared = first.m_shared;
  m_seeds = first.m_seeds;
  m_memory = first.m_memory;
  m_stats.SetMemory(m_memory);
}

bool Engine::Bind(const std::vector<wanscript::Route>& routes, std::string* error, bool sharePorts) {
  m_sharePorts = sharePorts;
  for (const auto& route : routes) {
    auto server = route.protocol == wanscript::Protocol::kTcp ? OpenTcpRoute(*this, route, error)
                                                              : OpenUdpRoute(*this, route, error);
    // Routes opened before the failing one stay in m_routes, listening until Close or the
    // destructor.
    if (!server) return false;
    m_routes.push_back(std::move(server));
  }
  return true;
}

std::vector<BoundRoute> Engine::Bound() const {
  std::vector<BoundRoute> bound;
  bound.reserve(m_routes.size());
  for (const auto& route : m_routes) bound.push_back(route->Bound());
  return bound;
}

void Engine::Close() {
  // The routes stay in the list, so an explicit Close is followed by a second one from the
  // destructor, which each route must accept.
  for (auto& route : m_routes) route->Close();
}

// The atomic increment gives each caller a different number, even across joined loops; the first
// flow derives from 1, the next from 2.
std::uint64_t Engine::NextSeed() { return DeriveSeed(m_seed, m_seeds->fetch_add(1, std::memory_order_relaxed) + 1); }

}  // namespace nwemu
