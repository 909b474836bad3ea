// The program behind a host channel, as a load thread's host starts it:
// socket pairs at descriptors 3 and 4, the ready packet with the bound
// ports, acks with status and reply, the fault options, and its ends.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/packets.h"
#include "channel/plugin_command.h"
#include "channel/protocol.h"
#include "emulator_process.h"

namespace nwemu::testing {
namespace {

struct Ack : nwchan::Ack {
  bool valid = false;
};

Ack ParseAck(const std::string& packet) {
  Ack ack;
  ack.valid = nwchan::DecodeAck(packet, &ack);
  return ack;
}

class HostChannelTest : public ::testing::Test {
 protected:
  // Starts the program as a host would, with extra options.
  void Start(std::vector<std::string> extra = {}, bool expectReady = true) {
    const std::string script = "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(tcp_.Port()) +
                               "\nprofile slow\n  up delay 100ms\nend\nprofile fast\nend\nstart fast\n";
    path_ = WriteTempFile(::testing::UnitTest::GetInstance()->current_test_info()->name(), script);
    std::vector<std::string> args{"-usr", std::string(nwchan::kPluginScript), "-controllerhost", "localhost",
                                  "-no_drv_log", "-no_exception", "-nw_script", path_,
                                  "-nw_route", "route dns udp listen 127.0.0.1:0 upstream 127.0.0.1:" +
                                                   std::to_string(udp_.Port())};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(emulator_.Start(args, true));
    if (!expectReady) return;
    ASSERT_TRUE(emulator_.Receive(emulator_.control, &ready_)) << emulator_.ReadErrors(100);
    std::vector<nwchan::BoundRoute> routes;
    ASSERT_TRUE(nwchan::DecodeReady(ready_, &routes)) << ready_;
  }
  // Starts it with the plug-in's own command line alone: the shipped script,
  // found through -usr.
  void StartAsThePluginDoes(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-usr", "..\\dat\\gx_wan_emulation.usr", "-controllerhost", "localhost",
                                  "-no_drv_log", "-no_exception"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(emulator_.Start(args, true));
    ASSERT_TRUE(emulator_.Receive(emulator_.control, &ready_)) << emulator_.ReadErrors(100);
    ASSERT_EQ(ready_, nwchan::EncodeReady({}));  // the shipped script has no routes
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }

