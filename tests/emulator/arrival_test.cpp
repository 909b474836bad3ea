// Arrival times taken from the kernel's receive stamps.
#include "emulator/arrival.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace nwemu {
namespace {

Nanos SlowRealTime() {
  // A reader preempted between the two clock reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  return static_cast<Nanos>(real.tv_sec) * kNanosPerSecond + real.tv_nsec;
}

class ArrivalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address_;
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    EnableArrivalStamps(fd_);
  }
  void TearDown() override {
    g_readRealTime = saved_;
    if (fd_ >= 0) ::close(fd_);
  }
  Nanos SendToSelf() {
    const Nanos before = Now();
    EXPECT_EQ(::sendto(fd_, "x", 1, 0, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 1);
    return before;
  }
  Received Receive() {
    char buffer[16];
    for (int i = 0; i < 1000; ++i) {
      const Received got = ReceiveStamped(fd_, buffer, sizeof buffer);
      if (got.bytes >= 0) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

  // The kernel turns receive stamps on for the whole system a moment after
  // the first socket asks (deferred work); a datagram that came before gets
  // the time of its read instead. Waits until stamps flow.
  bool AwaitStamps() {
    for (int i = 0; i < 200; ++i) {
      SendToSelf();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const Nanos read = Now();
      const Received warm = Receive();
      if (warm.bytes == 1 && warm.arrival < read - 1'000'000) return true;
    }
    return false;
  }

  int fd_ = -1;
  sockaddr_in address_{};
  RealTimeReader saved_ = g_readRealTime;
};

TEST_F(ArrivalTest, ArrivalIsWhenTheKernelGotTheBytesNotWhenTheyWereRead) {
  ASSERT_TRUE(AwaitStamps()) << "the kernel gave no receive stamps";
  const Nanos sent = SendToSelf();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Nanos read = Now();
  const Received got = Receive();
  ASSERT_EQ(got.bytes, 1);
  EXPECT_GE(got.arrival, sent);
  // Read 20 ms after it came: the arrival is well before the read.
  EXPECT_LT(got.arrival, read - 10'000'000);
}

TEST_F(ArrivalTest, AGapBetweenTheClockReadsNeverMakesAnArrivalEarlierThanTheSend) {
  ASSERT_TRUE(AwaitStamps()) << "the kernel gave no receive stamps";
  g_readRealTime = &SlowRealTime;
  for (int i = 0; i < 5; ++i) {
    const Nanos sent = SendToSelf();
    const Received got = Receive();
    ASSERT_EQ(got.bytes, 1);
    EXPECT_GE(got.arrival, sent) << "arrival " << (sent - got.arrival) << " ns before the send";
  }
}

}  // namespace
}  // namespace nwemu
