// Which loop the program's routes run on: epoll, standalone and as a host's
// companion, unless --io-uring asks for io_uring; epoll again where the
// system refuses io_uring, which the program then says in one line if it was
// asked for. Each case forwards through a TCP route
// and looks at the descriptors the running program holds.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/io_uring.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

// Whether this test process may set up a ring itself.
bool SystemGivesIoUring() {
  io_uring_params params{};
  const long fd = ::syscall(__NR_io_uring_setup, 1, &params);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// How many of `pid`'s descriptors are anonymous inodes of `kind`
// ("[io_uring]", "[eventpoll]").
int DescriptorsOf(pid_t pid, const std::string& kind) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string() == "anon_inode:" + kind) ++count;
  }
  return count;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct Case {
  const char* name;
  bool refused;     // run under a filter that refuses io_uring_setup
  bool hosted;      // started as a host starts it
  const char* ask;  // --io-uring or nothing
  bool onIoUring;   // the loops have rings (else epoll sets)
  bool noted;       // standard error says that io_uring was refused
};

class EventLoopTest : public ::testing::TestWithParam<Case> {};

TEST_P(EventLoopTest, TheRoutesRunOnTheLoopTheSystemAllows) {
  const Case c = GetParam();
  if (!SystemGivesIoUring()) GTEST_SKIP() << "this system refuses io_uring to the tests as well";
  EchoServer echo(false);
  Emulator emulator;
  if (c.refused) emulator.wrapper = {NETWARP_WITHOUT_IO_URING_PATH};
  std::vector<std::string> args = {"--loops", "2", "--listen", "127.0.0.1:0", "--upstream",
                                   "127.0.0.1:" + std::to_string(echo.Port())};
  if (*c.ask != '\0') args.push_back(c.ask);
  ASSERT_TRUE(emulator.Start(args, c.hosted));
  std::string lines;
  if (c.hosted) {
    ASSERT_TRUE(emulator.Receive(emulator.control, &lines)) << "no ready packet; standard error: "
                                                             << emulator.ReadErrors(2'000);
  } else {
    for (std::string line = emulator.ReadLine(); line != "ready"; line = emulator.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready line; standard error: " << emulator.ReadErrors(2'000);
      lines += line + "\n";
    }
  }
  const int fd = ConnectTcp(PortOf(lines, "main"));
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) EXPECT_GT(RoundTripMs(fd, "through the route " + std::to_string(i)), 0) << i;
  ::close(fd);
  const int rings = DescriptorsOf(emulator.pid, "[io_uring]");
  const int epollSets = DescriptorsOf(emulator.pid, "[eventpoll]");
  if (c.onIoUring) {
    EXPECT_GE(rings, 2) << "a ring for each loop";
    EXPECT_EQ(epollSets, 0);
  } else {
    EXPECT_EQ(rings, 0);
    EXPECT_GE(epollSets, 2) << "an epoll set for each loop";
  }
  ::kill(emulator.pid, SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
  const std::string errors = emulator.ReadErrors(5'000);
  EXPECT_EQ(Occurrences(errors, "io_uring refused"), c.noted ? 1u : 0u) << errors;
  if (c.noted) {
    EXPECT_NE(errors.find("the loops wait on epoll"), std::string::npos) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, EventLoopTest,
                         ::testing::Values(Case{"EpollByDefault", false, false, "", false, false},
                                           Case{"IoUringWhenAskedFor", false, false, "--io-uring", true, false},
                                           Case{"EpollAsAHostsCompanion", false, true, "", false, false},
                                           Case{"IoUringAsAHostsCompanionWhenAskedFor", false, true, "--io-uring", true,
                                                false},
                                           Case{"EpollWithANoteWhereIoUringIsAskedForAndRefused", true, false,
                                                "--io-uring", false, true},
                                           Case{"EpollWithoutANoteWhereIoUringIsRefusedUnasked", true, false, "",
                                                false, false}),
                         [](const ::testing::TestParamInfo<Case>& which) { return std::string(which.param.name); });

}  // namespace
}  // namespace nwemu::testing
