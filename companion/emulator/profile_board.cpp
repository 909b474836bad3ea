#include "emulator/profile_board.h"

#include <thread>

namespace nwemu {

Nanos ProfileBoard::Publish(const ProfileState& state) {
  auto posted = std::make_shared<ProfileState>(state);
  posted->Since(0, nullptr);
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_previous = std::move(m_current);
    m_current = std::move(posted);
    m_since.store(kUnstamped, std::memory_order_relaxed);
    m_version.fetch_add(1, std::memory_order_release);
  }
  const Nanos since = Now();
  m_since.store(since, std::memory_order_release);
  return since;
}

void ProfileBoard::Refresh(ProfileState* copy, std::uint64_t* seen) {
  if (m_version.load(std::memory_order_acquire) == *seen) return;
  std::shared_ptr<const ProfileState> current, previous;
  std::uint64_t version = 0;
  Nanos since = kUnstamped;
  // A stamp read after another posting began may be that posting's: then
  // the version has moved on too, and the copy is taken again.
  do {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      current = m_current;
      previous = m_previous;
      version = m_version.load(std::memory_order_relaxed);
    }
    while ((since = m_since.load(std::memory_order_acquire)) == kUnstamped) std::this_thread::yield();
  } while (m_version.load(std::memory_order_acquire) != version);
  *seen = version;
  *copy = *current;
  copy->Since(since, std::move(previous));
}

}  // namespace nwemu
