// A TCP socket's wait for bytes or room (os/readiness.h) on a loop the test
// turns by hand: it wakes when the socket becomes ready, at once when the
// caller did not just empty it, for a reset that came with the last bytes,
// and it lets go of its owner when it ends, however it ends.
#include "emulator/os/readiness.h"

#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/arrival.h"

namespace nwemu::testing {
namespace {

using asio::ip::tcp;
using Kind = os::ReadinessWait::Kind;

struct Woken {
  int times = 0;
  asio::error_code ec;
  void* owner = nullptr;
};

void Note(void* context, void* owner, const asio::error_code& ec) {
  auto* woken = static_cast<Woken*>(context);
  ++woken->times;
  woken->ec = ec;
  woken->owner = owner;
}

// Two connected loopback sockets on one loop; `far` is the peer of `near`,
// the socket waited on.
struct Pair {
  asio::io_context io{1};
  tcp::socket near{io};
  tcp::socket far{io};
  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    far.connect(acceptor.local_endpoint());
    acceptor.accept(near);
    near.non_blocking(true);
    far.non_blocking(true);
    EnableMoreHint(near.native_handle());
  }
  // As a flow starts: a first wait that is not exhausted (it wakes at
  // once), then a read to empty the socket.
  void Settle() {
    Woken woken;
    os::ReadinessWait first(Kind::kRead, &Note, &woken);
    first.Start(near, false, nullptr);
    Turn(woken, 2'000);
    ASSERT_EQ(woken.times, 1);
    Drain();
  }
  // Reads `near` until it would block; what it read.
  std::string Drain() {
    std::string got;
    char buffer[4096];
    for (;;) {
      const Received r = ReceiveStamped(near.native_handle(), buffer, sizeof buffer);
      if (r.bytes <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(r.bytes));
    }
  }
  // Turns the loop until `woken` has been woken, for at most `ms`.
  void Turn(const Woken& woken, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (woken.times == 0 && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
  }
};

struct Case {
  const char* name;
  bool exhausted;     // the wait starts right after a read that found nothing
  bool bytesWaiting;  // bytes are there, unread, when it starts
  bool wakesAtOnce;   // else only once bytes come
};

class ReadinessReadTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadinessReadTest, WakesWhenThereMayBeSomethingToRead) {
  const Case c = GetParam();
  Pair pair;
  Woken woken;
  os::ReadinessWait wait(Kind::kRead, &Note, &woken);
  pair.Settle();
  if (c.bytesWaiting) {
    asio::write(pair.far, asio::buffer(std::string("early")));
    // The reactor sees their edge with no wait queued for it.
    pair.io.restart();
    pair.io.poll();
  }
  auto owner = std::make_shared<int>(1);
  wait.Start(pair.near, c.exhausted, owner);
  EXPECT_TRUE(wait.Pending());
  pair.Turn(woken, 50);
  if (!c.wakesAtOnce) {
    EXPECT_EQ(woken.times, 0) << "woke before anything came";
    asio::write(pair.far, asio::buffer(std::string("later")));
    pair.Turn(woken, 5'000);
  }
  EXPECT_EQ(woken.times, 1);
  EXPECT_FALSE(woken.ec) << woken.ec.message();
  EXPECT_EQ(woken.owner, owner.get());
  EXPECT_FALSE(wait.Pending());
  EXPECT_EQ(owner.use_count(), 1) << "the owner is kept after the wake-up";
}

INSTANTIATE_TEST_SUITE_P(Starts, ReadinessReadTest,
                         ::testing::Values(Case{"ExhaustedWaitsForBytes", true, false, false},
                                           Case{"NotExhaustedWakesAtOnce", false, false, true},
                                           Case{"NotExhaustedWithBytesWaiting", false, true, true}),
                         [](const ::testing::TestParamInfo<Case>& which) { return std::string(which.param.name); });

TEST(ReadinessTest, AWaitForRoomWakesOnceTheReceiverReads) {
  Pair pair;
  const int small = 4096;
  ::setsockopt(pair.near.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::vector<char> block(64 * 1024, 'w');
  asio::error_code ec;
  while (!ec) pair.near.write_some(asio::buffer(block), ec);
  ASSERT_EQ(ec, asio::error::would_block);
  Woken woken;
  os::ReadinessWait wait(Kind::kWrite, &Note, &woken);
  wait.Start(pair.near, true, std::make_shared<int>(1));
  // Loopback may free some room at once (a wake-up for room is no promise
  // of much); the wait must wake once the receiver has read.
  std::vector<char> sink(1 << 20);
  for (int i = 0; i < 100 && woken.times == 0; ++i) {
    pair.far.read_some(asio::buffer(sink), ec);
    pair.Turn(woken, 20);
  }
  EXPECT_EQ(woken.times, 1);
  EXPECT_FALSE(woken.ec) << woken.ec.message();
}

// The peer's last bytes and its reset both arrive before the loop looks: the
// read of the bytes comes back short with the reset still pending, which
// raises no edge of its own. The next wait, though started as if the socket
// were empty, must wake for it.
TEST(ReadinessTest, AResetThatCameWithTheLastBytesWakesTheNextWait) {
  Pair pair;
  Woken first, second;
  os::ReadinessWait wait(Kind::kRead, &Note, &first);
  os::ReadinessWait next(Kind::kRead, &Note, &second);
  pair.Settle();
  wait.Start(pair.near, true, std::make_shared<int>(1));
  pair.Turn(first, 20);
  ASSERT_EQ(first.times, 0);
  asio::write(pair.far, asio::buffer(std::string("last")));
  pair.far.set_option(asio::socket_base::linger(true, 0));
  pair.far.close();
  pair.Turn(first, 5'000);
  ASSERT_EQ(first.times, 1);
  char buffer[64];
  const Received got = ReceiveStamped(pair.near.native_handle(), buffer, sizeof buffer);
  ASSERT_EQ(got.bytes, 4);
  EXPECT_FALSE(got.more) << "the kernel has nothing more to tell of a reset";
  next.Start(pair.near, true, std::make_shared<int>(1));
  pair.Turn(second, 2'000);
  ASSERT_EQ(second.times, 1) << "the reset never woke the reader";
  const Received reset = ReceiveStamped(pair.near.native_handle(), buffer, sizeof buffer);
  EXPECT_EQ(reset.bytes, -1);
  EXPECT_EQ(reset.error, ECONNRESET);
}

TEST(ReadinessTest, AFinReadPastIsToldByTheRead) {
  Pair pair;
  pair.Drain();
  asio::write(pair.far, asio::buffer(std::string("last")));
  pair.far.shutdown(tcp::socket::shutdown_send);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char buffer[64];
  const Received got = ReceiveStamped(pair.near.native_handle(), buffer, sizeof buffer);
  ASSERT_EQ(got.bytes, 4);
  EXPECT_TRUE(got.more) << "the FIN behind the bytes";
}

TEST(ReadinessTest, ClosingTheSocketEndsTheWaitAndLetsGoOfTheOwner) {
  Pair pair;
  Woken woken;
  os::ReadinessWait wait(Kind::kRead, &Note, &woken);
  pair.Settle();
  auto owner = std::make_shared<int>(1);
  const std::weak_ptr<int> watch = owner;
  wait.Start(pair.near, true, std::move(owner));
  pair.near.close();
  pair.Turn(woken, 2'000);
  EXPECT_EQ(woken.times, 1);
  EXPECT_EQ(woken.ec, asio::error::operation_aborted);
  EXPECT_TRUE(watch.expired());
}

TEST(ReadinessTest, ALoopDestroyedWithAWaitUnderWayLetsGoOfTheOwnerWithoutWaking) {
  Woken woken;
  os::ReadinessWait wait(Kind::kRead, &Note, &woken);
  std::weak_ptr<int> watch;
  {
    Pair pair;
    pair.Settle();
    auto owner = std::make_shared<int>(1);
    watch = owner;
    wait.Start(pair.near, true, std::move(owner));
  }
  EXPECT_EQ(woken.times, 0);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(wait.Pending());
}

TEST(ReadinessTest, ASecondStartWhileOneIsUnderWayWakesOnce) {
  Pair pair;
  Woken woken;
  os::ReadinessWait wait(Kind::kRead, &Note, &woken);
  pair.Settle();
  wait.Start(pair.near, true, std::make_shared<int>(1));
  wait.Start(pair.near, false, std::make_shared<int>(2));
  asio::write(pair.far, asio::buffer(std::string("x")));
  pair.Turn(woken, 5'000);
  pair.Turn(woken, 50);
  for (int i = 0; i < 5; ++i) {
    pair.io.restart();
    pair.io.poll();
  }
  EXPECT_EQ(woken.times, 1);
}

}  // namespace
}  // namespace nwemu::testing
