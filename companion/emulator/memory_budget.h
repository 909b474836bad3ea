// One budget for every byte the program holds queued, across all flows of
// every route: beyond it a TCP direction stops reading (its sender waits in
// the kernel, nothing is lost) and a UDP datagram is dropped. Once a burst
// has drained, the freed memory is handed back to the system.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace nwemu {

class MemoryBudget {
 public:
  static constexpr std::uint64_t kDefaultLimit = 64ULL * 1024 * 1024;

  // `io`: where the hand-back to the system runs.
  explicit MemoryBudget(asio::io_context& io) : m_trim(io) {}

  // Set before the loops run.
  void SetLimit(std::uint64_t bytes) { m_limit = bytes; }
  std::uint64_t Limit() const { return m_limit; }
  std::uint64_t Used() const { return m_used.load(std::memory_order_relaxed); }
  // The most held at once since the start or the last ResetPeak.
  std::uint64_t Peak() const { return m_peak.load(std::memory_order_relaxed); }
  void ResetPeak() { m_peak.store(Used(), std::memory_order_relaxed); }

  // What may still be taken.
  std::size_t Room() const {
    const std::uint64_t used = Used();
    return used >= m_limit ? 0 : static_cast<std::size_t>(m_limit - used);
  }
  // Takes `bytes` if they fit.
  bool Take(std::size_t bytes);
  // Takes as much of `bytes` as there is room for, at once (a reader takes
  // its room before it reads, so that the loops reading at the same time
  // cannot together read past the budget); returns what it took.
  std::size_t TakeUpTo(std::size_t bytes);
  // Takes `bytes` whatever the room (what the program already holds).
  void Add(std::size_t bytes);
  void Release(std::size_t bytes);
  // Runs `wake` on `loop` once there is room again (soon after, not from
  // within a Release). A reader waits here instead of reading.
  void WaitForRoom(const asio::any_io_executor& loop, std::function<void()> wake);

 private:
  static void Raise(std::atomic<std::uint64_t>& mark, std::uint64_t level);
  // Whether a level of `used` leaves enough room to wake the readers.
  bool Roomy(std::uint64_t used) const;
  void ScheduleTrim();

  // Every loop of the program takes from the one budget: the levels are
  // atomic, the waiting readers and the hand-back are under the lock.
  std::uint64_t m_limit = kDefaultLimit;
  std::atomic<std::uint64_t> m_used{0};
  std::atomic<std::uint64_t> m_peak{0};
  std::atomic<std::uint64_t> m_highSinceTrim{0};
  std::atomic<bool> m_anyWaiting{false};
  std::mutex m_mutex;
  std::vector<std::pair<asio::any_io_executor, std::function<void()>>> m_waiting;
  asio::steady_timer m_trim;
  bool m_trimArmed = false;
};

}  // namespace nwemu
