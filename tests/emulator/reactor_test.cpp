// The loop's own reactor (Linux), turned by hand: level-triggered readiness
// (nothing left unread is forgotten), an error or hang-up that nobody asked
// about shown once rather than at every wait, an event fetched for a
// descriptor removed in the same batch going nowhere, and the io_context
// beside it: timers, posts from the loop's own handlers and from other
// threads, a stop from elsewhere, all waking the one wait. Sockets on
// 127.0.0.1 and socket pairs only.
#include "emulator/os/reactor.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace nwemu::os {
namespace {

struct Recorder final : Reactor::Handler {
  std::function<void(std::uint32_t)> onReady;
  std::vector<std::uint32_t> seen;
  void OnReady(std::uint32_t events) override {
    seen.push_back(events);
    if (onReady) onReady(events);
  }
};

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::pair<Fd, Fd> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// A connected TCP pair on loopback, both non-blocking.
std::pair<Fd, Fd> TcpPair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener.fd, 1), 0);
  EXPECT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  Fd server(::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK));
  EXPECT_GE(server.fd, 0);
  return {std::move(client), std::move(server)};
}

void Send(int fd, std::size_t n) {
  const std::vector<char> bytes(n, 'x');
  ASSERT_EQ(::send(fd, bytes.data(), n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
}

class ReactorTest : public ::testing::Test {
 protected:
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
  Reactor& reactor = Reactor::Of(io);
};

TEST_F(ReactorTest, ASocketReadyAtRegistrationIsReportedAtTheFirstWait) {
  auto aPair = SocketPair();
  Fd& a = aPair.first;
  Fd& b = aPair.second;
  Send(b.fd, 10);
  Recorder recorder;
  Reactor::Token token;
  ASSERT_TRUE(reactor.Add(a.fd, EPOLLIN, &recorder, &token));
  reactor.Turn(1000);
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_TRUE(recorder.seen[0] & EPOLLIN);
}

TEST_F(ReactorTest, ReadinessLeftUnreadIsReportedAgainAtEveryWait) {
  // Each report reads a part only: an edge-triggered set would report the
  // first and then sleep on bytes still waiting.
  auto aPair = SocketPair();
  Fd& a = aPair.first;
  Fd& b = aPair.second;
  Recorder recorder;
  recorder.onReady = [fd = a.fd](std::uint32_t) {
    char part[10];
    EXPECT_EQ(::recv(fd, part, sizeof part, 0), 10);
  };
  Reactor::Token token;
  ASSERT_TRUE(reactor.Add(a.fd, EPOLLIN, &recorder, &token));
  Send(b.fd, 40);
  for (int i = 0; i < 4; ++i) reactor.Turn(1000);
  EXPECT_EQ(recorder.seen.size(), 4u);
  // All read: nothing more is reported.
  reactor.Turn(0);
  EXPECT_EQ(recorder.seen.size(), 4u);
}

TEST_F(ReactorTest, InterestSetAgainReportsWhatCameWhileItWasOff) {
  auto aPair = SocketPair();
  Fd& a = aPair.first;
  Fd& b = aPair.second;
  Recorder recorder;
  Reactor::Token token;
  ASSERT_TRUE(reactor.Add(a.fd, 0, &recorder, &token));
  Send(b.fd, 10);
  reactor.Turn(0);
  EXPECT_TRUE(recorder.seen.empty());
  ASSERT_TRUE(reactor.Modify(token, a.fd, EPOLLIN));
  reactor.Turn(1000);
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_TRUE(recorder.seen[0] & EPOLLIN);
}

TEST_F(ReactorTest, AnErrorOrHangUpWhileInterestIsOffShowsOnceThenWithTheInterest) {
  struct Case {
    const char* name;
    std::function<void(int mine, Fd& peer)> end;
    std::uint32_t shows;  // what the interest set again must report
  };
  const std::vector<Case> cases = {
      {"the peer aborts (RST)",
       [](int, Fd& peer) {
         const linger abort{1, 0};
         ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         ::close(peer.fd);
         peer.fd = -1;
       },
       EPOLLERR | EPOLLHUP},
      {"both directions shut",
       [](int mine, Fd& peer) {
         ::shutdown(mine, SHUT_WR);
         ::shutdown(peer.fd, SHUT_WR);
       },
       EPOLLHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto minePair = TcpPair();
    Fd& mine = minePair.first;
    Fd& peer = minePair.second;
    Recorder recorder;
    Reactor::Token token;
    ASSERT_TRUE(reactor.Add(mine.fd, 0, &recorder, &token));
    c.end(mine.fd, peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 5; ++i) reactor.Turn(0);
    // Level-triggered with no interest, the kernel would report it at
    // every wait: a loop that never sleeps.
    EXPECT_LE(recorder.seen.size(), 1u);
    recorder.seen.clear();
    ASSERT_TRUE(reactor.Modify(token, mine.fd, EPOLLIN));
    reactor.Turn(1000);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0] & c.shows, c.shows);
    reactor.Remove(token, mine.fd);
  }
}

TEST_F(ReactorTest, ADescriptorRemovedInTheBatchOfItsEventHearsNothingNorDoesItsSlotsNextHolder) {
  auto aPair = SocketPair();
  Fd& a = aPair.first;
  Fd& peerA = aPair.second;
  auto bPair = SocketPair();
  Fd& b = bPair.first;
  Fd& peerB = bPair.second;
  auto cPair = SocketPair();
  Fd& c = cPair.first;
  Fd& peerC = cPair.second;
  Send(peerA.fd, 1);
  Send(peerB.fd, 1);
  Send(peerC.fd, 1);
  Recorder first, second, next;
  Reactor::Token tokenA, tokenB, tokenC;
  // Whichever is handed out first removes the other and gives its slot to
  // a third, ready as well: the other's event, fetched in the same batch,
  // must reach neither.
  bool replaced = false;
  const auto replace = [&](int otherFd, Reactor::Token other) {
    if (replaced) return;
    replaced = true;
    reactor.Remove(other, otherFd);
    ASSERT_TRUE(reactor.Add(c.fd, EPOLLIN, &next, &tokenC));
  };
  first.onReady = [&](std::uint32_t) { replace(b.fd, tokenB); };
  second.onReady = [&](std::uint32_t) { replace(a.fd, tokenA); };
  ASSERT_TRUE(reactor.Add(a.fd, EPOLLIN, &first, &tokenA));
  ASSERT_TRUE(reactor.Add(b.fd, EPOLLIN, &second, &tokenB));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(reactor.Turn(1000), 2);  // both in one batch
  EXPECT_EQ(first.seen.size() + second.seen.size(), 1u);
  EXPECT_TRUE(next.seen.empty());
  // The new holder's own readiness comes at the next wait.
  reactor.Turn(1000);
  EXPECT_FALSE(next.seen.empty());
  EXPECT_EQ(reactor.Registered(), 2u);
}

TEST_F(ReactorTest, TheIoContextsTimersAndPostsWakeTheOneWait) {
  // A timer due while the loop sleeps on its sockets.
  asio::steady_timer timer(io);
  bool fired = false;
  timer.expires_after(std::chrono::milliseconds(5));
  timer.async_wait([&](const asio::error_code& ec) { fired = !ec; });
  for (int i = 0; i < 100 && !fired; ++i) reactor.Turn(1000);
  EXPECT_TRUE(fired);

  // A handler posted by a socket's handler, which runs outside Asio's own
  // calls: nothing else happens, yet the next waits run it.
  auto aPair = SocketPair();
  Fd& a = aPair.first;
  Fd& b = aPair.second;
  Send(b.fd, 1);
  bool posted = false;
  Recorder recorder;
  Reactor::Token token;
  recorder.onReady = [&](std::uint32_t) {
    char byte;
    EXPECT_EQ(::recv(a.fd, &byte, 1, 0), 1);
    asio::post(io, [&] { posted = true; });
  };
  ASSERT_TRUE(reactor.Add(a.fd, EPOLLIN, &recorder, &token));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3 && !posted; ++i) reactor.Turn(5000);
  EXPECT_TRUE(posted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // woken, not timed out
}

TEST_F(ReactorTest, RunServesPostsFromOtherThreadsAndEndsAtAStopFromElsewhere) {
  std::thread loop([&] { reactor.Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep in its wait by then
  for (int i = 0; i < 3; ++i) {
    std::promise<void> served;
    asio::post(io, [&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << "post " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  io.stop();
  auto ended = std::async(std::launch::async, [&] { loop.join(); });
  if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the loop did not end at the stop";
    asio::post(io, [&] { io.stop(); });
  }
  ended.wait();
}

}  // namespace
}  // namespace nwemu::os
