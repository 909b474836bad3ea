// A run's stop, as the traffic threads wait for it: a thread with nothing due
// sleeps until its next event or the stop, whichever comes first, instead of
// waking now and then to look at a flag (a thousand load threads looking
// every 20 ms were 50 000 wake-ups a second of a machine that the round
// trips need).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nwtraffic {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the stop and wakes every waiter. Not from a signal handler.
  void Raise() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_raised.store(true);
    }
    m_wake.notify_all();
  }
  bool Raised() const noexcept { return m_raised.load(std::memory_order_relaxed); }

  // Sleeps until `deadlineNs` on the monotonic clock (MonotonicNs()) or the
  // stop; whether the stop came.
  bool WaitUntil(std::int64_t deadlineNs) const {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_until(lock, deadline, [this] { return m_raised.load(); });
  }

 private:
  std::atomic<bool> m_raised{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_wake;
};

}  // namespace nwtraffic
