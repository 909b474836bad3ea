// The host's side of a service channel against a peer of the test's own: acks
// queued on a socket pair before the send decide which one is the message's.
#include "host/p2p_transport.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "channel/protocol.h"

namespace {

std::string AckPacket(std::uint64_t count, std::int32_t status, const std::string& reply) {
  return nwchan::EncodeAck({count, status, reply});
}

struct QueuedAcks {
  const char* name;
  std::vector<std::uint64_t> counts;  // queued in this order, each with its count as status
  std::int32_t result;
  std::int32_t status;  // of the ack taken, when the result is 0
  std::uint64_t lateAcks;
};

void PrintTo(const QueuedAcks& c, std::ostream* out) { *out << c.name; }

class SendMessageTest : public ::testing::TestWithParam<QueuedAcks> {};

// Two messages went out before this one (the third): acks 1 and 2 are late.
TEST_P(SendMessageTest, TakesOnlyTheAckThatCarriesTheMessagesNumber) {
  const QueuedAcks& c = GetParam();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  constexpr std::uint32_t kTimeoutMs = 100;
  const timeval timeout{0, kTimeoutMs * 1000};
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  for (const std::uint64_t count : c.counts) {
    const std::string packet = AckPacket(count, static_cast<std::int32_t>(count), "of " + std::to_string(count));
    ASSERT_EQ(::send(fds[1], packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }

  nwhost::ChannelCounts counts{2, 0};
  nwchan::Ack ack;
  EXPECT_EQ(nwhost::SendMessage(fds[0], &counts, kTimeoutMs, "stats", 5, &ack), c.result);
  EXPECT_EQ(counts.sent, 3u);
  EXPECT_EQ(counts.lateAcks, c.lateAcks);
  if (c.result == 0) {
    EXPECT_EQ(ack.count, 3u);
    EXPECT_EQ(ack.status, c.status);
    EXPECT_EQ(ack.reply, "of 3");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, SendMessageTest,
    ::testing::Values(QueuedAcks{"OwnAckAlone", {3}, 0, 3, 0},
                      QueuedAcks{"LateAcksBeforeItAreSkipped", {1, 2, 3}, 0, 3, 2},
                      QueuedAcks{"OnlyLateAcksIsATimeOut", {2}, -ETIMEDOUT, 0, 1},
                      QueuedAcks{"AckOfAMessageNotSentIsMalformed", {4}, nwchan::kAckMalformed, 0, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
