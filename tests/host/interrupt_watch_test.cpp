// A run's interrupt: its actions run on the raising thread, at once for one
// watching after it came, never after their watch ended; and the watch of a
// run starts no thread of its own until the interrupt comes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "host/host_runtime.h"
#include "host/interrupt_watch.h"
#include "host/run_interrupt.h"

namespace nwhost {
namespace {

int ThreadsOfThisProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(RunInterrupt, ActionsRunOnTheRaisingThreadOnceWatchedAndNeverAfter) {
  RunInterrupt interrupt;
  int before = 0, ended = 0, after = 0;
  std::thread::id ranOn;
  const int first = interrupt.Watch([&] {
    ++before;
    ranOn = std::this_thread::get_id();
  });
  const int gone = interrupt.Watch([&] { ++ended; });
  interrupt.Unwatch(gone);
  EXPECT_FALSE(interrupt.Raised());
  EXPECT_EQ(before, 0) << "nothing runs before the interrupt";

  std::thread raiser([&] { interrupt.Raise(); });
  const std::thread::id raiserId = raiser.get_id();
  raiser.join();
  EXPECT_TRUE(interrupt.Raised());
  EXPECT_TRUE(interrupt.Flag()->Raised());
  EXPECT_EQ(before, 1);
  EXPECT_EQ(ranOn, raiserId);
  EXPECT_EQ(ended, 0) << "an ended watch's action ran";

  interrupt.Watch([&] { ++after; });
  EXPECT_EQ(after, 1) << "a watch begun after the interrupt acts at once";
  interrupt.Unwatch(first);
  interrupt.Raise();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 2);
}

TEST(InterruptWatch, NoThreadOfItsOwnUntilTheInterrupt) {
  HostRuntime runtime(HostSettings{});
  ASSERT_TRUE(runtime.Usable()) << runtime.Error();
  RunInterrupt interrupt;
  const int threads = ThreadsOfThisProcess();
  ASSERT_GT(threads, 0);
  {
    InterruptWatch watch(&interrupt, runtime);
    EXPECT_EQ(ThreadsOfThisProcess(), threads) << "the watch started a thread before any interrupt";
    EXPECT_FALSE(watch.Helping());
    interrupt.Raise();
    EXPECT_TRUE(watch.Helping());
    EXPECT_EQ(ThreadsOfThisProcess(), threads + 1) << "no helper for the launches begun after the interrupt";
  }
  // A joined thread may stay counted for a moment while the system ends it.
  int left = ThreadsOfThisProcess();
  for (int i = 0; i < 200 && left != threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = ThreadsOfThisProcess();
  }
  EXPECT_EQ(left, threads) << "the helper outlived its watch";
  InterruptWatch late(&interrupt, runtime);
  EXPECT_TRUE(late.Helping()) << "a watch begun after the interrupt helps at once";
}

}  // namespace
}  // namespace nwhost
