// The command form's loop: it serves what becomes ready shortly after a
// turn without sleeping, sleeps once its window has passed, and stops when
// told; its polls are counted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <time.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "emulator/busy_poll.h"

namespace nwemu {
namespace {

using std::chrono::milliseconds;

constexpr Nanos kMs = 1'000'000;

Nanos ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<Nanos>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Polls {
  std::uint64_t found = 0;
  std::uint64_t us = 0;
};

Polls Read(const Stats& stats) {
  const auto late = nlohmann::json::parse(stats.Json(0, "p"))["sched_late_us"];
  return {late["polls"].get<std::uint64_t>(), late["poll_us"].get<std::uint64_t>()};
}

// A timer set by a handler, `after` later; the loop runs with `window`,
// polling when `worth` says so.
struct Outcome {
  Nanos wall = 0;
  Nanos cpu = 0;
  Nanos fired = 0;  // how long after the setting the timer's handler ran
  Polls polls;
};

Outcome TimerAfterATurn(Nanos after, Nanos window, bool worth = true) {
  asio::io_context io(1);
  Stats stats(0);
  asio::steady_timer timer(io);
  Nanos set = 0;
  Outcome run;
  asio::post(io, [&] {
    set = Now();
    timer.expires_after(std::chrono::nanoseconds(after));
    timer.async_wait([&](const asio::error_code&) { run.fired = Now() - set; });
  });
  const Nanos wallStart = Now();
  const Nanos cpuStart = ThreadCpu();
  RunWithBusyPoll(io, window, stats, [worth] { return worth; });
  run.cpu = ThreadCpu() - cpuStart;
  run.wall = Now() - wallStart;
  run.polls = Read(stats);
  return run;
}

TEST(BusyPollTest, WorkInsideTheWindowIsServedWithoutSleepingAndCounted) {
  const Outcome run = TimerAfterATurn(20 * kMs, 2'000 * kMs);
  EXPECT_GE(run.fired, 20 * kMs);
  EXPECT_EQ(run.polls.found, 1u);
  // It polled for the timer: the loop's thread was busy the whole wait.
  EXPECT_GE(run.polls.us, 15'000u);
  EXPECT_GE(run.cpu, 2 * kMs);  // a loop asleep would have taken some microseconds
  EXPECT_LT(run.wall, 1'500 * kMs);
}

TEST(BusyPollTest, AfterTheWindowTheLoopSleeps) {
  const Outcome run = TimerAfterATurn(200 * kMs, 5 * kMs);
  EXPECT_GE(run.fired, 200 * kMs);
  EXPECT_EQ(run.polls.found, 0u);
  // One window after the first turn and one after the timer's (the loop
  // then has nothing left and ends), and sleep between them.
  EXPECT_GE(run.polls.us, 5'000u);
  EXPECT_LE(run.polls.us, 60'000u);
  EXPECT_LT(run.cpu, 100 * kMs) << "the loop spun while it should sleep";
}

TEST(BusyPollTest, ALoopNotWorthPollingSleepsAtOnce) {
  const Outcome run = TimerAfterATurn(100 * kMs, 2'000 * kMs, false);
  EXPECT_GE(run.fired, 100 * kMs);
  EXPECT_EQ(run.polls.found, 0u);
  EXPECT_EQ(run.polls.us, 0u);
  EXPECT_LT(run.cpu, 50 * kMs) << "the loop spun while it should sleep";
}

TEST(BusyPollTest, StopEndsTheLoopInsideItsWindow) {
  asio::io_context io(1);
  Stats stats(0);
  asio::steady_timer keepAlive(io);  // work that would hold the loop for a minute
  keepAlive.expires_after(std::chrono::minutes(1));
  keepAlive.async_wait([](const asio::error_code&) {});
  asio::steady_timer stop(io);
  asio::post(io, [&] {
    stop.expires_after(milliseconds(10));
    stop.async_wait([&](const asio::error_code&) { io.stop(); });
  });
  const Nanos start = Now();
  RunWithBusyPoll(io, 60'000 * kMs, stats, [] { return true; });
  EXPECT_TRUE(io.stopped());
  EXPECT_LT(Now() - start, 5'000 * kMs);
}

TEST(BusyPollTest, EveryHandlerRunsOnceAndInOrder) {
  asio::io_context io(1);
  Stats stats(0);
  std::vector<int> ran;
  asio::steady_timer later(io);
  asio::post(io, [&] {
    ran.push_back(1);
    asio::post(io, [&] { ran.push_back(2); });
    later.expires_after(milliseconds(2));
    later.async_wait([&](const asio::error_code&) {
      ran.push_back(3);
      asio::post(io, [&] { ran.push_back(4); });
    });
  });
  RunWithBusyPoll(io, 1 * kMs, stats, [] { return true; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace nwemu
