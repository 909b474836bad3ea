// One budget for every byte the program holds queued, across all flows of
// every route: beyond it a TCP direction stops reading (its sender waits in
// the kernel, nothing is lost) and a UDP datagram is dropped. Once a burst
// has drained, the freed memory is handed back to the system.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace nwemu {

class MemoryBudget {
 public:
  static constexpr std::uint64_t kDefaultLimit = 64ULL * 1024 * 1024;

  explicit MemoryBudget(asio::io_context& io) : m_trim(io) {}

  void SetLimit(std::uint64_t bytes) { m_limit = bytes; }
  std::uint64_t Limit() const { return m_limit; }
  std::uint64_t Used() const { return m_used; }
  // The most held at once since the start or the last ResetPeak.
  std::uint64_t Peak() const { return m_peak; }
  void ResetPeak() { m_peak = m_used; }

  // What may still be taken.
  std::size_t Room() const { return m_used >= m_limit ? 0 : static_cast<std::size_t>(m_limit - m_used); }
  // Takes `bytes` if they fit.
  bool Take(std::size_t bytes);
  // Takes `bytes` that a reader already holds: it read no more than Room().
  void Add(std::size_t bytes);
  void Release(std::size_t bytes);
  // Runs `wake` once there is room again (soon after, not from within a
  // Release). A reader waits here instead of reading.
  void WaitForRoom(std::function<void()> wake);

 private:
  void ScheduleTrim();

  std::uint64_t m_limit = kDefaultLimit;
  std::uint64_t m_used = 0;
  std::uint64_t m_peak = 0;
  std::uint64_t m_highSinceTrim = 0;
  std::vector<std::function<void()>> m_waiting;
  asio::steady_timer m_trim;
  bool m_trimArmed = false;
};

}  // namespace nwemu
