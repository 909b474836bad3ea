#include "strandkit/strandkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

namespace {

#if defined(_WIN32)
// mingw-w64's libstdc++ 12 has no futex to build std::latch on, and its
// fallback can miss a wake-up and wait forever (GCC bug 106183, fixed in
// 12.3). The same latch on a mutex and a condition variable.
class Latch {
public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  void count_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) {
      zero_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::ptrdiff_t count_;
};
#else
using Latch = std::latch;
#endif

void* token(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Owns a slot for the length of a test so a failing assertion cannot leak it
// into the next test of the same process.
class Slot {
public:
  Slot() : index_(mtls_alloc()) {}
  ~Slot() { mtls_free(index_); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  int32_t index() const { return index_; }

private:
  int32_t index_;
};

TEST(Strandkit, NewSlotReadsNullThenHoldsTheStoredValue) {
  Slot slot;
  ASSERT_GE(slot.index(), 0);
  ASSERT_LT(slot.index(), STRANDKIT_SLOT_COUNT);
  EXPECT_EQ(mtls_get(slot.index()), nullptr);

  EXPECT_EQ(mtls_set(slot.index(), token(0x1234)), 0);
  EXPECT_EQ(mtls_get(slot.index()), token(0x1234));
  EXPECT_EQ(mtls_set(slot.index(), token(0x5678)), 0);
  EXPECT_EQ(mtls_get(slot.index()), token(0x5678));
  EXPECT_EQ(mtls_set(slot.index(), nullptr), 0);
  EXPECT_EQ(mtls_get(slot.index()), nullptr);
}

TEST(Strandkit, SlotsAreIndependent) {
  Slot a;
  Slot b;
  ASSERT_NE(a.index(), b.index());
  ASSERT_EQ(mtls_set(a.index(), token(1)), 0);
  ASSERT_EQ(mtls_set(b.index(), token(2)), 0);
  EXPECT_EQ(mtls_get(a.index()), token(1));
  EXPECT_EQ(mtls_get(b.index()), token(2));
}

// A thread's storage grows with the highest slot it stores into; what it
// held before must survive the move.
TEST(Strandkit, StoresIntoHigherSlotsKeepTheValuesOfLowerOnes) {
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < 300; ++i) slots.push_back(std::make_unique<Slot>());
  std::vector<int32_t> order;
  for (const auto& slot : slots) order.push_back(slot->index());
  std::sort(order.begin(), order.end());
  ASSERT_GE(order.back(), 256);

  std::thread([&] {
    for (int32_t index : {order[0], order[20], order[100], order.back()}) {
      ASSERT_EQ(mtls_set(index, token(static_cast<uintptr_t>(index) + 1)), 0);
      for (int32_t earlier : order) {
        if (earlier > index) break;
        const bool stored = earlier == order[0] || earlier == order[20] ||
                            earlier == order[100] || earlier == order.back();
        void* expected = stored ? token(static_cast<uintptr_t>(earlier) + 1) : nullptr;
        ASSERT_EQ(mtls_get(earlier), expected) << "slot " << earlier << " after a store into " << index;
      }
    }
  }).join();
}

TEST(Strandkit, ValuesArePerThread) {
  Slot slot;
  ASSERT_GE(slot.index(), 0);
  ASSERT_EQ(mtls_set(slot.index(), token(999)), 0);

  constexpr int kThreads = 6;
  Latch all_stored(kThreads);
  std::vector<void*> before(kThreads);
  std::vector<void*> after(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      before[static_cast<size_t>(i)] = mtls_get(slot.index());
      mtls_set(slot.index(), token(static_cast<uintptr_t>(100 + i)));
      // Every thread has stored before any reads back, so a shared cell
      // would show another thread's value here.
      all_stored.arrive_and_wait();
      after[static_cast<size_t>(i)] = mtls_get(slot.index());
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(before[static_cast<size_t>(i)], nullptr);
    EXPECT_EQ(after[static_cast<size_t>(i)], token(static_cast<uintptr_t>(100 + i)));
  }
  EXPECT_EQ(mtls_get(slot.index()), token(999));
}

TEST(Strandkit, FreeThenReallocHidesOldValuesOnEveryThread) {
  const int32_t index = mtls_alloc();
  ASSERT_GE(index, 0);
  ASSERT_EQ(mtls_set(index, token(7)), 0);

  constexpr int kThreads = 4;
  Latch stored(kThreads + 1);
  Latch reallocated(1);
  std::vector<void*> after_free(kThreads, token(1));
  std::vector<void*> after_realloc(kThreads, token(1));
  std::vector<int32_t> set_after_free(kThreads, 0);
  Latch freed(1);
  Latch checked_freed(kThreads + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const auto n = static_cast<size_t>(i);
      mtls_set(index, token(50 + n));
      stored.arrive_and_wait();
      freed.wait();
      after_free[n] = mtls_get(index);
      set_after_free[n] = mtls_set(index, token(60 + n));
      checked_freed.arrive_and_wait();
      reallocated.wait();
      after_realloc[n] = mtls_get(index);
    });
  }
  stored.arrive_and_wait();
  mtls_free(index);
  EXPECT_EQ(mtls_get(index), nullptr);
  EXPECT_EQ(mtls_set(index, token(8)), -1);
  freed.count_down();
  checked_freed.arrive_and_wait();

