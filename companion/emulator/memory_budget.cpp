#include "emulator/memory_budget.h"

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "emulator/os/process.h"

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
  std::uint64_t used = Used();
  do {
    if (used + bytes > m_limit) return false;
  } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  Raise(m_peak, used + bytes);
  Raise(m_highSinceTrim, used + bytes);
  return true;
}

std::size_t MemoryBudget::TakeUpTo(std::size_t bytes) {
  std::uint64_t used = Used();
  std::size_t took = 0;
  do {
    took = used >= m_limit ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(bytes, m_limit - used));
    if (took == 0) return 0;
  } while (!m_used.compare_exchange_weak(used, used + took, std::memory_order_relaxed));
  Raise(m_peak, used + took);
  Raise(m_highSinceTrim, used + took);
  return took;
}

void MemoryBudget::Add(std::size_t bytes) {
  const std::uint64_t used = m_used.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  Raise(m_peak, used);
  Raise(m_highSinceTrim, used);
}

void MemoryBudget::Raise(std::atomic<std::uint64_t>& mark, std::uint64_t level) {
  std::uint64_t seen = mark.load(std::memory_order_relaxed);
  while (seen < level && !mark.compare_exchange_weak(seen, level, std::memory_order_relaxed)) {
  }
}

void MemoryBudget::Release(std::size_t bytes) {
  std::uint64_t used = Used();
  std::uint64_t left = 0;
  do {
    left = used - std::min<std::uint64_t>(bytes, used);
  } while (!m_used.compare_exchange_weak(used, left));
  const bool roomy = Roomy(left);
  const bool trim = m_highSinceTrim.load(std::memory_order_relaxed) >= left + kTrimAfter;
  // With WaitForRoom's store then load, in the opposite order: one of the
  // two sees the other, so no reader is left waiting beside free room.
  if (!(roomy && m_anyWaiting.load()) && !trim) return;
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (roomy && !m_waiting.empty()) {
    for (auto& [loop, wake] : m_waiting) asio::post(loop, std::move(wake));
    m_waiting.clear();
    m_anyWaiting = false;
  }
  if (trim) ScheduleTrim();
}

void MemoryBudget::WaitForRoom(const asio::any_io_executor& loop, std::function<void()> wake) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_anyWaiting.store(true);
  if (Roomy(m_used.load())) {
    asio::post(loop, std::move(wake));  // freed since the reader looked
    return;
  }
  m_waiting.emplace_back(loop, std::move(wake));
}

bool MemoryBudget::Roomy(std::uint64_t used) const {
  return used == 0 || (used < m_limit && m_limit - used >= std::min<std::uint64_t>(kWakeRoom, m_limit));
}

void MemoryBudget::ScheduleTrim() {
  if (m_trimArmed) return;
  m_trimArmed = true;
  m_trim.expires_after(kTrimDelay);
  m_trim.async_wait([this](const asio::error_code& ec) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_trimArmed = false;
    if (ec) return;
    // Pieces are small heap blocks: freed, they stay with the allocator
    // until it is asked to return its free pages.
    os::ReturnFreeMemory();
    m_highSinceTrim = Used();
  });
}

}  // namespace nwemu
