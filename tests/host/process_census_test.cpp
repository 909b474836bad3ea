// The census of what runs below the host: every live child of the process
// not already known, whichever thread started it or adopted it; an ended
// child is reaped on the way and not counted; no child, nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "host/process_census.h"

namespace nwhost {
namespace {

// A child that waits to be killed (bounded: it ends by itself after 30 s).
pid_t SleepingChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    for (;;) ::pause();
  }
  return pid;
}

bool Contains(const std::vector<int>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), static_cast<int>(pid)) != pids.end();
}

bool NoChildLeft() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
}

TEST(ProcessCensus, NoChildIsAnEmptyCensus) {
  ASSERT_TRUE(NoChildLeft()) << "the test process should start without children";
  EXPECT_TRUE(OtherChildren({}).empty());
  EXPECT_TRUE(OtherChildren({12345}).empty());
}

TEST(ProcessCensus, LiveChildrenAreListedUnlessKnown) {
  const pid_t first = SleepingChild();
  const pid_t second = SleepingChild();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const std::vector<int> all = OtherChildren({});
  EXPECT_TRUE(Contains(all, first));
  EXPECT_TRUE(Contains(all, second));
  EXPECT_EQ(all.size(), 2u);
  const std::vector<int> others = OtherChildren({static_cast<int>(first)});
  EXPECT_EQ(others, std::vector<int>{static_cast<int>(second)});
  KillChildren(all);
  EXPECT_TRUE(NoChildLeft()) << "killed and reaped";
}

TEST(ProcessCensus, AnEndedChildIsReapedNotCounted) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Ended but not reaped: a zombie until the census comes.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(OtherChildren({}).empty());
  EXPECT_TRUE(NoChildLeft()) << "the census reaped it";
}

TEST(ProcessCensus, ChildrenOfAnotherThreadAndAdoptedOrphansCount) {
  ASSERT_TRUE(BecomeSubreaper());
  // A child started by a thread that has ended since.
  pid_t fromThread = -1;
  std::thread([&] { fromThread = SleepingChild(); }).join();
  ASSERT_GT(fromThread, 0);
  // A grandchild whose parent ended: this process adopts it.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t grandchild = SleepingChild();
    [[maybe_unused]] const ssize_t n = ::write(pipe[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  pid_t orphan = -1;
  ASSERT_EQ(::read(pipe[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(pipe[0]);
  ::close(pipe[1]);
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  // The adoption follows the middle one's end at once, but give it a moment.
  std::vector<int> found;
  for (int tries = 0; tries < 200 && !Contains(found, orphan); ++tries) {
    found = OtherChildren({});
    if (!Contains(found, orphan)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Contains(found, fromThread));
  EXPECT_TRUE(Contains(found, orphan));
  KillChildren(found);
  for (pid_t pid : {fromThread, orphan}) {
    if (!Contains(found, pid)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
}  // namespace nwhost