  // The free stack hands the same index straight back; without that this
  // test would not exercise reuse at all.
  const int32_t again = mtls_alloc();
  ASSERT_EQ(again, index);
  reallocated.count_down();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(mtls_get(again), nullptr);
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const auto n = static_cast<size_t>(i);
    EXPECT_EQ(after_free[n], nullptr);
    EXPECT_EQ(set_after_free[n], -1);
    EXPECT_EQ(after_realloc[n], nullptr);
  }
  // The reallocated slot works normally.
  EXPECT_EQ(mtls_set(again, token(9)), 0);
  EXPECT_EQ(mtls_get(again), token(9));
  mtls_free(again);
}

TEST(Strandkit, InvalidIndexesReadNullAndIgnoreStores) {
  Slot live;
  ASSERT_GE(live.index(), 0);
  ASSERT_EQ(mtls_set(live.index(), token(42)), 0);

  // An index in range that is not allocated right now.
  const int32_t unallocated = mtls_alloc();
  ASSERT_GE(unallocated, 0);
  mtls_free(unallocated);

  const int32_t cases[] = {-1, -2, INT32_MIN, STRANDKIT_SLOT_COUNT,
                           STRANDKIT_SLOT_COUNT + 1, INT32_MAX, unallocated};
  for (const int32_t index : cases) {
    SCOPED_TRACE(index);
    EXPECT_EQ(mtls_get(index), nullptr);
    EXPECT_EQ(mtls_set(index, token(5)), -1);
    EXPECT_EQ(mtls_get(index), nullptr);
    mtls_free(index);
  }
  EXPECT_EQ(mtls_get(live.index()), token(42));
}

TEST(Strandkit, DoubleFreeDoesNotHandTheSlotOutTwice) {
  const int32_t index = mtls_alloc();
  ASSERT_GE(index, 0);
  mtls_free(index);
  mtls_free(index);
  Slot first;
  Slot second;
  ASSERT_GE(first.index(), 0);
  ASSERT_GE(second.index(), 0);
  EXPECT_NE(first.index(), second.index());
}

TEST(Strandkit, ExhaustionReturnsMinusOneUntilASlotIsFreed) {
  std::vector<int32_t> taken;
  for (;;) {
    const int32_t index = mtls_alloc();
    if (index < 0) {
      EXPECT_EQ(index, -1);
      break;
    }
    taken.push_back(index);
    ASSERT_LE(taken.size(), static_cast<size_t>(STRANDKIT_SLOT_COUNT));
  }
  // Each test runs in its own process, so nothing else holds a slot.
  EXPECT_EQ(taken.size(), static_cast<size_t>(STRANDKIT_SLOT_COUNT));
  const std::set<int32_t> distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), taken.size());
  EXPECT_GE(*distinct.begin(), 0);
  EXPECT_LT(*distinct.rbegin(), STRANDKIT_SLOT_COUNT);

  // Every slot is usable at once.
  for (const int32_t index : taken) {
    ASSERT_EQ(mtls_set(index, token(static_cast<uintptr_t>(index) + 1)), 0);
  }
  for (const int32_t index : taken) {
    ASSERT_EQ(mtls_get(index), token(static_cast<uintptr_t>(index) + 1));
  }

  EXPECT_EQ(mtls_alloc(), -1);
  const int32_t victim = taken[taken.size() / 2];
  mtls_free(victim);
  EXPECT_EQ(mtls_alloc(), victim);
  EXPECT_EQ(mtls_get(victim), nullptr);
  EXPECT_EQ(mtls_alloc(), -1);

  for (const int32_t index : taken) {
    mtls_free(index);
  }
  Slot after;
  EXPECT_GE(after.index(), 0);
}

