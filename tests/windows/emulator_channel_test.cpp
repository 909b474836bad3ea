// gx_wan_emulation.exe behind the host channel on Windows: two message-mode
// named pipes whose client ends it inherits. The ready packet names its
// routes, messages are acknowledged with their count and status, and the
// program ends on a stop, on its host's end closing, and when asked to crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channel/packets.h"
#include "channel/protocol.h"
#include "emulator_child.h"

namespace nwtest {
namespace {

std::wstring Emulator() { return ProgramFolder() + L"\\gx_wan_emulation.exe"; }

class EmulatorChannelTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(child_.Kill()) << "the emulator still runs"; }

  // Starts the program hosted, with one TCP route to the echo, and takes its
  // ready packet.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "-nw_route", "route t tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo_.Port())};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(child_.Start(Emulator(), args, true, &error)) << error;
    std::string ready;
    ASSERT_TRUE(child_.Control().Receive(&ready, 30'000)) << "no ready packet";
    std::vector<nwchan::BoundRoute> routes;
    ASSERT_TRUE(nwchan::DecodeReady(ready, &routes)) << ready;
    port_ = PortOf(ready.substr(1, ready.find('\n') - 1));
    ASSERT_NE(port_, 0) << ready;
  }
  // Opens the service and sends one message; the ack's count and status.
  void Message(const std::string& text, std::uint64_t* count, std::int32_t* status) {
    std::string reply;
    if (!opened_) {
      ASSERT_TRUE(child_.Service().Send(nwchan::EncodeOpen(nwchan::kServiceName)));
      ASSERT_TRUE(child_.Service().Receive(&reply, 10'000));
      ASSERT_EQ(reply, nwchan::EncodeOpenAnswer(true));
      opened_ = true;
    }
    ASSERT_TRUE(child_.Service().Send(nwchan::EncodeMessage(text)));
    ASSERT_TRUE(child_.Service().Receive(&reply, 10'000));
    nwchan::Ack ack;
    ASSERT_TRUE(nwchan::DecodeAck(reply, &ack));
    *count = ack.count;
    *status = ack.status;
  }

  EchoServer echo_{false};
  Child child_;
  std::uint16_t port_ = 0;
  bool opened_ = false;
};

TEST_F(EmulatorChannelTest, MessagesAreAppliedAndAcknowledgedThenAStopEndsIt) {
  Start();
  const SOCKET tcp = Connect(port_, false);
  ASSERT_NE(tcp, INVALID_SOCKET);
  const double before = MedianRoundTripMs(tcp, 5);
  ASSERT_GT(before, 0);
  std::uint64_t count = 0;
  std::int32_t status = -1;
  Message("profile slow\n  delay 15ms\nend\n", &count, &status);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(status, 0);
  Message("use slow\n", &count, &status);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(status, 0);
  const double after = MedianRoundTripMs(tcp, 5);
  EXPECT_GE(after, 28.0) << "before " << before;
  Message("use nowhere\n", &count, &status);
  EXPECT_EQ(count, 3u);
  EXPECT_NE(status, 0);
  // An empty packet is no end.
  ASSERT_TRUE(child_.Service().Send(""));
  Message("stats\n", &count, &status);
  EXPECT_EQ(count, 4u);
  ::closesocket(tcp);
  ASSERT_TRUE(child_.Control().Send(nwchan::EncodeStop()));
  EXPECT_EQ(child_.Wait(20'000), 0);
}

// How the program ends as its host's ends go away, or on a crash asked for.
TEST_F(EmulatorChannelTest, EndsWhenItsChannelBreaks) {
  Start({"-monitor_parent"});
  child_.Control().Close();
  EXPECT_EQ(child_.Wait(20'000), 0);
}

TEST_F(EmulatorChannelTest, EndsWhenBothChannelsBreak) {
  Start();
  child_.Service().Close();
  EXPECT_EQ(child_.Wait(1'000), -1) << "one channel left open keeps it serving";
  child_.Control().Close();
  EXPECT_EQ(child_.Wait(20'000), 0);
}

TEST_F(EmulatorChannelTest, CrashAfterEndsItAsAnAccessViolation) {
  Start({nwchan::kOptCrashAfter, "1"});
  std::uint64_t count = 0;
  std::int32_t status = -1;
  Message("stats\n", &count, &status);
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(child_.Service().Send(nwchan::EncodeMessage("stats\n")));
  EXPECT_EQ(child_.Wait(20'000), 0xC0000005LL);
}

}  // namespace
}  // namespace nwtest
