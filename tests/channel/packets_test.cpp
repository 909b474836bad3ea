// The host channel's packets: the readers on hand-made bytes (the layout is
// the contract), and each packet read back as written.
#include "channel/packets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "channel/protocol.h"

namespace {

using nwchan::BoundRoute;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ReadyRoutes, RouteLinesOfEitherProtocolAndFamily) {
  EXPECT_THAT(nwchan::ParseReadyRoutes(""), IsEmpty());
  // The brackets only separate an IPv6 address from its port, so the parsed address is "::1"
  // without them.
  EXPECT_THAT(nwchan::ParseReadyRoutes("route web tcp 127.0.0.1:40123\nroute dns udp [::1]:5353\n"),
              ElementsAre(BoundRoute{"web", "tcp", "127.0.0.1", 40123}, BoundRoute{"dns", "udp", "::1", 5353}));
  // The last line needs no newline; a CR before it is dropped.
  EXPECT_THAT(nwchan::ParseReadyRoutes("route a tcp 10.0.0.1:1\r"), ElementsAre(BoundRoute{"a", "tcp", "10.0.0.1", 1}));
}

TEST(ReadyRoutes, LinesThatAreNoRouteAreSkipped) {
  // In turn: an unknown protocol, no port, a port above 65535, IPv6 without brackets, empty
  // brackets, a word too many, no name, another first word, and a port with a letter after its
  // digits.
  for (const char* bad : {"route web sctp 127.0.0.1:1", "route web tcp 127.0.0.1", "route web tcp 127.0.0.1:65536",
                          "route web tcp ::1:80", "route web tcp []:80", "route web tcp 1.2.3.4:80 extra",
                          "route tcp 1.2.3.4:80", "routes web tcp 1.2.3.4:80", "route web tcp 1.2.3.4:8x"}) {
    // The good line after the bad one shows that reading goes on past it, and that the bad line
    // adds no half-filled route.
    EXPECT_THAT(nwchan::ParseReadyRoutes(std::string(bad) + "\nroute ok udp 1.2.3.4:9\n"),
                ElementsAre(BoundRoute{"ok", "udp", "1.2.3.4", 9}))
        << bad;
  }
}

// Written byte by byte as the layout says, so that a writer and a reader that
// drift together still fail here.
std::string AckPacket(std::uint64_t count, const std::int32_t* status, const std::string& reply) {
  // The layout is a tag byte, eight bytes of count, then optionally four bytes of status and the
  // reply. The integers are copied as they lie in memory, in the machine's own byte order.
  std::string packet(1, nwchan::kAck);
  packet.append(reinterpret_cast<const char*>(&count), sizeof count);
  // A pointer, so that a missing status differs from a written 0. A reply needs a status before
  // it: without one its first four bytes would stand where the status belongs.
  if (status != nullptr) packet.append(reinterpret_cast<const char*>(status), sizeof *status);
  return packet + reply;
}

TEST(AckPacket, PlainAckHasStatusZero) {
  nwchan::Ack ack;
  // Old values in the target show that the parser overwrites both fields even when the packet
  // carries neither.
  ack.status = 99;
  ack.reply = "stale";
  const std::string packet = AckPacket(7, nullptr, "");
  // One tag byte and eight of count.
  ASSERT_EQ(packet.size(), 9u);
  ASSERT_TRUE(nwchan::ParseAck(packet.data(), packet.size(), &ack));
  EXPECT_EQ(ack.count, 7u);
  EXPECT_EQ(ack.status, 0);
  EXPECT_EQ(ack.reply, "");
}

TEST(AckPacket, StatusAndReply) {
  const std::int32_t rejected = 2;
  const std::string packet = AckPacket(3, &rejected, "line 1, column 5: unknown profile x");
  nwchan::Ack ack;
  ASSERT_TRUE(nwchan::ParseAck(packet.data(), packet.size(), &ack));
  EXPECT_EQ(ack.count, 3u);
  EXPECT_EQ(ack.status, 2);
  EXPECT_EQ(ack.reply, "line 1, column 5: unknown profile x");
  // The status is signed. This packet ends right after it, at 13 bytes, and the reused ack must
  // lose the reply of the packet before.
  const std::int32_t negative = -5;
  const std::string bare = AckPacket(4, &negative, "");
  ASSERT_TRUE(nwchan::ParseAck(bare.data(), bare.size(), &ack));
  EXPECT_EQ(ack.status, -5);
  EXPECT_EQ(ack.reply, "");
}

TEST(AckPacket, MalformedPacketsAreRefused) {
  const std::string plain = AckPacket(1, nullptr, "");
  nwchan::Ack ack;
  // Eight bytes hold the tag and only seven of the count's eight.
  EXPECT_FALSE(nwchan::ParseAck(plain.data(), 8, &ack)) << "short count";
  // Eleven bytes lie between the two valid forms, 9 without a status and at least 13 with one, so
  // they are refused rather than read as a plain ack.
  EXPECT_FALSE(nwchan::ParseAck((plain + "xy").data(), 11, &ack)) << "part of a status";
  // The length stays valid, so only the tag can cause the refusal.
  std::string wrongTag = plain;
  wrongTag[0] = nwchan::kAccept;
  EXPECT_FALSE(nwchan::ParseAck(wrongTag.data(), wrongTag.size(), &ack));
  EXPECT_FALSE(nwchan::ParseAck(nullptr, 0, &ack));
}