TEST(Strandkit, ConcurrentAllocAndFreeNeverShareASlot) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::atomic<int>> holders(STRANDKIT_SLOT_COUNT);
  std::atomic<int> failures{0};
  Latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const int32_t index = mtls_alloc();
        if (index < 0 || index >= STRANDKIT_SLOT_COUNT) {
          ++failures;
          continue;
        }
        const auto n = static_cast<size_t>(index);
        if (holders[n].exchange(i + 1) != 0) {
          ++failures; // two threads hold the same slot
        }
        if (mtls_get(index) != nullptr) {
          ++failures; // a value from an earlier allocation showed through
        }
        void* const mine = token(static_cast<uintptr_t>(i * kRounds + round + 1));
        if (mtls_set(index, mine) != 0 || mtls_get(index) != mine) {
          ++failures;
        }
        holders[n].store(0);
        mtls_free(index);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(Strandkit, ThreadsThatStoreAndExitReleaseTheirStorage) {
  // The asan preset turns a block left behind by an ended thread into a
  // leak report; here the values are also checked while the threads live.
  Slot a;
  Slot b;
  ASSERT_GE(a.index(), 0);
  ASSERT_GE(b.index(), 0);
  std::atomic<int> good{0};
  constexpr int kThreads = 16;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads / 2; ++i) {
      threads.emplace_back([&, i] {
        if (mtls_set(a.index(), token(static_cast<uintptr_t>(i) + 1)) == 0 &&
            mtls_set(b.index(), token(static_cast<uintptr_t>(i) + 100)) == 0 &&
            mtls_get(a.index()) == token(static_cast<uintptr_t>(i) + 1) &&
            mtls_get(b.index()) == token(static_cast<uintptr_t>(i) + 100)) {
          ++good;
        }
      });
    }
    for (auto& t : threads) {
      t.join();
    }
  }
  EXPECT_EQ(good.load(), kThreads);
}

// Destroyed after strandkit released the thread's block: it was constructed
// before the thread's first store, and thread-exit destructors run in reverse.
struct LateExitUser {
  int32_t slot = -1;
  std::atomic<int32_t>* set_result = nullptr;
  std::atomic<bool>* read_null = nullptr;
  ~LateExitUser() {
    if (set_result != nullptr) {
      set_result->store(mtls_set(slot, token(77)));
      read_null->store(mtls_get(slot) == nullptr);
    }
  }
};

TEST(Strandkit, StoreFromALaterThreadExitDestructorIsRefused) {
#if defined(_WIN32)
  // Each module runs its own thread-exit destructors when the loader detaches
  // it from the thread, and this program is detached before the DLLs it
  // loaded: no destructor of it can run after strandkit.dll's.
  GTEST_SKIP() << "a program's thread-exit destructors run before its DLLs' on Windows";
#endif
  Slot slot;
  ASSERT_GE(slot.index(), 0);
  std::atomic<int32_t> set_result{1};
  std::atomic<bool> read_null{false};
  std::thread t([&] {
    static thread_local LateExitUser user;
    user.slot = slot.index();
    user.set_result = &set_result;
    user.read_null = &read_null;
    mtls_set(slot.index(), token(1));
  });
  t.join();
  // Under the asan preset a block allocated again here would be a leak, and
  // one not cleared on release a use after free.
  EXPECT_EQ(set_result.load(), -1);
  EXPECT_TRUE(read_null.load());
}

} // namespace
