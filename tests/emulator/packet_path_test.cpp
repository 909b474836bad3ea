// The packet path between two devices, stood in for by a packet-mode pipe
// (the command's side: whole packets, and reading wakes no reader, as with
// a TUN) and a datagram socket pair (the outside).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/engine.h"
#include "emulator/packet_path.h"

namespace nwemu {
namespace {

// A UDP packet over IPv4 from the command's address to the outside's.
std::vector<std::uint8_t> UdpPacket(std::uint8_t tag) {
  std::vector<std::uint8_t> p{0x45, 0, 0, 29, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 2, 15, 10, 0, 2, 2,
                              0x30, 0x39, 0x30, 0x39, 0, 9, 0, 0, tag};
  return p;
}

void Pair(int fds[2]) {
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
}

// Forwards `reads` (each one read of the command's device) and returns the
// tags of the datagrams that arrived outside, in their order, once
// `expected` have or after a while; `dropped` gets the up direction's count.
// `attachLater`: the path is made without its devices, which come after.
std::vector<std::uint8_t> Forward(const std::vector<std::vector<std::uint8_t>>& reads, std::size_t expected,
                                  DeviceIo::Mode mode, std::string* refusal, std::uint64_t* dropped = nullptr,
                                  bool attachLater = false) {
  int inner[2], outer[2];
  std::vector<std::uint8_t> tags;
  if (::pipe2(inner, O_DIRECT | O_NONBLOCK | O_CLOEXEC) != 0) return tags;
  EXPECT_GT(::fcntl(inner[1], F_SETPIPE_SZ, 1 << 20), 0);  // a packet takes a page
  Pair(outer);
  for (const auto& p : reads) EXPECT_EQ(::write(inner[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
  asio::io_context io;
  Engine engine(io, 1);
  wanscript::Profile profile;
  profile.name = "p";
  engine.Profile().Use(profile, 0, 0);
  {
    std::unique_ptr<PacketPath> made = attachLater ? std::make_unique<PacketPath>(engine, nullptr, mode)
                                                   : std::make_unique<PacketPath>(engine, inner[0], outer[0], nullptr, mode);
    PacketPath& path = *made;
    if (attachLater) path.Attach(inner[0], outer[0]);
    if (refusal != nullptr) *refusal = path.IoRefusal();
    path.Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tags.size() < expected && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(10));
      std::uint8_t buffer[64];
      ssize_t n;
      while ((n = ::read(outer[1], buffer, sizeof buffer)) > 0) tags.push_back(buffer[n - 1]);
    }
    if (dropped != nullptr) *dropped = engine.Statistics().Routes().at(0).up.dropped;
    path.Close();
  }
  engine.Close();
  ::close(inner[1]);
  ::close(outer[1]);
  return tags;
}

std::vector<std::uint8_t> ForwardBurst(int count, DeviceIo::Mode mode, std::string* refusal) {
  std::vector<std::vector<std::uint8_t>> reads;
  for (int i = 0; i < count; ++i) reads.push_back(UdpPacket(static_cast<std::uint8_t>(i)));
  return Forward(reads, reads.size(), mode, refusal);
}

class PacketPathModeTest : public ::testing::TestWithParam<DeviceIo::Mode> {};

// A path made while its devices are still being made (the command form's
// buffers and ring are ready before the networks are) forwards once they
// are attached, as one made with them does.
TEST_P(PacketPathModeTest, APathMadeBeforeItsDevicesForwardsOnceTheyAreAttached) {
  std::vector<std::vector<std::uint8_t>> reads;
  for (int i = 0; i < 5; ++i) reads.push_back(UdpPacket(static_cast<std::uint8_t>(i)));
  std::uint64_t dropped = 99;
  const auto tags = Forward(reads, reads.size(), GetParam(), nullptr, &dropped, true);
  EXPECT_EQ(tags, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(dropped, 0u);
}

// A burst longer than one turn's reads, with nothing after it: the device
// is watched edge-triggered, so what a turn leaves must still be read
// without another packet coming.
TEST_P(PacketPathModeTest, ABurstLongerThanOneTurnIsForwardedWhole) {
  constexpr int kBurst = 150;
  const auto tags = ForwardBurst(kBurst, GetParam(), nullptr);
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kBurst));
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], static_cast<std::uint8_t>(i)) << "in order";
}

