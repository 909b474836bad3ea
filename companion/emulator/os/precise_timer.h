// The departure timers' clock work. Linux: Asio's steady timer, whose epoll
// reactor sets one timerfd to the nanosecond. Windows: Asio's timers wake no
// finer than the system tick (15.6 ms by default, 1 ms at best with
// timeBeginPeriod), so departures wait on a waitable timer of their own, a
// high-resolution one where the system has it (Windows 10 1803 and later),
// on one helper thread that hands each expiry to the loop. Same use as
// asio::steady_timer: setting the time cancels a wait under way.
#pragma once

#include "emulator/clock.h"

#ifdef _WIN32
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#else
#include <asio/steady_timer.hpp>
#endif

namespace nwemu::os {

#ifdef _WIN32

// How far the timer lead may grow: Windows timers are late by some hundred
// microseconds even at high resolution (Linux: some tens). A larger lead
// would let short delays leave that much early.
inline constexpr Nanos kMaxTimerLead = 300'000;

class PreciseTimer {
 public:
  explicit PreciseTimer(asio::io_context& io) : m_io(io) {}
  ~PreciseTimer();
  PreciseTimer(const PreciseTimer&) = delete;
  PreciseTimer& operator=(const PreciseTimer&) = delete;

  void expires_at(SteadyClock::time_point at);
  // `handler` runs on the loop's thread at the time, or with
  // asio::error::operation_aborted once cancelled.
  void async_wait(std::function<void(const asio::error_code&)> handler);
  void cancel();

 private:
  asio::io_context& m_io;
  SteadyClock::time_point m_at;
  std::uint64_t m_wait = 0;  // the wait registered, 0: none
};

// Whether the departures wait on a high-resolution waitable timer (false:
// a standard one, at the resolution timeBeginPeriod gave).
bool HighResolutionTimers();

#else

inline constexpr Nanos kMaxTimerLead = 50'000;
using PreciseTimer = asio::steady_timer;

#endif

}  // namespace nwemu::os
