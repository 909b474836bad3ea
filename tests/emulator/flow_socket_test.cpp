// A flow's sockets on Linux, turned by hand on one loop: an accepted socket
// comes ready to use (non-blocking, no Nagle delay, receive stamps, all from
// the listener) and sits in no epoll set until it is first waited on, then
// in the loop's alone, never in Asio's; a connect ends once with its outcome
// and then leaves the loop asleep until its owner waits for something.
// Sockets on 127.0.0.1 only.
#include <asio/executor_work_guard.hpp>
#include <asio/write.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/os/flow_socket.h"
#include "emulator/os/reactor.h"
#include "emulator/os/socket_watch.h"

namespace nwemu::os {
namespace {

using asio::ip::tcp;

int Option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// How many of this process's epoll sets hold `fd` (from /proc/self/fdinfo).
int EpollSetsHolding(int fd) {
  int sets = 0;
  DIR* dir = ::opendir("/proc/self/fdinfo");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string line;
    while (std::getline(info, line)) {
      std::istringstream words(line);
      std::string key;
      int registered = -1;
      if (words >> key >> registered && key == "tfd:" && registered == fd) {
        ++sets;
        break;
      }
    }
  }
  ::closedir(dir);
  return sets;
}

struct Owner final : SocketWatch::Owner {
  std::vector<bool> readable;
  std::vector<asio::error_code> connected;
  void OnSocketReady(SocketWatch&, bool r, bool, bool) override { readable.push_back(r); }
  void OnSocketConnected(SocketWatch&, const asio::error_code& ec) override { connected.push_back(ec); }
};

class FlowSocketTest : public ::testing::Test {
 protected:
  // Turns the loop until `done` or about two seconds have passed.
  template <class Done>
  void TurnUntil(Done done) {
    for (int i = 0; i < 200 && !done(); ++i) reactor.Turn(10);
  }
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
  Reactor& reactor = Reactor::Of(io);
};

TEST_F(FlowSocketTest, AnAcceptedSocketComesReadyAndSitsOnlyInTheLoopsSetOnceWaitedOn) {
  FlowListener listener(io);
  asio::error_code ec;
  ASSERT_TRUE(listener.Open(tcp::endpoint(asio::ip::address_v4::loopback(), 0), false, ec)) << ec.message();
  const std::uint16_t port = listener.LocalEndpoint(ec).port();
  std::vector<FlowSocket> accepted;
  listener.Start([&](FlowSocket&& socket) { accepted.push_back(std::move(socket)); });
  // Several at once: one wake-up takes each that waits.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(io);
    clients.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  TurnUntil([&] { return accepted.size() == 3; });
  ASSERT_EQ(accepted.size(), 3u);
  for (FlowSocket& socket : accepted) {
    const int fd = socket.Handle();
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(Option(fd, SOL_SOCKET, SO_TIMESTAMPNS), 1);
  }
  FlowSocket& first = accepted.front();
  const int fd = first.Handle();
  EXPECT_EQ(EpollSetsHolding(fd), 0);
  Owner owner;
  SocketWatch watch(io, owner);
  watch.Attach(first, {});
  watch.Want(false, false);
  EXPECT_EQ(EpollSetsHolding(fd), 0) << "registered before anything was waited for";
  watch.Want(true, false);
  EXPECT_EQ(EpollSetsHolding(fd), 1) << "in Asio's set, or in none";
  const char byte = 'x';
  asio::write(clients.front(), asio::buffer(&byte, 1), ec);
  TurnUntil([&] { return !owner.readable.empty(); });
  ASSERT_EQ(owner.readable.size(), 1u);
  EXPECT_TRUE(owner.readable[0]);
  watch.Detach();
  first.Close();
}

TEST_F(FlowSocketTest, AConnectEndsOnceWithItsOutcomeThenTheLoopSleepsUntilItsOwnerWaits) {
  // A port that listens and one that was just closed (refused).
  FlowListener listener(io);
  asio::error_code ec;
  ASSERT_TRUE(listener.Open(tcp::endpoint(asio::ip::address_v4::loopback(), 0), false, ec));
  const std::uint16_t open = listener.LocalEndpoint(ec).port();
  std::vector<FlowSocket> accepted;
  listener.Start([&](FlowSocket&& socket) { accepted.push_back(std::move(socket)); });
  std::uint16_t closed = 0;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = gone.local_endpoint().port();
  }
  struct Case {
    std::uint16_t port;
    asio::error_code expected;
  };
  for (const Case& c : {Case{open, {}}, Case{closed, asio::error::connection_refused}}) {
    SCOPED_TRACE(c.port == open ? "listening" : "refused");
    Owner owner;
    FlowSocket socket(io);
    SocketWatch watch(io, owner);
    auto life = std::make_shared<int>(0);
    watch.Connect(socket, tcp::endpoint(asio::ip::address_v4::loopback(), c.port), life);
    TurnUntil([&] { return !owner.connected.empty(); });
    ASSERT_EQ(owner.connected.size(), 1u);
    if (c.expected)
      EXPECT_EQ(owner.connected[0], c.expected) << owner.connected[0].message();
    else
      EXPECT_FALSE(owner.connected[0]) << owner.connected[0].message();
    // The owner waits for nothing yet: whatever the connect left ready
    // (writability, or the error and hang-up) wakes no wait.
    watch.Want(false, false);
    int events = 0;
    for (int i = 0; i < 5; ++i) events += reactor.Turn(10);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(owner.connected.size(), 1u);
    EXPECT_TRUE(owner.readable.empty());
    if (!c.expected) {
      const int fd = socket.Handle();
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(Option(fd, SOL_SOCKET, SO_TIMESTAMPNS), 1);
      // Waiting now hears the peer's bytes.
      TurnUntil([&] { return !accepted.empty(); });
      ASSERT_FALSE(accepted.empty());
      ASSERT_EQ(accepted.back().WriteSome("y", 1, ec), 1u);
      watch.Want(true, false);
      TurnUntil([&] { return !owner.readable.empty(); });
      ASSERT_EQ(owner.readable.size(), 1u);
      EXPECT_EQ(EpollSetsHolding(fd), 1);
    }
    watch.Detach();
    socket.Close();
  }
}

}  // namespace
}  // namespace nwemu::os
