// A counter that many threads add to without sharing a cache line: each
// thread adds to one of a fixed set of padded slots, and a read sums them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nwhost {

class ShardedCounter {
 public:
  void Add(std::uint64_t n = 1) noexcept { m_slots[Slot()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Load() const noexcept {
    std::uint64_t sum = 0;
    for (const PaddedSlot& slot : m_slots) sum += slot.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) PaddedSlot {
    std::atomic<std::uint64_t> value{0};
  };
  // Threads take slots in turn, so that up to kSlots threads share none.
  static std::size_t Slot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  PaddedSlot m_slots[kSlots];
};

}  // namespace nwhost
