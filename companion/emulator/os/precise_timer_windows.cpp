// Departure timers on Windows: every pending wait of the process in one
// ordered table, served by one helper thread that sleeps on a waitable
// timer (high-resolution where available) until the earliest is due, or
// until the table changes, and posts each expiry to its loop. The thread and
// its table live as long as the process: the program's timers are all
// cancelled before its loop ends, and the thread ends with the process.
// Under Wine, whose waits on objects wake at millisecond granularity, the
// last 1.5 ms before a wait's time are slept in short plain delays.
#include "emulator/os/precise_timer.h"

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
    // Under Wine every wait on an object ends at its server's millisecond
    // granularity, while a plain delay of the thread is a nanosleep of the
    // host system: the last stretch before a wait's time is slept that way.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
      m_delay = reinterpret_cast<DelayFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtDelayExecution")));
    }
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
      Nanos ahead = -1;  // until the earliest wait is due; -1: none waits
      {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto now = SteadyClock::now();
        while (!m_waits.empty() && m_waits.begin()->first.first <= now) {
          auto& wait = m_waits.begin()->second;
          asio::post(*wait.io, [handler = std::move(wait.handler)] { handler(asio::error_code()); });
          m_waits.erase(m_waits.begin());
        }
        if (!m_waits.empty()) {
          ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(m_waits.begin()->first.first - now).count();
        }
      }
      if (m_delay != nullptr && ahead >= 0 && ahead <= kFineStretch) {
        // In slices, so that a wait added meanwhile is seen soon.
        LARGE_INTEGER delay{};
        delay.QuadPart = -std::max<LONGLONG>(std::min<Nanos>(ahead, kFineSlice) / 100, 1);
        m_delay(FALSE, &delay);
        continue;
      }
      if (ahead >= 0) {
        LARGE_INTEGER due{};
        const Nanos coarse = m_delay != nullptr ? ahead - kFineStretch : ahead;
        due.QuadPart = -std::max<LONGLONG>(coarse / 100, 1);  // relative, in 100 ns
        if (::SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE)) count = 2;
      }
      ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    }
  }

  using DelayFn = LONG(WINAPI*)(BOOLEAN alertable, const LARGE_INTEGER* interval);
  // How long before a wait's time the fine delays take over, and their
  // longest slice.
  static constexpr Nanos kFineStretch = 1'500'000;
  static constexpr Nanos kFineSlice = 200'000;

  std::mutex m_lock;
  std::map<std::pair<SteadyClock::time_point, std::uint64_t>, Wait> m_waits;
  std::uint64_t m_ids = 0;
  HANDLE m_timer = nullptr;
  HANDLE m_changed = nullptr;
  bool m_highResolution = false;
  DelayFn m_delay = nullptr;  // under Wine only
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
