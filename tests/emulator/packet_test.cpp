// The packet path's OS-free parts: the header parser, corruption, what a
// packet costs the link, and reading the loopback's servers from the
// kernel's socket tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "emulator/host_relay.h"
#include "emulator/packet.h"
#include "emulator/packet_path.h"

namespace nwemu {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 header (no options) for `protocol`, followed by `transport`.
Bytes V4(std::uint8_t protocol, const Bytes& transport, std::uint16_t fragment = 0) {
  // The two length bytes start at zero and are filled in below, once the transport has been
  // appended. The fragment value spans bytes 6 and 7, flags above a 13-bit offset in units of 8
  // bytes, so 0x0010 means 128 bytes into the datagram. The header checksum stays zero, and the
  // parser tests still expect such packets to be accepted.
  Bytes p{0x45, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(fragment >> 8), static_cast<std::uint8_t>(fragment),
          64, protocol, 0, 0, 10, 0, 2, 15, 10, 0, 2, 2};
  p.insert(p.end(), transport.begin(), transport.end());
  // IPv4's total length counts its own header, high byte first: 20 bytes of header and a bare
  // 20-byte TCP header give 0, 40. Setting it before the insert would leave the transport out.
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  return p;
}

// An IPv6 header whose next header is `next`, followed by `rest`.
Bytes V6(std::uint8_t next, const Bytes& rest) {
  Bytes p(40, 0);
  p[0] = 0x60;
  // Unlike IPv4's, this length leaves out the fixed 40-byte header, so it comes from rest alone.
  p[4] = static_cast<std::uint8_t>(rest.size() >> 8);
  p[5] = static_cast<std::uint8_t>(rest.size());
  p[6] = next;
  p[7] = 64;
  p[39] = 2;  // destination ...::2
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

// A TCP header from port 40000 to `port` with `flags`, and `payload` bytes.
Bytes Tcp(std::uint16_t port, std::uint8_t flags, std::size_t payload = 0) {
  // 0x50 is a data offset of five 32-bit words, a 20-byte header without options; the payload
  // offsets expected below rest on it.
  Bytes t{0x9c, 0x40, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0, 0, 1, 0, 0, 0, 0,
          0x50, flags, 0xff, 0xff, 0, 0, 0, 0};
  t.resize(t.size() + payload, 0xaa);
  return t;
}

// A UDP header from port 12345 to `port`, and `payload` bytes. Its own length and checksum fields
// stay zero, so a parse of these packets has to take its sizes from the IP header.
Bytes Udp(std::uint16_t port, std::size_t payload) {
  Bytes u{0x30, 0x39, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0, 0, 0};
  u.resize(u.size() + payload, 0x55);
  return u;
}

// Payload offsets count from the packet's first byte: 20 + 20 = 40 for TCP over IPv4, 20 + 8 = 28
// for UDP, and 40 + 8 + 20 = 68 for TCP behind an IPv6 extension. A SYN-ACK opens nothing, since
// it answers a SYN.
TEST(PacketParser, ReadsVersionsPortsFlagsAndThePayloadsStart) {
  struct Case {
    const char* name;
    Bytes packet;
    Transport transport;
    std::uint16_t port;
    bool opens;
    std::size_t payload;
    bool fragment;
  };
  // The second byte counts 8-byte units beyond the first, so 0 is a whole extension of 8 bytes.
  Bytes hopByHop{6, 0, 0, 0, 0, 0, 0, 0};  // next: TCP, 8 bytes
  const Bytes tcp6 = Tcp(443, kTcpSyn, 3);
  hopByHop.insert(hopByHop.end(), tcp6.begin(), tcp6.end());
  // A later fragment has no transport header, and the truncated TCP has 10 of its 20 bytes. Both
  // still parse as kOk, with port 0 and the payload starting right after the IP header, so a
  // caller must not take kOk to mean that a port was found.
  const std::vector<Case> cases{
      {"v4 SYN", V4(6, Tcp(8080, kTcpSyn)), Transport::kTcp, 8080, true, 40, false},
      {"v4 SYN-ACK", V4(6, Tcp(8080, kTcpSyn | kTcpAck)), Transport::kTcp, 8080, false, 40, false},
      {"v4 data", V4(6, Tcp(80, kTcpAck, 100)), Transport::kTcp, 80, false, 40, false},
      {"v4 UDP", V4(17, Udp(53, 12)), Transport::kUdp, 53, false, 28, false},
      {"v4 later fragment", V4(17, Udp(53, 12), 0x0010), Transport::kUdp, 0, false, 20, true},
      {"v4 truncated TCP", V4(6, Bytes(10, 0)), Transport::kTcp, 0, false, 20, false},
      {"v4 ICMP", V4(1, Bytes(8, 0)), Transport::kIcmp, 0, false, 20, false},
      {"v6 UDP", V6(17, Udp(5353, 4)), Transport::kUdp, 5353, false, 48, false},
      {"v6 hop-by-hop then SYN", V6(0, hopByHop), Transport::kTcp, 443, true, 68, false},
  };
  for (const auto& c : cases) {
    PacketInfo info;
    ASSERT_EQ(ParsePacket(c.packet.data(), c.packet.size(), &info), ParseResult::kOk) << c.name;
    EXPECT_EQ(info.length, c.packet.size()) << c.name;
    EXPECT_EQ(info.transport, c.transport) << c.name;
    EXPECT_EQ(info.destinationPort, c.port) << c.name;
    EXPECT_EQ(info.OpensTcp(), c.opens) << c.name;
    EXPECT_EQ(info.payloadOffset, c.payload) << c.name;
    EXPECT_EQ(info.fragment, c.fragment) << c.name;
  }
}

TEST(PacketParser, RefusesWhatNoStackWouldTake) {
  Bytes shortHeader = V4(6, Tcp(1, 0));
  shortHeader[0] = 0x44;  // 16-byte header
  Bytes longer = V4(6, Tcp(1, 0));
  longer[3] = static_cast<std::uint8_t>(longer[3] + 1);  // claims one byte more than was read
  Bytes badExtension = V6(0, Bytes{6, 3, 0, 0, 0, 0, 0, 0});  // a 32-byte extension in 8 bytes
  // The 19-byte and 39-byte packets are one byte short of the fixed IPv4 and IPv6 headers. The
  // 0x50 one is long enough for either, so its version nibble, 5, decides.
  const struct {
    Bytes packet;
    ParseResult result;
  } cases[] = {
      {{}, ParseResult::kTooShort},
      {Bytes(19, 0x45), ParseResult::kTooShort},
      {Bytes(40, 0x50), ParseResult::kBadVersion},
      {shortHeader, ParseResult::kBadHeader},
      {longer, ParseResult::kBadLength},
      {Bytes(39, 0x60), ParseResult::kTooShort},
      {badExtension, ParseResult::kBadHeader},
  };
  for (const auto& c : cases) {
    PacketInfo info;
    EXPECT_EQ(ParsePacket(c.packet.data(), c.packet.size(), &info), c.result) << c.packet.size();
  }
}

// The counterpart of the length refused above: a read may hold more than the header claims. Here
// 32 bytes are the packet and 30 are trailing filler, which must not count towards info.length.
TEST(PacketParser, ReadsOnlyThePacketsOwnLengthOfALongerRead) {
  Bytes packet = V4(17, Udp(53, 4));
  const std::size_t own = packet.size();
  packet.resize(own + 30, 0xee);
  PacketInfo info;
  ASSERT_EQ(ParsePacket(packet.data(), packet.size(), &info), ParseResult::kOk);
  EXPECT_EQ(info.length, own);
}

TEST(PacketCorruption, FlipsOnePayloadBitAndLeavesTheHeadersAlone) {
  // The payload is 100 bytes, or 800 bits: 7 and 8 straddle a byte boundary, and 799 is the last
  // index. 800 and 123456789 lie past the end and must still land inside the payload.
  for (std::uint64_t bit : {0ULL, 7ULL, 8ULL, 799ULL, 800ULL, 123456789ULL}) {
    const Bytes original = V4(6, Tcp(80, kTcpAck, 100));
    Bytes packet = original;
    PacketInfo info;
    ASSERT_EQ(ParsePacket(packet.data(), packet.size(), &info), ParseResult::kOk);
    CorruptPacket(packet.data(), info, bit);
    int flipped = 0;
    for (std::size_t i = 0; i < packet.size(); ++i) {
      const int changed = __builtin_popcount(packet[i] ^ original[i]);
      if (changed != 0) {
        EXPECT_GE(i, info.payloadOffset) << "bit " << bit << " changed header byte " << i;
      }
      flipped += changed;
    }
    // A flip written outside the packet would leave this sum at 0, so the check also covers the
    // upper bound.
    EXPECT_EQ(flipped, 1) << bit;
  }
  // With no payload, the last byte takes the flip.
  Bytes bare = V4(6, Tcp(80, kTcpSyn));
  // The payload offset equals the packet's length here, 40, so the byte that changes belongs to
  // the TCP header.
  const Bytes before = bare;
  PacketInfo info;
  ASSERT_EQ(ParsePacket(bare.data(), bare.size(), &info), ParseResult::kOk);
  CorruptPacket(bare.data(), info, 3);
  EXPECT_EQ(bare.back() ^ before.back(), 1 << 3);
}

TEST(PacketWire, OverheadAndCellsCountOnTheLink) {
  wanscript::Rate rate;
  EXPECT_EQ(WireBytes(1500, rate), 1500u);
  rate.overheadBytes = 38;
  EXPECT_EQ(WireBytes(1500, rate), 1538u);
  rate.overheadBytes = 10;
  rate.cellBytes = 48;  // 40 + 10 = 50 bytes take two cells
  EXPECT_EQ(WireBytes(40, rate), 96u);
  // Overhead is added before rounding up to cells: 86 + 10 = 96 fills two cells exactly, and 87 +
  // 10 = 97 needs a third, 144 bytes.
  EXPECT_EQ(WireBytes(86, rate), 96u);
  EXPECT_EQ(WireBytes(87, rate), 144u);
}

TEST(PacketQueue, ALimitInPacketsCountsThoseStillWaitingForTheLink) {
  std::deque<Nanos> waiting;
  // Three packets admitted that leave the link at 10, 20 and 30.
  for (Nanos exit : {10, 20, 30}) {
    // The call admits nothing itself: the caller appends the exit time after a false answer. At
    // time 0 none has left, so the three calls find 0, 1 and 2 waiting.
    ASSERT_FALSE(QueueFullOfPackets(&waiting, 0, 3));
    waiting.push_back(exit);
  }
  EXPECT_TRUE(QueueFullOfPackets(&waiting, 0, 3));   // a fourth is dropped at the tail
  EXPECT_TRUE(QueueFullOfPackets(&waiting, 9, 3));
  // A packet whose exit time equals the current time no longer counts. The call also removes it
  // from the deque, which leaves 20 and 30.
  EXPECT_FALSE(QueueFullOfPackets(&waiting, 10, 3));  // the first has left
  EXPECT_EQ(waiting.size(), 2u);
  EXPECT_FALSE(QueueFullOfPackets(&waiting, 31, 1));
  EXPECT_TRUE(waiting.empty());
}

TEST(HostRelayTables, AServerIsOneListeningOnLoopbackOrEveryAddress) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2\n"
      "   2: 0F02000A:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3\n"
      "   3: 0100007F:0035 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4\n";
  EXPECT_TRUE(TableServesPort(tcp, false, true, 8080));  // 127.0.0.1
  EXPECT_TRUE(TableServesPort(tcp, false, true, 80));    // 0.0.0.0
  EXPECT_FALSE(TableServesPort(tcp, false, true, 22));   // 10.0.2.15 only: not the loopback
  EXPECT_FALSE(TableServesPort(tcp, false, true, 53));   // a connection, not a listener
  EXPECT_FALSE(TableServesPort(tcp, false, true, 443));  // nothing at all
  // An IPv6 address is four such words, each reversed on its own, so ::1 ends in 01000000. State
  // 07 is what an unconnected UDP socket shows.
  const std::string udp6 =
      "  sl  local_address                         remote_address                        st ...\n"
      "   0: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 07 0\n"
      "   1: 0000000000000000FFFF00000100007F:0045 00000000000000000000000000000000:0000 07 0\n"
      "   2: 000080FE00000000FF005E0201000000:0046 00000000000000000000000000000000:0000 07 0\n";
  EXPECT_TRUE(TableServesPort(udp6, true, false, 8081));  // ::1
  EXPECT_TRUE(TableServesPort(udp6, true, false, 69));    // ::ffff:127.0.0.1
  EXPECT_FALSE(TableServesPort(udp6, true, false, 70));   // a link-local address
  // The same row served port 8081 as UDP above; asked for as TCP, its state 07 is not 0A.
  EXPECT_FALSE(TableServesPort(udp6, true, true, 8081));  // not a TCP listener's state
}

}  // namespace
}  // namespace nwemu
