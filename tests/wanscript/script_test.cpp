// Scripts that parse, and the model each one means.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support.h"
#include "wanscript/parser.h"
#include "wanscript/writer.h"

namespace wanscript {
namespace {

using test::Both;
using test::kMs;
using test::kS;
using test::Named;

// Parses a table of accepted scripts and compares each result with a model built by hand. A case
// holds the text and a function that turns a default Script into the expected one, so whatever the
// function leaves alone must come out of the parser with its default value. The remaining tests
// check that a failed parse changes nothing, that the error pointer may be null, and how
// FindProfile and Apply treat profiles.
struct ScriptCase {
  std::string name;
  std::string text;
  std::function<void(Script&)> expect;  // changes a default Script into the expected one
};

// The idle timeout keeps its default, so cases that give 'idle' set it on the returned route.
Route MakeRoute(std::string name, Protocol protocol, Endpoint listen, Endpoint upstream) {
  Route r;
  r.name = std::move(name);
  r.protocol = protocol;
  r.listen = std::move(listen);
  r.upstream = std::move(upstream);
  return r;
}

const std::vector<ScriptCase>& Cases() {
  static const std::vector<ScriptCase> cases{
      {"Empty", "", [](Script&) {}},
      {"OnlyCommentsAndBlanks", "# nothing\n\n   \t\n# more # here\n", [](Script&) {}},
      {"Seed", "seed 42\n", [](Script& s) { s.seed = 42; }},
      {"SeedLargest", "seed 18446744073709551615", [](Script& s) { s.seed = UINT64_MAX; }},
      {"SeedZero", "seed 0", [](Script& s) { s.seed = 0; }},
      {"StatsEvery", "stats every 1s", [](Script& s) { s.statsInterval = kS; }},
      {"StatsEveryAndFile", "stats every 250ms file stats.jsonl",
       [](Script& s) {
         s.statsInterval = 250 * kMs;
         s.statsFile = "stats.jsonl";
       }},
      {"StatsQuotedWindowsFileFirst", "stats file \"C:\\logs\\my stats.jsonl\" every 2s",
       [](Script& s) {
         s.statsInterval = 2 * kS;
         s.statsFile = "C:\\logs\\my stats.jsonl";
       }},
      {"StatsFileOnly", "stats file out.jsonl # at the end only", [](Script& s) { s.statsFile = "out.jsonl"; }},
      {"RouteTcp", "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:8080",
       [](Script& s) {
         s.routes.push_back(MakeRoute("web", Protocol::kTcp, {"127.0.0.1", 0}, {"127.0.0.1", 8080}));
       }},
      {"RouteUdpListenDefaultsAndIdle", "route dns udp upstream [::1]:53 idle 5s",
       [](Script& s) {
         Route r = MakeRoute("dns", Protocol::kUdp, {"127.0.0.1", 0}, {"::1", 53});
         r.idleTimeout = 5 * kS;
         s.routes.push_back(r);
       }},
      {"RouteOptionsInAnyOrder", "route v6 tcp upstream [2001:db8::1]:443 idle 1ms listen [::1]:9000",
       [](Script& s) {
         Route r = MakeRoute("v6", Protocol::kTcp, {"::1", 9000}, {"2001:db8::1", 443});
         r.idleTimeout = kMs;
         s.routes.push_back(r);
       }},
      {"RouteMappedAddressAndLargestPort", "route m tcp listen 127.0.0.2:65535 upstream [::ffff:127.0.0.1]:1",
       [](Script& s) {
         // The mapped address must stay as written and not be turned into plain IPv4. Ports 65535
         // and 1 are the ends of the range for an upstream.
         s.routes.push_back(MakeRoute("m", Protocol::kTcp, {"127.0.0.2", 65535}, {"::ffff:127.0.0.1", 1}));
       }},
      {"TwoRoutesSamePortOtherProtocol",
       "route a tcp listen 127.0.0.1:9000 upstream 127.0.0.1:80\n"
       "route b udp listen 127.0.0.1:9000 upstream 127.0.0.1:80\n"
       "route c tcp listen 127.0.0.1:0 upstream 127.0.0.1:80\n"
       "route d tcp listen 127.0.0.1:0 upstream 127.0.0.1:80\n",
       [](Script& s) {
         // Routes a and b may share port 9000 because their protocols differ. Routes c and d may
         // both listen on port 0 over tcp, which does not count as a clash.
         s.routes.push_back(MakeRoute("a", Protocol::kTcp, {"127.0.0.1", 9000}, {"127.0.0.1", 80}));
         s.routes.push_back(MakeRoute("b", Protocol::kUdp, {"127.0.0.1", 9000}, {"127.0.0.1", 80}));
         s.routes.push_back(MakeRoute("c", Protocol::kTcp, {"127.0.0.1", 0}, {"127.0.0.1", 80}));
         s.routes.push_back(MakeRoute("d", Protocol::kTcp, {"127.0.0.1", 0}, {"127.0.0.1", 80}));
       }},
      {"EmptyProfile", "profile none\nend", [](Script& s) { s.profiles.push_back(Named("none")); }},
      {"DelayBothDirections", "profile p\n  delay 20ms\nend",
       [](Script& s) { s.profiles.push_back(Both("p", [](Impairment& i) { i.delay = 20 * kMs; })); }},
      {"PerDirectionAndLaterClauseWins",
       "profile p\n  delay 20ms\n  up delay 30ms\n  down rate 8mbit queue 256kB\n  up rate 1mbit shared\nend",
       [](Script& s) {
         Profile p = Named("p");
         // 'delay 20ms' sets both directions, then 'up delay 30ms' overrides the up side alone.
         p.up.delay = 30 * kMs;
         p.down.delay = 20 * kMs;
         // kB is decimal, so 256kB is 256,000 bytes.
         p.down.rate = {8'000'000, 256'000, RateScope::kFlow};
         // No queue is given for this direction, so its default of 64 KiB is expected.
         p.up.rate = {1'000'000, 64 * 1024, RateScope::kShared};
         s.profiles.push_back(p);
       }},
      {"RateOffClearsAnEarlierCap", "profile p\n  rate 1mbit queue 1MB shared\n  down rate off\nend",
       [](Script& s) {
         Profile p = Named("p");
         // 'down rate off' puts the whole down rate back to its default, including the queue and
         // the scope, so p.down is not touched here.
         p.up.rate = {1'000'000, 1'000'000, RateScope::kShared};
         s.profiles.push_back(p);
       }},
      {"JitterEveryOption", "profile p\n  jitter 5ms reorder correlation 25% pareto\nend",
       [](Script& s) {
         s.profiles.push_back(Both("p", [](Impairment& i) {
           // Options may come in any order, and 25% is stored as the fraction 0.25.
           i.jitter = {5 * kMs, Distribution::kPareto, 0.25, true};
         }));
       }},
      {"JitterDefaults", "profile p\n  down jitter 1ms\n  up jitter 2ms normal\nend",
       [](Script& s) {
         Profile p = Named("p");
         p.down.jitter = {kMs, Distribution::kUniform, 0, false};
         p.up.jitter = {2 * kMs, Distribution::kNormal, 0, false};
         s.profiles.push_back(p);
       }},
      {"LossRandomAndBurst", "profile p\n  up loss 1%\n  down loss 5% burst 3\nend",
       [](Script& s) {
         Profile p = Named("p");
         // Without 'burst' the model is random and the burst length is 1.
         p.up.loss = {0.01, LossModel::kRandom, 1};
         p.down.loss = {0.05, LossModel::kBurst, 3};
         s.profiles.push_back(p);
       }},
      {"LossBurstAtItsLargestShare", "profile p\n  loss 75% burst 3\nend",
       [](Script& s) {
         // 75% is the most that a burst of 3 allows, and 80% is refused in the error tests.
         s.profiles.push_back(Both("p", [](Impairment& i) { i.loss = {0.75, LossModel::kBurst, 3}; }));
       }},
      {"PacketPathClauses", "profile p\n  corrupt 0.5%\n  up rate 10mbit overhead 38B\n  down rate 1mbit cell 48B overhead 10B\nend",
       [](Script& s) {
         Profile p = Both("p", [](Impairment& i) { i.corrupt = 0.005; });
         // Fields are set one at a time so that the queue and scope keep their defaults.
         p.up.rate.bitsPerSecond = 10'000'000;
         p.up.rate.overheadBytes = 38;
         p.down.rate.bitsPerSecond = 1'000'000;
         p.down.rate.cellBytes = 48;
         p.down.rate.overheadBytes = 10;
         s.profiles.push_back(p);
       }},
      {"DuplicateAndReorder", "profile p\n  duplicate 0.1%\n  reorder 5% gap 2ms\n  up reorder 1%\nend",
       [](Script& s) {
         Profile p = Both("p", [](Impairment& i) {
           i.duplicate = 0.001;
           i.reorder = {0.05, 2 * kMs};
         });
         // A later clause replaces the earlier one as a whole: the gap goes back to 0 and the 2ms
         // is not carried over.
         p.up.reorder = {0.01, 0};
         s.profiles.push_back(p);
       }},
      {"QueueInPackets", "profile p\n  rate 1mbit queue 100\nend",
       [](Script& s) {
         s.profiles.push_back(Both("p", [](Impairment& i) {
           i.rate.bitsPerSecond = 1'000'000;
           // A queue without a unit counts packets, and the byte limit keeps its default.
           i.rate.queuePackets = 100;
         }));
       }},
      {"ReorderByCount", "profile p\n  reorder 25% gap 5\nend",
       [](Script& s) {
         // A gap without a unit is a number of packets, so the time gap stays 0 and 5 goes into
         // the third field.
         s.profiles.push_back(Both("p", [](Impairment& i) { i.reorder = {0.25, 0, 5}; }));
       }},
      {"StartMayComeBeforeItsProfile", "start lan\nprofile lan\nend",
       [](Script& s) {
         // Names can be checked no earlier than the end of the script, since 'start' may stand
         // before the profile it names.
         s.startProfile = "lan";
         s.profiles.push_back(Named("lan"));
       }},
      {"ScheduleIsSortedKeepingFileOrderAtEqualTimes",
       "profile a\nend\nprofile b\nend\nat 10s use b\nat 5s use a ramp 2s\nat 5s use b\nat 0s use a",
       [](Script& s) {
         s.profiles = {Named("a"), Named("b")};
         // The file gives the times as 10, 5, 5 and 0 seconds. The sort has to be stable: both
         // entries at 5s keep their order, so a comes before b.
         s.schedule = {{0, "a", 0}, {5 * kS, "a", 2 * kS}, {5 * kS, "b", 0}, {10 * kS, "b", 0}};
       }},
      {"NamesWithDigitsDotsDashes", "profile 3g\nend\nprofile lossy-wifi_2.4\nend\nstart 3g",
       [](Script& s) {
         s.profiles = {Named("3g"), Named("lossy-wifi_2.4")};
         s.startProfile = "3g";
       }},
      {"CrLfTabsTrailingBlanksAndComments",
       "seed 7\r\n\tprofile\tp # the profile\r\n\t\tdelay\t1ms   \r\nend\r\n# done\r\n",
       [](Script& s) {
         s.seed = 7;
         s.profiles.push_back(Both("p", [](Impairment& i) { i.delay = kMs; }));
       }},
      {"CommentRightAfterAWord", "seed 9#nine", [](Script& s) { s.seed = 9; }},
      {"ByteOrderMark", "\xEF\xBB\xBFseed 3", [](Script& s) { s.seed = 3; }},
      {"CommentMayHoldUtf8", "# d\xC3\xA9lai\nseed 1", [](Script& s) { s.seed = 1; }},
  };
  return cases;
}

// Whole scripts are compared, so a value that leaks into a field the case does not mention fails
// too.
TEST(WanScript, ParsesEveryKeywordIntoTheExpectedModel) {
  for (const ScriptCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Script expected;
    c.expect(expected);
    Script got;
    ParseError error;
    ASSERT_TRUE(ParseScript(c.text, "case.usr", &got, &error)) << error.Format();
    // The parsed script is printed as text, which is easier to compare with the case than a dump
    // of the structure.
    EXPECT_EQ(got, expected) << FormatScript(got);
  }
}

// The missing 'end' shows up only at the end of the text, after the seed and a delay have been
// read, so this catches a parser that writes into the caller's script as it goes.
TEST(WanScript, AFailedParseLeavesTheScriptAsItWas) {
  Script script;
  script.seed = 5;
  script.profiles.push_back(Named("kept"));
  const Script before = script;
  ParseError error;
  EXPECT_FALSE(ParseScript("seed 1\nprofile p\n  delay 1ms\n", "x.usr", &script, &error));
  EXPECT_EQ(script, before);
}

// Both outcomes are tried, since a parser could touch the error on success as well, for example to
// clear it.
TEST(WanScript, AcceptsANullErrorPointer) {
  Script script;
  EXPECT_FALSE(ParseScript("bogus", "x.usr", &script, nullptr));
  EXPECT_TRUE(ParseScript("seed 1", "x.usr", &script, nullptr));
}

TEST(WanScript, FindProfileByName) {
  const std::vector<Profile> profiles{Named("lan"), Named("dsl")};
  ASSERT_NE(FindProfile(profiles, "dsl"), nullptr);
  // The result points into the vector that was passed in, so it is valid only as long as that
  // element stays in place.
  EXPECT_EQ(FindProfile(profiles, "dsl"), &profiles[1]);
  // Names are case sensitive.
  EXPECT_EQ(FindProfile(profiles, "DSL"), nullptr);
  EXPECT_EQ(FindProfile(profiles, ""), nullptr);
}

TEST(WanScript, ApplyChangesOnlyTheFieldsAPatchSets) {
  Profile p = Both("p", [](Impairment& i) {
    i.delay = 10 * kMs;
    i.loss = {0.01, LossModel::kRandom, 1};
  });
  ProfilePatch patch;
  patch.down.delay = 40 * kMs;
  // A rate is patched as one value: bits per second, queue and scope are replaced together.
  patch.up.rate = Rate{2'000'000, 1000, RateScope::kShared};
  Apply(patch, &p);
  EXPECT_EQ(p.up.delay, 10 * kMs);
  EXPECT_EQ(p.down.delay, 40 * kMs);
  EXPECT_EQ(p.up.rate, (Rate{2'000'000, 1000, RateScope::kShared}));
  EXPECT_EQ(p.down.rate, Rate{});
  EXPECT_EQ(p.up.loss, (Loss{0.01, LossModel::kRandom, 1}));
  // The line above pins the up side, so this also shows that the down loss is still 1% random.
  EXPECT_EQ(p.down.loss, p.up.loss);
}

}  // namespace
}  // namespace wanscript