  EchoServer tcp_{false};
  EchoServer udp_{true};
  Emulator emulator_;
  std::string path_;
  std::string ready_;
};

TEST_F(HostChannelTest, ReadyPacketListsTheBoundPortsAndTheyServe) {
  Start();
  const std::string lines = ready_.substr(1);
  EXPECT_EQ(lines.rfind("route web tcp 127.0.0.1:", 0), 0u) << lines;
  EXPECT_NE(lines.find("\nroute dns udp 127.0.0.1:"), std::string::npos) << lines;
  EXPECT_EQ(lines.back(), '\n');
  const int tcp = ConnectTcp(PortOf(lines, "web"));
  EXPECT_GT(RoundTripMs(tcp, "hello"), 0);
  const int udp = ConnectUdp(PortOf(lines, "dns"));
  EXPECT_GT(RoundTripMs(udp, "hello", 5'000), 0);
  ::close(tcp);
  ::close(udp);
  EXPECT_TRUE(emulator_.Send(emulator_.control, nwchan::EncodeStop()));
  EXPECT_EQ(emulator_.Wait(), 0);
}

TEST_F(HostChannelTest, AcksCarryTheCountStatusAndReply) {
  Start();
  struct Case {
    const char* message;
    std::int32_t status;
    const char* reply;  // a prefix; null: a 9-byte ack
  };
  const Case cases[] = {
      {"use slow", 0, nullptr},
      {"# controller message 3 of load thread 1", 0, nullptr},
      {"", 0, nullptr},
      {"use nosuch", 2, "line 1, column 5: unknown profile"},
      {"bogus words", 1, "line 1, column 1: "},
      {"use fast\nset delay 5 parsecs", 1, "line 2, column "},
      {"set loss 80% burst 3", 2, "line 1, column "},
      {"set loss 120%", 2, "line 1, column "},
      {"stats", 0, "{\"t_us\":"},
  };
  std::uint64_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string packet = emulator_.Message(c.message);
    const Ack ack = ParseAck(packet);
    ASSERT_TRUE(ack.valid) << packet.size();
    EXPECT_EQ(ack.count, ++count);
    EXPECT_EQ(ack.status, c.status);
    if (c.reply == nullptr) {
      EXPECT_EQ(packet.size(), 9u);
    } else {
      EXPECT_EQ(ack.reply.rfind(c.reply, 0), 0u) << ack.reply;
    }
  }
  // The rejected second message changed nothing: still the slow profile.
  const Ack stats = ParseAck(emulator_.Message("stats"));
  EXPECT_NE(stats.reply.find("\"profile\":\"slow\""), std::string::npos) << stats.reply;
  // Which message was refused and why goes to the log.
  EXPECT_TRUE(emulator_.Send(emulator_.control, nwchan::EncodeStop()));
  EXPECT_EQ(emulator_.Wait(), 0);
  EXPECT_NE(emulator_.ReadErrors(1'000).find("message 4 rejected: line 1, column 5"), std::string::npos);
}

TEST_F(HostChannelTest, ProfileSwitchByMessageTakesEffectBetweenRequests) {
  Start();
  const int tcp = ConnectTcp(PortOf(ready_, "web"));
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  EXPECT_LT(RoundTripMs(tcp, "fast"), 100.0);
  EXPECT_EQ(ParseAck(emulator_.Message("use slow")).status, 0);
  EXPECT_GE(RoundTripMs(tcp, "slow"), 100.0 - kEarly);
  EXPECT_EQ(ParseAck(emulator_.Message("set up delay 1ms")).status, 0);
  EXPECT_LT(RoundTripMs(tcp, "set"), 100.0);
  ::close(tcp);
}

TEST_F(HostChannelTest, StatsResetAndSwitchInOneMessageHappenAtOneInstant) {
  Start();
  const int udp = ConnectUdp(PortOf(ready_, "dns"));
  for (int i = 0; i < 3; ++i) ASSERT_GT(RoundTripMs(udp, "12345", 5'000), 0);
  const Ack ack = ParseAck(emulator_.Message("stats\nstats reset\nuse slow"));
  EXPECT_EQ(ack.status, 0);
  // The statistics of the phase that ended, then zero under the new profile.
  EXPECT_NE(ack.reply.find("\"profile\":\"fast\""), std::string::npos) << ack.reply;
  EXPECT_NE(ack.reply.find("\"bytes\":15"), std::string::npos) << ack.reply;
  const Ack after = ParseAck(emulator_.Message("stats"));
  EXPECT_NE(after.reply.find("\"profile\":\"slow\""), std::string::npos) << after.reply;
  EXPECT_EQ(after.reply.find("\"bytes\":15"), std::string::npos) << after.reply;
  ::close(udp);
}

TEST_F(HostChannelTest, AHostThatStopsReadingGetsEveryAckOnceItReadsAgain) {
  Start();
  ASSERT_TRUE(ParseAck(emulator_.Message("# open")).valid);
  // Far more acks than the channel holds, none read while they are sent:
  // the program must wait for room rather than drop one. The sender blocks
  // when the program stops reading, so it runs beside the reader.
  constexpr int kMessages = 20'000;
  std::thread sender([&] {
    const std::string message = nwchan::EncodeMessage("# no reply");
    for (int i = 0; i < kMessages; ++i) {
      if (!emulator_.Send(emulator_.service, message)) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::uint64_t expected = 2;
  Ack ack;
  std::string packet;
  while (expected <= kMessages + 1 && emulator_.Receive(emulator_.service, &packet, 10'000)) {
    ack = ParseAck(packet);
    if (!ack.valid || ack.count != expected) break;
    ++expected;
  }
  if (expected != kMessages + 2u) emulator_.Kill();  // frees a sender still waiting for room
  sender.join();
  ASSERT_EQ(expected, kMessages + 2u) << "ack " << ack.count << " in place of " << expected;
  // And the channel still answers.
  EXPECT_EQ(ParseAck(emulator_.Message("stats")).count, kMessages + 2u);
}

TEST_F(HostChannelTest, AReplyLongerThanAnAckHoldsIsAStatusNotCutText) {
  Start();
  std::string many;
  for (int i = 0; i < 200; ++i) many += "stats\n";
  const Ack ack = ParseAck(emulator_.Message(many));
  ASSERT_TRUE(ack.valid);
  EXPECT_EQ(ack.status, nwchan::kStatusReplyTooLong);
  EXPECT_EQ(ack.reply.rfind("the reply of ", 0), 0u) << ack.reply.substr(0, 80);
  EXPECT_LT(ack.reply.size(), 200u);
  // One reply that fits is still whole.
  const Ack one = ParseAck(emulator_.Message("stats"));
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.reply.back(), '}');
}

TEST_F(HostChannelTest, MessagesDefineProfilesUpToTheLimitOnly) {
  Start();
  // The script's two, then as many as fit; each message defines 3,000.
  int defined = 2;
  for (int batch = 0; defined + 3'000 <= 10'000; ++batch) {
    std::string defs;
    for (int i = 0; i < 3'000; ++i) defs += "profile p" + std::to_string(batch * 3'000 + i) + "\nend\n";
    ASSERT_EQ(ParseAck(emulator_.Message(defs)).status, 0) << batch;
    defined += 3'000;
  }
  std::string fill;
  for (int i = defined; i < 10'000; ++i) fill += "profile q" + std::to_string(i) + "\nend\n";
  ASSERT_EQ(ParseAck(emulator_.Message(fill)).status, 0);
  const Ack over = ParseAck(emulator_.Message("profile p1\n  delay 1ms\nend\nprofile one_more\nend"));
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.reply, "line 4, column 9: more profiles than the 10000 an emulator holds");
  // Refused whole: p1 was not redefined. Redefining alone still works.
  EXPECT_EQ(ParseAck(emulator_.Message("use one_more")).status, 2);
  EXPECT_EQ(ParseAck(emulator_.Message("profile p1\n  delay 1ms\nend\nuse p1")).status, 0);
  EXPECT_NE(ParseAck(emulator_.Message("stats")).reply.find("\"profile\":\"p1\""), std::string::npos);
}

TEST(HostChannelStartTest, DescriptorsThatCannotCarryTheChannelFailTheStart) {
  struct Case {
    const char* control;
    const char* service;
    const char* reason;
  };
  // Descriptors 0 and 1 are the child's pipes; 40 and 41 are not open.
  const Case cases[] = {
      {"40", "40", "name the same descriptor 40"},
      {"40", "41", "-nw_control_fd 40: the descriptor is not open"},
      {"0", "1", "-nw_control_fd 0: the descriptor is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Emulator emulator;
    ASSERT_TRUE(emulator.Start({"-usr", "..\\dat\\gx_wan_emulation.usr", nwchan::kOptControlFd, c.control,
                                nwchan::kOptServiceFd, c.service},
                               false));
    EXPECT_EQ(emulator.Wait(), nwchan::kStartFailureExit);
    const std::string errors = emulator.ReadErrors(1'000);
    EXPECT_NE(errors.find(c.reason), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
}

TEST_F(HostChannelTest, ServiceOfAnotherNameIsRefused) {
  Start();
  std::string reply;
  ASSERT_TRUE(emulator_.Send(emulator_.service, nwchan::EncodeOpen("OtherService")));
  ASSERT_TRUE(emulator_.Receive(emulator_.service, &reply));
  EXPECT_EQ(reply, nwchan::EncodeOpenAnswer(false));
}

TEST_F(HostChannelTest, FailStartEndsWithTheStartFailureStatusBeforeReadiness) {
  Start({nwchan::kOptFailStart}, false);
  EXPECT_EQ(emulator_.Wait(), nwchan::kStartFailureExit);
  std::string packet;
  EXPECT_FALSE(emulator_.Receive(emulator_.control, &packet, 100));
}

TEST_F(HostChannelTest, NeverReadyServesWithoutTheReadyPacket) {
  Start({nwchan::kOptNeverReady}, false);
  std::string packet;
  EXPECT_FALSE(emulator_.Receive(emulator_.control, &packet, 300));
  EXPECT_TRUE(ParseAck(emulator_.Message("stats")).valid);
  EXPECT_TRUE(emulator_.Send(emulator_.control, nwchan::EncodeStop()));
  EXPECT_EQ(emulator_.Wait(), 0);
}

TEST_F(HostChannelTest, CrashAfterAcknowledgesThatManyThenDiesBySignal) {
  Start({nwchan::kOptCrashAfter, "2"});
  EXPECT_TRUE(ParseAck(emulator_.Message("use slow")).valid);
  EXPECT_TRUE(ParseAck(emulator_.Message("use fast")).valid);
  EXPECT_EQ(emulator_.Message("stats"), "");
  EXPECT_EQ(emulator_.Wait(), 128 + SIGSEGV);
}

TEST_F(HostChannelTest, IgnoreStopOutlivesTheStopPacketAndSigterm) {
  Start({nwchan::kOptIgnoreStop});
  EXPECT_TRUE(emulator_.Send(emulator_.control, nwchan::EncodeStop()));
  ::kill(emulator_.pid, SIGTERM);
  EXPECT_EQ(emulator_.Wait(300), -1);
  EXPECT_TRUE(ParseAck(emulator_.Message("stats")).valid);
}

TEST_F(HostChannelTest, SigtermEndsIt) {
  Start();
  ::kill(emulator_.pid, SIGTERM);
  EXPECT_EQ(emulator_.Wait(), 0);
}

TEST_F(HostChannelTest, BothChannelsClosingTogetherEndTheProgramWithoutMonitorParent) {
  StartAsThePluginDoes();
  // Open the service first, so that both channels have been in use.
  EXPECT_TRUE(ParseAck(emulator_.Message("stats")).valid);
  // Both ends close before the program wakes: one wake-up sees both.
  ::close(emulator_.control);
  ::close(emulator_.service);
  emulator_.control = emulator_.service = -1;
  EXPECT_EQ(emulator_.Wait(5'000), 0);
}

TEST_F(HostChannelTest, ControlClosingAloneLeavesTheServiceServingWithoutMonitorParent) {
  StartAsThePluginDoes();
  ::close(emulator_.control);
  emulator_.control = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ParseAck(emulator_.Message("stats")).valid);
  ::close(emulator_.service);
  emulator_.service = -1;
  EXPECT_EQ(emulator_.Wait(5'000), 0);
}

TEST_F(HostChannelTest, MonitorParentEndsWithTheHostsControlChannel) {
  StartAsThePluginDoes({"-monitor_parent"});
  ::close(emulator_.control);
  emulator_.control = -1;
  EXPECT_EQ(emulator_.Wait(5'000), 0);
}

TEST_F(HostChannelTest, ZeroLengthPacketsAreNotAnEnd) {
  StartAsThePluginDoes();
  EXPECT_TRUE(ParseAck(emulator_.Message("stats")).valid);
  // Empty packets on both channels: a SOCK_SEQPACKET recv() of 0 bytes with
  // the peer still there.
  EXPECT_TRUE(emulator_.Send(emulator_.service, ""));
  EXPECT_TRUE(emulator_.Send(emulator_.control, ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Ack ack = ParseAck(emulator_.Message("# still there"));
  EXPECT_TRUE(ack.valid);
  EXPECT_EQ(ack.count, 2u);
  // The control channel still hears its stop.
  EXPECT_TRUE(emulator_.Send(emulator_.control, nwchan::EncodeStop()));
  EXPECT_EQ(emulator_.Wait(5'000), 0);
}

}  // namespace
}  // namespace nwemu::testing
