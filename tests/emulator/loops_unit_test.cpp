// What the event loops share, driven from threads of the test's own: the
// profile board (every reader sees a switch at the instant it was posted,
// whatever it read late) and a `shared` link's clock (no two admissions on
// different threads take the same link time).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "emulator/profile_board.h"
#include "emulator/shaper.h"

namespace nwemu {
namespace {

using wanscript::Direction;

TEST(ProfileBoardTest, ReadersOnOtherThreadsSeeEachSwitchAtItsInstant) {
  constexpr int kSwitches = 400;
  constexpr int kReaders = 3;
  ProfileBoard board;
  // Posting i gives the profile a delay of i microseconds: what a reader
  // gets tells which posting it applied.
  std::vector<Nanos> instants(kSwitches + 1, 0);
  struct Sample {
    Nanos arrived;
    std::uint64_t seen;
    wanscript::Micros delay;
  };
  std::vector<std::vector<Sample>> samples(kReaders);
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      ProfileState copy;
      std::uint64_t seen = 0;
      started.fetch_add(1);
      while (!done.load()) {
        // As a piece: stamped on arrival, then read and admitted.
        const Nanos arrived = Now();
        board.Refresh(&copy, &seen);
        samples[static_cast<std::size_t>(r)].push_back({arrived, seen, copy.At(Direction::kUp, arrived).delay});
        taken.fetch_add(1);
      }
    });
  }
  // The readers read between the postings however the system schedules and
  // sleeps (a 50 us sleep may return at once): each posting waits for a few
  // reads, bounded, so that reads between postings are not left to chance.
  const auto readsAfter = [&](std::uint64_t from) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (taken.load() < from + kReaders && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  while (started.load() < kReaders) std::this_thread::yield();
  ProfileState state;
  for (int i = 1; i <= kSwitches; ++i) {
    wanscript::Profile profile;
    profile.name = "p" + std::to_string(i);
    profile.up.delay = i;
    state.Use(profile, Now(), 0);
    const std::uint64_t before = taken.load();
    instants[static_cast<std::size_t>(i)] = board.Publish(state);
    readsAfter(before);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  done = true;
  for (auto& reader : readers) reader.join();

  std::size_t checked = 0;
  for (const auto& mine : samples) {
    for (const Sample& s : mine) {
      // The posting in force when the piece arrived.
      const auto after = std::upper_bound(instants.begin() + 1, instants.end(), s.arrived);
      const auto expected = static_cast<std::uint64_t>(after - instants.begin() - 1);
      // A reader never applies an older posting to a piece that arrived
      // after a newer one's instant.
      ASSERT_LE(expected, s.seen) << "a piece that arrived at posting " << expected << " read with " << s.seen;
      // Only one switch back is kept: a piece read more than one switch late
      // gets the one before the latest.
      if (expected + 1 < s.seen) continue;
      // The first posting holds from the start: there was none before it.
      const std::uint64_t applies = expected == 0 && s.seen >= 1 ? 1 : expected;
      ASSERT_EQ(static_cast<std::uint64_t>(s.delay), applies) << "seen " << s.seen;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
}

TEST(RateClockTest, ASharedLinkGivesEveryAdmissionItsOwnTimeAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  RateClock link;
  // 1250 bytes at 1 Mbit/s: 10 ms each, every piece offered at time 0.
  std::vector<std::vector<Nanos>> exits(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) exits[static_cast<std::size_t>(t)].push_back(link.Admit(0, 1250, 1'000'000));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Nanos> distinct;
  for (const auto& mine : exits) distinct.insert(mine.begin(), mine.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(link.FreeAt(), Nanos{kThreads} * kEach * 10'000'000);
  EXPECT_EQ(*distinct.begin(), 10'000'000);
}

}  // namespace
}  // namespace nwemu