// The loop polls between turns only while the traffic is a conversation:
// the path says whether its last wake-up found a lone packet coming the
// other way from the one before, through a run of requests, answers, a
// burst and a one-way stream.
TEST_P(PacketPathModeTest, SaysWhetherALonePacketAnsweredTheOneBefore) {
  int inner[2], outer[2];
  ASSERT_EQ(::pipe2(inner, O_DIRECT | O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(inner[1], F_SETPIPE_SZ, 1 << 20), 0);
  Pair(outer);
  asio::io_context io;
  Engine engine(io, 1);
  wanscript::Profile profile;
  profile.name = "p";
  engine.Profile().Use(profile, 0, 0);
  PacketPath path(engine, inner[0], outer[0], nullptr, GetParam());
  path.Start();
  // A packet coming down is read from the outside's socket; the pipe's read
  // end takes no write, so it is counted dropped there, which is all this
  // needs: that it was read.
  const auto& counters = engine.Statistics().Routes().at(0);
  const auto send = [&](bool up, int count) {
    const std::uint64_t before = up ? counters.up.packets : counters.down.packets + counters.down.dropped;
    for (int i = 0; i < count; ++i) {
      const auto p = UdpPacket(static_cast<std::uint8_t>(i));
      ASSERT_EQ(::write(up ? inner[1] : outer[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto done = [&] {
      const std::uint64_t now = up ? counters.up.packets : counters.down.packets + counters.down.dropped;
      return now - before >= static_cast<std::uint64_t>(count);
    };
    while (!done() && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(5));
      std::uint8_t buffer[64];
      while (::read(outer[1], buffer, sizeof buffer) > 0) {
      }
    }
    ASSERT_TRUE(done());
  };
  EXPECT_FALSE(path.Conversing()) << "nothing read yet";
  const struct {
    bool up;
    int count;
    bool conversing;
  } cases[] = {
      {true, 1, false},   // the first packet answers nothing
      {false, 1, true},   // its answer
      {true, 1, true},    // the next request
      {true, 1, false},   // one way twice
      {false, 8, false},  // a burst
      {true, 1, true},    // a request after it
      {true, 3, false},   // a burst the same way
      {false, 1, true},   // an answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.up ? "up " : "down ") + std::to_string(c.count));
    send(c.up, c.count);
    EXPECT_EQ(path.Conversing(), c.conversing);
  }
  // Held for a delay, a request and its answer are no conversation to poll
  // for: the answer waits its delay whenever it is read.
  profile.up.delay = 2'000;    // us
  profile.down.delay = 2'000;  // us
  engine.Profile().Use(profile, 0, 0);
  for (const bool up : {true, false, true}) {
    SCOPED_TRACE(std::string("delayed ") + (up ? "up" : "down"));
    send(up, 1);
    EXPECT_FALSE(path.Conversing());
  }
  path.Close();
  engine.Close();
  ::close(inner[1]);
  ::close(outer[1]);
}

// Reads that are no IP packet, among good ones in one batch: each is
// dropped and counted, and those around it go on in order.
TEST_P(PacketPathModeTest, MalformedReadsInABatchAreDroppedAndTheirNeighboursGoOnInOrder) {
  auto longer = UdpPacket(0);
  longer[3] = 200;  // says more than was read
  auto v6 = std::vector<std::uint8_t>(39, 0);
  v6[0] = 0x60;  // shorter than a fixed IPv6 header
  auto shortHeader = UdpPacket(0);
  shortHeader[0] = 0x44;  // a header length below 20 bytes
  const std::vector<std::vector<std::uint8_t>> bad{{0x45}, {0x00, 1, 2, 3}, longer, v6, shortHeader, {0xff}};
  std::vector<std::vector<std::uint8_t>> reads;
  std::uint8_t tag = 0;
  for (const auto& b : bad) {
    reads.push_back(UdpPacket(tag++));
    reads.push_back(b);
  }
  reads.push_back(UdpPacket(tag++));
  std::uint64_t dropped = 0;
  const auto tags = Forward(reads, tag, GetParam(), nullptr, &dropped);
  ASSERT_EQ(tags.size(), tag);
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], static_cast<std::uint8_t>(i)) << "in order";
  EXPECT_EQ(dropped, bad.size());
}

// Two packets due together leave at their time even when one due later
// waits behind them on the delay line: the departures of one turn are
// written at its end whichever way the turn ends.
TEST_P(PacketPathModeTest, PacketsLeavingTogetherAreWrittenAtTheirTimeWithALaterOneBehindThem) {
  int inner[2], outer[2];
  ASSERT_EQ(::pipe2(inner, O_DIRECT | O_NONBLOCK | O_CLOEXEC), 0);
  Pair(outer);
  asio::io_context io;
  Engine engine(io, 1);
  wanscript::Profile profile;
  profile.name = "p";
  profile.up.delay = 200'000;  // us
  engine.Profile().Use(profile, 0, 0);
  std::vector<std::chrono::steady_clock::duration> arrivals;
  const auto start = std::chrono::steady_clock::now();
  {
    PacketPath path(engine, inner[0], outer[0], nullptr, GetParam());
    path.Start();
    for (int tag = 0; tag < 2; ++tag) {
      const auto p = UdpPacket(static_cast<std::uint8_t>(tag));
      ASSERT_EQ(::write(inner[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
    }
    bool lateSent = false;
    while (arrivals.size() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
      io.run_for(std::chrono::milliseconds(1));
      if (!lateSent && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(100)) {
        const auto p = UdpPacket(2);  // due 100 ms after the two
        ASSERT_EQ(::write(inner[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
        lateSent = true;
      }
      std::uint8_t buffer[64];
      while (::read(outer[1], buffer, sizeof buffer) > 0) arrivals.push_back(std::chrono::steady_clock::now() - start);
    }
    path.Close();
  }
  engine.Close();
  ::close(inner[1]);
  ::close(outer[1]);
  ASSERT_EQ(arrivals.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(arrivals[static_cast<std::size_t>(i)], std::chrono::milliseconds(200)) << "never early";
    EXPECT_LT(arrivals[static_cast<std::size_t>(i)], std::chrono::milliseconds(270)) << "not held for the later one";
  }
  EXPECT_GE(arrivals[2], std::chrono::milliseconds(300));
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketPathModeTest, ::testing::Values(DeviceIo::Mode::kRing, DeviceIo::Mode::kPlain),
                         [](const auto& mode) { return mode.param == DeviceIo::Mode::kRing ? "Ring" : "Plain"; });

// Makes io_uring_setup fail with EPERM on the calling thread alone, as a
// container's seccomp profile does for the whole program.
bool RefuseIoUringOnThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST(PacketPathTest, WhereIoUringIsRefusedItSaysSoInOneLineAndForwardsAPacketACall) {
  std::vector<std::uint8_t> tags;
  std::string refusal, note;
  bool refused = false;
  // On a thread of its own: the filter stays with that thread.
  std::thread([&] {
    refused = RefuseIoUringOnThisThread();
    if (!refused) return;
    ::testing::internal::CaptureStderr();
    tags = ForwardBurst(100, DeviceIo::Mode::kRing, &refusal);
    note = ::testing::internal::GetCapturedStderr();
  }).join();
  ASSERT_TRUE(refused) << "cannot install a seccomp filter here";
  EXPECT_EQ(refusal, "io_uring is refused (Operation not permitted)");
  EXPECT_EQ(note, "gx_wan_emulation: note: io_uring is refused (Operation not permitted): "
                  "the packet path makes a system call a packet\n");
  EXPECT_EQ(tags.size(), 100u);
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], static_cast<std::uint8_t>(i)) << "in order";
}

}  // namespace
}  // namespace nwemu
