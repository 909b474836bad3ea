// The writer: what the parser produced reads back to the same model.
#include "wanscript/writer.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "wanscript/parser.h"

namespace wanscript {
namespace {

TEST(WanWriter, ScriptReadsBackToTheSameModel) {
  // The profiles mix settings for both directions with settings for one, such as delay 20ms
  // followed by up delay 1.5ms, so the writer has to keep the directions apart. Profile b holds
  // zero amounts with options (jitter 0ms reorder, loss 0% burst 4), which are easy to drop as if
  // nothing were set.
  const char* text =
      "seed 99\n"
      "memory 96MiB\n"
      "stats every 500ms file \"out dir/stats.jsonl\"\n"
      "route web tcp listen [::1]:9000 upstream 127.0.0.1:8080 idle 1s\n"
      "route dns udp upstream 127.0.0.1:53\n"
      "profile a\n"
      "  delay 20ms\n"
      "  up delay 1.5ms\n"
      "  down rate 8mbit queue 100KiB shared\n"
      "  up jitter 2ms pareto correlation 33.3% reorder\n"
      "  loss 3.3% burst 2.5\n"
      "  up duplicate 0.01%\n"
      "  down reorder 2% gap 500us\n"
      "  up corrupt 0.1%\n"
      "  up reorder 3% gap 4\n"
      "  up rate 2mbit queue 50 overhead 38B cell 53B\n"
      "  down loss state 1% 30% 10% 5% 0.5%\n"
      "  up slot 2ms 5ms packets 8 bytes 12kB\n"
      "  down slot 1ms\n"
      "end\n"
      "profile c\n"
      "  loss state 2%\n"
      "  up slot 0us 3ms bytes 1500B\n"
      "end\n"
      "profile b\n"
      "  jitter 0ms reorder\n"
      "  loss 0% burst 4\n"
      "end\n"
      "start a\n"
      "at 1s use b ramp 250ms\n"
      "at 0s use a\n";
  Script script;
  ParseError error;
  ASSERT_TRUE(ParseScript(text, "w.usr", &script, &error)) << error.Format();
  const std::string written = FormatScript(script);
  Script again;
  ASSERT_TRUE(ParseScript(written, "written.usr", &again, &error)) << error.Format() << "\n" << written;
  // The models are compared, not the texts, since the writer may word or order lines differently
  // from the input.
  EXPECT_EQ(again, script) << written;
  // Writing the second model must give the same text again, which also catches output that depends
  // on something the model's equality ignores.
  EXPECT_EQ(FormatScript(again), written);
}

TEST(WanWriter, MessageReadsBackToTheSameCommands) {
  const char* text =
      "stats\nstats reset\nprofile x\n  up delay 1ms\nend\nuse x ramp 1s\nset down loss 1% burst 2\n"
      "set rate 10mbit queue 1MB\nschedule clear\nschedule at 5s use x\nset up jitter 1ms normal\n"
      "set corrupt 1%\nset down loss state 1% 50%\nset slot 500us 1ms packets 4\nset up slot off\n";
  Message message;
  ParseError error;
  ASSERT_TRUE(ParseMessage(text, {}, &message, &error)) << error.Format();
  // The text has 15 lines but 13 commands, because the three lines from profile x to end form one.
  // The count guards against a parser that drops commands, which the round trip alone would not
  // notice.
  ASSERT_EQ(message.commands.size(), 13u);
  const std::string written = FormatMessage(message);
  Message again;
  ASSERT_TRUE(ParseMessage(written, {}, &again, &error)) << error.Format() << "\n" << written;
  EXPECT_EQ(again, message) << written;
}

TEST(WanWriter, ProfileAndRouteLines) {
  Profile p = test::Named("dsl");
  p.up.delay = p.down.delay = 15 * test::kMs;
  p.down.rate.bitsPerSecond = 16'000'000;
  // A delay equal in both directions becomes one line without a direction, while the rate set only
  // for down keeps its prefix. Settings left at their defaults are not written.
  EXPECT_EQ(FormatProfile(p), "profile dsl\n  delay 15ms\n  down rate 16mbit\nend\n");
  Route r;
  r.name = "web";
  r.protocol = Protocol::kUdp;
  r.upstream = {"::1", 53};
  // The listen address was never set, so its default is written out. The IPv6 upstream needs
  // brackets to keep its own colons apart from the one before the port.
  EXPECT_EQ(FormatRoute(r), "route web udp listen 127.0.0.1:0 upstream [::1]:53");
  EXPECT_EQ(ProtocolName(Protocol::kTcp), "tcp");
}

}  // namespace
}  // namespace wanscript
