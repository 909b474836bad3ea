// Departure timers on Windows: every pending wait of the process in one
// ordered table, served by one helper thread that sleeps on a waitable
// timer (high-resolution where available) until the earliest is due, or
// until the table changes, and posts each expiry to its loop. The thread and
// its table live as long as the process: the program's timers are all
// cancelled before its loop ends, and the thread ends with the process.
#include "os/precise_timer.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace nwemu::os {
namespace {

using Handler = std::function<void(const asio::error_code&)>;

struct Wait {
  asio::io_context* io;
  Handler handler;
  // A pending wait keeps its loop running, as an Asio timer's does.
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

class TimerThread {
 public:
  TimerThread() {
    m_timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    m_highResolution = m_timer != nullptr;
    if (m_timer == nullptr) m_timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    m_changed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread([this] { Run(); }).detach();
  }

  bool HighResolution() const { return m_highResolution; }

  std::uint64_t Add(SteadyClock::time_point at, asio::io_context& io, Handler handler) {
    std::lock_guard<std::mutex> hold(m_lock);
    const std::uint64_t id = ++m_ids;
    const bool first = m_waits.empty() || at < m_waits.begin()->first.first;
    m_waits.emplace(std::make_pair(at, id), Wait{&io, std::move(handler), asio::make_work_guard(io)});
    if (first) ::SetEvent(m_changed);
    return id;
  }

  // Takes the wait back; its handler (if it had not come due) is posted
  // with operation_aborted, or just dropped with `quietly`.
  void Remove(SteadyClock::time_point at, std::uint64_t id, bool quietly) {
    decltype(m_waits)::node_type taken;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      taken = m_waits.extract(std::make_pair(at, id));
    }
    // Outside the lock: the handler may own the last reference to an object
    // whose own timers then go away too.
    if (taken.empty() || quietly) return;
    Wait& wait = taken.mapped();
    asio::post(*wait.io, [handler = std::move(wait.handler)] { handler(asio::error::operation_aborted); });
  }

 private:
  void Run() {
    const HANDLE handles[2] = {m_changed, m_timer};
    for (;;) {
      DWORD count = 1;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto now = SteadyClock::now();
        while (!m_waits.empty() && m_waits.begin()->first.first <= now) {
          auto& wait = m_waits.begin()->second;
          asio::post(*wait.io, [handler = std::move(wait.handler)] { handler(asio::error_code()); });
          m_waits.erase(m_waits.begin());
        }
        if (!m_waits.empty()) {
          const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(m_waits.begin()->first.first - now);
          LARGE_INTEGER due{};
          due.QuadPart = -std::max<LONGLONG>(ahead.count() / 100, 1);  // relative, in 100 ns
          if (::SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE)) count = 2;
        }
      }
      ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    }
  }

  std::mutex m_lock;
  std::map<std::pair<SteadyClock::time_point, std::uint64_t>, Wait> m_waits;
  std::uint64_t m_ids = 0;
  HANDLE m_timer = nullptr;
  HANDLE m_changed = nullptr;
  bool m_highResolution = false;
};

TimerThread& Thread() {
  static TimerThread* const thread = new TimerThread;  // lives as long as the process
  return *thread;
}

}  // namespace

PreciseTimer::~PreciseTimer() {
  if (m_wait != 0) Thread().Remove(m_at, m_wait, true);
}

void PreciseTimer::expires_at(SteadyClock::time_point at) {
  cancel();
  m_at = at;
}

void PreciseTimer::async_wait(std::function<void(const asio::error_code&)> handler) {
  cancel();
  m_wait = Thread().Add(m_at, m_io, std::move(handler));
}

void PreciseTimer::cancel() {
  if (m_wait == 0) return;
  Thread().Remove(m_at, m_wait, false);
  m_wait = 0;
}

bool HighResolutionTimers() { return Thread().HighResolution(); }

}  // namespace nwemu::os
