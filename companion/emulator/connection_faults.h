// The faults of one TCP connection: decided when it is accepted, from the
// profile in force and the run's seed, then consulted as its traffic goes.
//
//   reset [after SIZE|after T] [P]  RST to both ends: at once, once SIZE bytes
//                                   came in that direction, or T after the accept
//   timeout [P]                     accepted, but that direction never forwards
//   close after SIZE [P]            that direction's stream ends after SIZE bytes
//   stall T [every T2]              nothing leaves for T from the accept (and at
//                                   the start of every T2)
//
// Each kind is drawn once per connection for both directions, so a clause
// written for both (the usual case) does not double its chance.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "emulator/clock.h"
#include "emulator/stats.h"
#include "wanscript/model.h"

namespace nwemu {

class Engine;

class ConnectionFaults {
 public:
  explicit ConnectionFaults(asio::io_context& io) : m_timer(io) {}

  // Draws this connection's faults at its accept (`now`), counts them on the
  // route, and arms a timed reset, which calls `reset`. False: reset it now.
  bool Begin(Engine& engine, Nanos now, RouteCounters& counters, std::function<void()> reset);

  // What a read in `direction` may take: `*want` is lowered so that a size
  // limit is not passed. kEnd or kReset once the limit has been reached.
  enum class Cut { kNone, kEnd, kReset };
  Cut Limit(wanscript::Direction direction, std::size_t* want) const;

  // A piece of `n` bytes (the sender's end if `end`) came in: counts it and
  // moves `*due` past stalls, or far away for a direction that never
  // forwards. False when the connection should close now: the sender of a
  // direction that never forwards has given up.
  bool Pass(wanscript::Direction direction, std::size_t n, bool end, Nanos* due);

  void Cancel() { m_timer.cancel(); }

 private:
  struct Side {
    std::uint64_t taken = 0;   // bytes that came in
    std::uint64_t limit = 0;   // 0: none
    bool resetAtLimit = false;  // else the stream ends there
    bool never = false;         // timed out: never forwards
    wanscript::Stall stall;
  };
  Side& Of(wanscript::Direction d) { return d == wanscript::Direction::kUp ? m_up : m_down; }
  const Side& Of(wanscript::Direction d) const { return d == wanscript::Direction::kUp ? m_up : m_down; }

  asio::steady_timer m_timer;
  Nanos m_start = 0;
  Side m_up, m_down;
};

}  // namespace nwemu