TEST(ReadyPacket, RoutesReadBackAsWritten) {
  const std::vector<BoundRoute> routes{{"web", "tcp", "127.0.0.1", 40123}, {"dns", "udp", "::1", 5353}};
  const std::string packet = nwchan::EncodeReady(routes);
  // After the tag come the same route lines that ParseReadyRoutes reads.
  EXPECT_EQ(packet, "Rroute web tcp 127.0.0.1:40123\nroute dns udp [::1]:5353\n");
  // The stale entry shows that decoding replaces the list instead of appending to it.
  std::vector<BoundRoute> read{{"stale", "tcp", "1.1.1.1", 1}};
  ASSERT_TRUE(nwchan::DecodeReady(packet, &read));
  EXPECT_EQ(read, routes);
  // No routes is still a valid packet, the tag alone, and it empties the list; a packet of no
  // bytes, below, is refused.
  ASSERT_TRUE(nwchan::DecodeReady(nwchan::EncodeReady({}), &read));
  EXPECT_THAT(read, IsEmpty());
  EXPECT_FALSE(nwchan::DecodeReady(nwchan::EncodeStop(), &read));
  EXPECT_FALSE(nwchan::DecodeReady("", &read));
}

TEST(Endpoint, IPv6InBrackets) {
  EXPECT_EQ(nwchan::FormatEndpoint("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(nwchan::FormatEndpoint("fe80::1", 0), "[fe80::1]:0");
  EXPECT_EQ((BoundRoute{"a", "udp", "::", 65535}.Line()), "route a udp [::]:65535");
}

// Every packet each end writes, read back by the other end's reader, and
// refused by the readers of the other packets.
TEST(ServicePackets, EachReadsBackAsWrittenAndOnlyAsItself) {
  // A view owns no bytes, so the packets whose text is checked are kept in named strings that
  // outlive the comparison.
  std::string_view text;
  bool accepted = false;
  const std::string open = nwchan::EncodeOpen(nwchan::kServiceName);
  ASSERT_TRUE(nwchan::DecodeOpen(open, &text));
  EXPECT_EQ(text, nwchan::kServiceName);
  for (const bool answer : {true, false}) {
    ASSERT_TRUE(nwchan::DecodeOpenAnswer(nwchan::EncodeOpenAnswer(answer), &accepted));
    EXPECT_EQ(accepted, answer);
  }
  // The length is given because the text holds a NUL, at which a plain C string would end: 9
  // characters up to the newline, the NUL and the x make 11.
  const std::string message = nwchan::EncodeMessage(std::string("use slow\n\0x", 11));
  ASSERT_TRUE(nwchan::DecodeMessage(message, &text));
  EXPECT_EQ(text, std::string_view("use slow\n\0x", 11));
  EXPECT_TRUE(nwchan::IsStop(nwchan::EncodeStop()));

  nwchan::Ack ack;
  // The cases cover a plain ack, a reply with status 0, a status with a reply, and the largest
  // count with a negative status and no reply. One ack takes them all, so a field left over from
  // the previous packet would show.
  for (const nwchan::Ack& sent : {nwchan::Ack{1, 0, ""}, nwchan::Ack{2, 0, "{\"t_us\":1}"}, nwchan::Ack{3, 2, "why"},
                                  nwchan::Ack{~0ULL, -5, ""}}) {
    const std::string packet = nwchan::EncodeAck(sent);
    ASSERT_TRUE(nwchan::DecodeAck(packet, &ack)) << sent.count;
    EXPECT_EQ(ack, sent);
    // The short form of 9 bytes is used only when status is 0 and the reply empty. Ack 2 has
    // status 0 but a reply, so its status is written out all the same.
    EXPECT_EQ(packet.size(), sent.status == 0 && sent.reply.empty() ? 9u : nwchan::kAckHeader + sent.reply.size());
  }

  // The order here must match the order of the readers in read below: packet i belongs to reader
  // i, and the check relies on it.
  const std::string packets[] = {open, nwchan::EncodeOpenAnswer(true), message, nwchan::EncodeStop(),
                                 nwchan::EncodeAck({1, 0, ""}), nwchan::EncodeReady({})};
  for (std::size_t i = 0; i < std::size(packets); ++i) {
    const std::string_view p = packets[i];
    std::vector<BoundRoute> routes;
    const bool read[] = {nwchan::DecodeOpen(p, &text), nwchan::DecodeOpenAnswer(p, &accepted),
                         nwchan::DecodeMessage(p, &text), nwchan::IsStop(p), nwchan::DecodeAck(p, &ack),
                         nwchan::DecodeReady(p, &routes)};
    // Of the 36 pairs only the six with i == j may succeed. A new packet kind needs an entry in
    // both arrays, at the same place.
    for (std::size_t j = 0; j < std::size(read); ++j) EXPECT_EQ(read[j], i == j) << "packet " << i << ", reader " << j;
  }
}

}  // namespace
