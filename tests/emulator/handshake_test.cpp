// The handshake's timetable on made-up times: when each side is ready, and
// what a lost SYN or SYN-ACK costs.
#include <gtest/gtest.h>

#include "emulator/handshake.h"

namespace nwemu {
namespace {

using wanscript::Direction;

constexpr Nanos kMs = 1'000'000;

TEST(HandshakeTest, EachSideIsReadyWhenItsLastPacketArrives) {
  struct Case {
    bool loseSyn, loseSynAck;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << c.loseSyn << c.loseSynAck);
    // 10 ms up, 30 ms down.
    const auto cross = [&](Direction d, Nanos sent, bool mayLose) -> std::optional<Nanos> {
      if (mayLose && (d == Direction::kUp ? c.loseSyn : c.loseSynAck)) return std::nullopt;
      return sent + (d == Direction::kUp ? 10 : 30) * kMs;
    };
    const HandshakeAttempt attempt = TryHandshake(5 * kMs, cross);
    EXPECT_EQ(attempt.synLost, c.loseSyn);
    EXPECT_EQ(attempt.synAckLost, c.loseSynAck);
    EXPECT_EQ(attempt.Lost(), c.loseSyn || c.loseSynAck);
    if (!attempt.Lost()) {
      EXPECT_EQ(attempt.clientReady, 45 * kMs);
      EXPECT_EQ(attempt.serverReady, 55 * kMs);  // the ACK is never lost
    }
  }
}

TEST(HandshakeTest, RetriesWaitADoublingTimeoutAndGiveUpAsLinuxDoes) {
  const Nanos s = kNanosPerSecond;
  const Nanos expected[] = {0, 1 * s, 3 * s, 7 * s, 15 * s, 31 * s, 63 * s, 127 * s};
  ASSERT_EQ(std::size(expected), static_cast<std::size_t>(kSynRetries + 2));
  for (int retry = 0; retry <= kSynRetries + 1; ++retry) {
    EXPECT_EQ(HandshakeRetryAt(2 * kMs, retry), 2 * kMs + expected[retry]) << retry;
  }
}

}  // namespace
}  // namespace nwemu
