// The packet path between two devices, stood in for by a packet-mode pipe
// (the command's side: whole packets, and reading wakes no reader, as with
// a TUN) and a datagram socket pair (the outside).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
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

// A burst longer than one turn's reads, with nothing after it: the device
// is watched edge-triggered, so what a turn leaves must still be read
// without another packet coming.
TEST(PacketPathTest, ABurstLongerThanOneTurnIsForwardedWhole) {
  int inner[2], outer[2];
  ASSERT_EQ(::pipe2(inner, O_DIRECT | O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(inner[1], F_SETPIPE_SZ, 1 << 20), 0);  // a packet takes a page
  Pair(outer);
  constexpr int kBurst = 150;
  for (int i = 0; i < kBurst; ++i) {
    const auto p = UdpPacket(static_cast<std::uint8_t>(i));
    ASSERT_EQ(::write(inner[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
  }
  asio::io_context io;
  Engine engine(io, 1);
  wanscript::Profile profile;
  profile.name = "p";
  engine.Profile().Use(profile, 0, 0);
  int forwarded = 0;
  std::vector<std::uint8_t> tags;
  {
    PacketPath path(engine, inner[0], outer[0], nullptr);
    path.Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (forwarded < kBurst && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(10));
      std::uint8_t buffer[64];
      ssize_t n;
      while ((n = ::read(outer[1], buffer, sizeof buffer)) > 0) {
        ++forwarded;
        tags.push_back(buffer[n - 1]);
      }
    }
    path.Close();
  }
  EXPECT_EQ(forwarded, kBurst);
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], static_cast<std::uint8_t>(i)) << "in order";
  engine.Close();
  ::close(inner[1]);
  ::close(outer[1]);
}

}  // namespace
}  // namespace nwemu
