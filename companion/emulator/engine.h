// One event loop's state: its copy of the profile in force, its statistics,
// its memory budget, timer lead, seeds and the routes it serves. Everything
// here runs on the io_context's thread and is not locked; what the loops of
// a program share is reached through here but lives outside (the profile's
// board, the `shared` links, the statistics of every loop), so a loop's code
// reads the same with one loop or many.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/packets.h"
#include "emulator/clock.h"
#include "emulator/memory_budget.h"
#include "wanscript/model.h"
#include "emulator/profile_board.h"
#include "emulator/profile_state.h"
#include "emulator/shaper.h"
#include "emulator/stats.h"
#include "emulator/timer_lead.h"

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

  // Opens every route; on failure says which and why. `sharePorts`: each
  // listening port may be bound by the other loops as well (the kernel
  // spreads connections and datagrams between them).
  bool Bind(const std::vector<wanscript::Route>& routes, std::string* error, bool sharePorts = false);
  bool SharePorts() const { return m_sharePorts; }
  std::vector<BoundRoute> Bound() const;
  // The counters of a route just bound.
  RouteCounters* Register(const BoundRoute& bound);
  // Closes every listener and flow (the program is ending).
  void Close();

  asio::io_context& Io() { return m_io; }
  // This loop's copy of the profile in force, brought up to date with the
  // board first.
  ProfileState& Profile() {
    m_board->Refresh(&m_profile, &m_profileSeen);
    return m_profile;
  }
  // Where the controller posts the profile in force for every loop.
  ProfileBoard& Board() { return *m_board; }
  // This loop's statistics.
  Stats& Statistics() { return m_stats; }
  // Runs `visit` on the statistics of every loop of the program, each on
  // its own loop's thread (several at once: `visit` must allow that), and
  // returns once all have been visited.
  void EveryLoopsStatistics(const std::function<void(Stats&)>& visit) {
    if (m_everyLoop) {
      m_everyLoop(visit);
    } else {
      visit(m_stats);
    }
  }
  // Every loop's statistics summed.
  Stats MergedStatistics();
  Nanos Start() const { return m_start; }
  RateClock& SharedClock(wanscript::Direction direction) {
    return m_shared[direction == wanscript::Direction::kUp ? 0 : 1];
  }
  // Makes this loop one of `first`'s program: its board, its `shared`
  // links, its memory budget and its count of flows (for their seeds) are
  // first's.
  void Join(Engine& first);
  // How EveryLoopsStatistics reaches every loop (set on the first loop).
  void SetEveryLoop(std::function<void(const std::function<void(Stats&)>&)> everyLoop) {
    m_everyLoop = std::move(everyLoop);
  }
  // A seed for each new shaper: runs with the same seed repeat.
  std::uint64_t NextSeed();
  char* Scratch() { return m_scratch.get(); }
  TimerLead& Lead() { return m_lead; }
  // What every flow's queues may hold together.
  MemoryBudget& Memory() { return *m_memory; }

 private:
  asio::io_context& m_io;
  Nanos m_start;
  std::uint64_t m_seed;
  // Flows numbered across the program: a run with a seed repeats each
  // flow's draws whichever loop takes it.
  std::atomic<std::uint64_t> m_ownSeeds{0};
  std::atomic<std::uint64_t>* m_seeds = &m_ownSeeds;
  ProfileState m_profile;
  ProfileBoard m_ownBoard;
  ProfileBoard* m_board = &m_ownBoard;
  std::uint64_t m_profileSeen = 0;
  Stats m_stats;
  std::function<void(const std::function<void(Stats&)>&)> m_everyLoop;
  MemoryBudget m_ownMemory;
  MemoryBudget* m_memory = &m_ownMemory;
  RateClock m_ownShared[2];
  RateClock* m_shared = m_ownShared;
  bool m_sharePorts = false;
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
