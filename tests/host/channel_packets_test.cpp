/*
 * Checks how the host decodes two kinds of channel data: the route lines of a ready text and the
 * ack packet that answers a message. The route tests set accepted lines beside near misses. The
 * ack tests build raw packets with AckPacket, hand them to ParseAck and compare the count, status
 * and reply, or expect a refusal.
 */
#include "channel_packets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "channel_protocol.h"

namespace {

using nwhost::BoundRoute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ReadyRoutes, RouteLinesOfEitherProtocolAndFamily) {
  EXPECT_THAT(nwhost::ParseReadyRoutes(""), IsEmpty());
  EXPECT_THAT(nwhost::ParseReadyRoutes("route web tcp 127.0.0.1:40123\nroute dns udp [::1]:5353\n"),
              ElementsAre(BoundRoute{"web", "tcp", "127.0.0.1", 40123}, BoundRoute{"dns", "udp", "::1", 5353}));
  // The last line needs no newline; a CR before it is dropped.
  EXPECT_THAT(nwhost::ParseReadyRoutes("route a tcp 10.0.0.1:1\r"), ElementsAre(BoundRoute{"a", "tcp", "10.0.0.1", 1}));
}

TEST(ReadyRoutes, LinesThatAreNoRouteAreSkipped) {
  // Each line breaks one rule: 65536 is one past the highest port, and ::1:80 has an IPv6 address
  // without brackets. The good line after it shows that parsing goes on.
  for (const char* bad : {"route web sctp 127.0.0.1:1", "route web tcp 127.0.0.1", "route web tcp 127.0.0.1:65536",
                          "route web tcp ::1:80", "route web tcp []:80", "route web tcp 1.2.3.4:80 extra",
                          "route tcp 1.2.3.4:80", "routes web tcp 1.2.3.4:80", "route web tcp 1.2.3.4:8x"}) {
    EXPECT_THAT(nwhost::ParseReadyRoutes(std::string(bad) + "\nroute ok udp 1.2.3.4:9\n"),
                ElementsAre(BoundRoute{"ok", "udp", "1.2.3.4", 9}))
        << bad;
  }
}

// Lays out tag, 8-byte count, optional 4-byte status and reply, with the integers in the machine's
// own byte order. With a null status the reply must be empty, since its bytes would fall where the
// status belongs.
std::string AckPacket(std::uint64_t count, const std::int32_t* status, const std::string& reply) {
  std::string packet(1, nwchan::kAck);
  packet.append(reinterpret_cast<const char*>(&count), sizeof count);
  if (status != nullptr) packet.append(reinterpret_cast<const char*>(status), sizeof *status);
  return packet + reply;
}

TEST(AckPacket, PlainAckHasStatusZero) {
  nwhost::Ack ack;
  // Stale values show that parsing resets both fields when the packet carries neither.
  ack.status = 99;
  ack.reply = "stale";
  const std::string packet = AckPacket(7, nullptr, "");
  ASSERT_EQ(packet.size(), 9u);
  ASSERT_TRUE(nwhost::ParseAck(packet.data(), packet.size(), &ack));
  EXPECT_EQ(ack.count, 7u);
  EXPECT_EQ(ack.status, 0);
  EXPECT_EQ(ack.reply, "");
}

TEST(AckPacket, StatusAndReply) {
  const std::int32_t rejected = 2;
  const std::string packet = AckPacket(3, &rejected, "line 1, column 5: unknown profile x");
  nwhost::Ack ack;
  ASSERT_TRUE(nwhost::ParseAck(packet.data(), packet.size(), &ack));
  EXPECT_EQ(ack.count, 3u);
  EXPECT_EQ(ack.status, 2);
  EXPECT_EQ(ack.reply, "line 1, column 5: unknown profile x");
  const std::int32_t negative = -5;
  const std::string bare = AckPacket(4, &negative, "");
  ASSERT_TRUE(nwhost::ParseAck(bare.data(), bare.size(), &ack));
  EXPECT_EQ(ack.status, -5);
  EXPECT_EQ(ack.reply, "");
}

TEST(AckPacket, MalformedPacketsAreRefused) {
  const std::string plain = AckPacket(1, nullptr, "");
  nwhost::Ack ack;
  EXPECT_FALSE(nwhost::ParseAck(plain.data(), 8, &ack)) << "short count";
  // 9 bytes plus 2 give half of a 4-byte status.
  EXPECT_FALSE(nwhost::ParseAck((plain + "xy").data(), 11, &ack)) << "part of a status";
  std::string wrongTag = plain;
  wrongTag[0] = nwchan::kAccept;
  EXPECT_FALSE(nwhost::ParseAck(wrongTag.data(), wrongTag.size(), &ack));
  EXPECT_FALSE(nwhost::ParseAck(nullptr, 0, &ack));
}

}  // namespace
