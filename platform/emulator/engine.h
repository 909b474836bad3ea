// The emulator's shared state on its one event-loop thread: the profile in
// force, the statistics, the links shared by all flows, the seeds, and the
// routes it serves. Everything here runs on the io_context's thread; nothing
// is locked.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/packets.h"
#include "clock.h"
#include "memory_budget.h"
#include "wanscript/model.h"
#include "profile_state.h"
#include "shaper.h"
#include "stats.h"
#include "timer_lead.h"

namespace nwemu {

// A route as bound: what the ready packet and the standalone start report,
// in the host channel's form.
using nwchan::BoundRoute;
using nwchan::FormatEndpoint;

// A route's listen and upstream addresses; false (and why) if one is not a
// numeric address.
bool RouteAddresses(const wanscript::Route& route, asio::ip::address* listen,
                    asio::ip::address* upstream, std::string* error);
// Why a route's listener could not be opened.
std::string ListenError(const wanscript::Route& route, const std::string& why);

class RouteServer {
 public:
  virtual ~RouteServer() = default;
  virtual BoundRoute Bound() const = 0;
  // Closes the listener and every flow.
  virtual void Close() = 0;
};

class Engine {
 public:
  // Pieces are read into one buffer shared by every socket, then copied to
  // their exact size: idle flows hold no buffers.
  static constexpr std::size_t kScratchSize = 64 * 1024;

  Engine(asio::io_context& io, std::uint64_t seed);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens every route; on failure says which and why.
  bool Bind(const std::vector<wanscript::Route>& routes, std::string* error);
  std::vector<BoundRoute> Bound() const;
  // The counters of a route just bound.
  RouteCounters* Register(const BoundRoute& bound);
  // Closes every listener and flow (the program is ending).
  void Close();

  asio::io_context& Io() { return m_io; }
  ProfileState& Profile() { return m_profile; }
  Stats& Statistics() { return m_stats; }
  Nanos Start() const { return m_start; }
  RateClock& SharedClock(wanscript::Direction direction) {
    return m_shared[direction == wanscript::Direction::kUp ? 0 : 1];
  }
  // A seed for each new shaper: runs with the same seed repeat.
  std::uint64_t NextSeed();
  char* Scratch() { return m_scratch.get(); }
  TimerLead& Lead() { return m_lead; }
  // What every flow's queues may hold together.
  MemoryBudget& Memory() { return m_memory; }

 private:
  asio::io_context& m_io;
  Nanos m_start;
  std::uint64_t m_seed;
  std::uint64_t m_seeds = 0;
  ProfileState m_profile;
  Stats m_stats;
  MemoryBudget m_memory;
  RateClock m_shared[2];
  TimerLead m_lead;
  std::unique_ptr<char[]> m_scratch;
  std::vector<std::unique_ptr<RouteServer>> m_routes;
};

// The link a direction's pieces queue for: the program's shared one when the
// rate says `shared`, else the flow's own.
inline RateClock* LinkFor(Engine& engine, wanscript::Direction direction,
                          const wanscript::Impairment& impairment, RateClock* own) {
  return impairment.rate.scope == wanscript::RateScope::kShared ? &engine.SharedClock(direction)
                                                                : own;
}

}  // namespace nwemu
