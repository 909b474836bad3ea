#include "memory_budget.h"

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "os/process.h"

namespace nwemu {
namespace {

// Readers wake once this much is free, not at every byte: each wake-up costs
// a read per waiting flow.
constexpr std::size_t kWakeRoom = 64 * 1024;
// A burst worth handing back: this much freed since the last trim...
constexpr std::uint64_t kTrimAfter = 8ULL * 1024 * 1024;
// ... and the trim done a little later, once, rather than on every release.
constexpr auto kTrimDelay = std::chrono::milliseconds(200);

}  // namespace

bool MemoryBudget::Take(std::size_t bytes) {
  if (bytes > Room()) return false;
  Add(bytes);
  return true;
}

void MemoryBudget::Add(std::size_t bytes) {
  m_used += bytes;
  m_peak = std::max(m_peak, m_used);
  m_highSinceTrim = std::max(m_highSinceTrim, m_used);
}

void MemoryBudget::Release(std::size_t bytes) {
  m_used -= std::min<std::uint64_t>(bytes, m_used);
  if (!m_waiting.empty() && (Room() >= std::min<std::uint64_t>(kWakeRoom, m_limit) || m_used == 0)) {
    auto waiting = std::exchange(m_waiting, {});
    for (auto& wake : waiting) asio::post(m_trim.get_executor(), std::move(wake));
  }
  if (m_highSinceTrim - m_used >= kTrimAfter) ScheduleTrim();
}

void MemoryBudget::WaitForRoom(std::function<void()> wake) { m_waiting.push_back(std::move(wake)); }

void MemoryBudget::ScheduleTrim() {
  if (m_trimArmed) return;
  m_trimArmed = true;
  m_trim.expires_after(kTrimDelay);
  m_trim.async_wait([this](const asio::error_code& ec) {
    m_trimArmed = false;
    if (ec) return;
    // Pieces are small heap blocks: freed, they stay with the allocator
    // until it is asked to return its free pages.
    os::ReturnFreeMemory();
    m_highSinceTrim = m_used;
  });
}

}  // namespace nwemu
