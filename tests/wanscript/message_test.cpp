// Controller messages: the commands they hold, in order, and the ones that
// must be refused whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "wanscript/parser.h"
#include "wanscript/writer.h"

namespace wanscript {
namespace {

using test::Both;
using test::ErrorCase;
using test::kMs;
using test::Known;
using test::kS;
using test::Named;

// The builders from here to Patch make the expected commands. Fields they don't touch keep their
// defaults, so a comparison also fails when the parser fills in something that the text did not
// say.
Command Use(std::string profile, Micros ramp = 0) {
  Command c;
  c.kind = Command::Kind::kUse;
  c.profile = std::move(profile);
  c.ramp = ramp;
  return c;
}

Command Set(ProfilePatch patch) {
  Command c;
  c.kind = Command::Kind::kSet;
  c.patch = std::move(patch);
  return c;
}

// For commands that carry nothing but their kind, such as stats and schedule clear.
Command Kind(Command::Kind kind) {
  Command c;
  c.kind = kind;
  return c;
}

Command Define(Profile p) {
  Command c;
  c.kind = Command::Kind::kDefine;
  c.definition = std::move(p);
  return c;
}

Command ScheduleAdd(Micros at, std::string profile, Micros ramp = 0) {
  Command c;
  c.kind = Command::Kind::kScheduleAdd;
  c.entry = {at, std::move(profile), ramp};
  return c;
}

// Gives the same patch to the chosen directions; one that is not chosen keeps a default patch,
// which is how "set down" differs from a plain "set".
ProfilePatch Patch(bool up, bool down, ImpairmentPatch p) {
  ProfilePatch out;
  if (up) out.up = p;
  if (down) out.down = p;
  return out;
}

struct MessageCase {
  std::string text;
  std::vector<Command> commands;
};

// Built once and shared by the tests. The name 3g is there because a profile name may start with a
// digit.
const std::vector<Profile>& KnownProfiles() {
  static const std::vector<Profile> known = Known({"lan", "dsl", "3g"});
  return known;
}

TEST(WanMessage, ParsesEveryCommand) {
  ImpairmentPatch delay40;
  delay40.delay = 40 * kMs;
  ImpairmentPatch rate2;
  // The text "rate 2mbit" gives the rate alone, so the 64 KiB queue and the scope per flow are
  // what the parser fills in by default.
  rate2.rate = Rate{2'000'000, 64 * 1024, RateScope::kFlow};
  ImpairmentPatch burstLoss;
  burstLoss.loss = Loss{0.01, LossModel::kBurst, 2};
  ImpairmentPatch jitter;
  jitter.jitter = Jitter{3 * kMs, Distribution::kNormal, 0.5, false};
  ImpairmentPatch duplicate;
  duplicate.duplicate = 0.02;
  ImpairmentPatch reorder;
  reorder.reorder = Reorder{0.1, kMs};
  ImpairmentPatch rateOff;
  // Switching the rate off is a patch that holds a default Rate, so it is still a change to be
  // applied.
  rateOff.rate = Rate{};

  // Messages that are empty or hold only blank lines and comments are accepted and yield no
  // commands. The profile cases show that a definition counts for the lines after it, and that a
  // name already known may be defined again.
  const std::vector<MessageCase> cases{
      {"", {}},
      {"# controller message 3 of load thread 1", {}},
      {"\n\n  \t\n# only comments\r\n", {}},
      {"use dsl", {Use("dsl")}},
      {"use 3g ramp 2s", {Use("3g", 2 * kS)}},
      {"set delay 40ms", {Set(Patch(true, true, delay40))}},
      {"set down rate 2mbit", {Set(Patch(false, true, rate2))}},
      {"set up loss 1% burst 2", {Set(Patch(true, false, burstLoss))}},
      {"set jitter 3ms normal correlation 50%", {Set(Patch(true, true, jitter))}},
      {"set up duplicate 2%", {Set(Patch(true, false, duplicate))}},
      {"set down reorder 10% gap 1ms", {Set(Patch(false, true, reorder))}},
      {"set rate off", {Set(Patch(true, true, rateOff))}},
      {"schedule clear", {Kind(Command::Kind::kScheduleClear)}},
      {"schedule at 10s use dsl ramp 1s", {ScheduleAdd(10 * kS, "dsl", kS)}},
      {"stats", {Kind(Command::Kind::kStats)}},
      {"stats reset", {Kind(Command::Kind::kStatsReset)}},
      {"stats\nstats reset\nuse dsl", {Kind(Command::Kind::kStats), Kind(Command::Kind::kStatsReset), Use("dsl")}},
      {"profile slow\n  delay 5ms\nend\nuse slow\nschedule at 1s use slow",
       {Define(Both("slow", [](Impairment& i) { i.delay = 5 * kMs; })), Use("slow"), ScheduleAdd(kS, "slow")}},
      {"profile lan\n  up delay 1ms\nend", {Define([] {
         // Named and not Both, because "up delay" must leave the down direction at its defaults.
         Profile p = Named("lan");
         p.up.delay = kMs;
         return p;
       }())}},
      {"set delay 40ms\r\nset down rate 2mbit\r\n", {Set(Patch(true, true, delay40)), Set(Patch(false, true, rate2))}},
  };
  for (const MessageCase& c : cases) {
    // Prints the text with its control characters escaped, so line feeds, tabs and carriage
    // returns can be read in the trace.
    SCOPED_TRACE(testing::PrintToString(c.text));
    Message message;
    ParseError error;
    ASSERT_TRUE(ParseMessage(c.text, KnownProfiles(), &message, &error)) << error.Format();
    EXPECT_EQ(message.commands, c.commands) << FormatMessage(message);
  }
}

TEST(WanMessage, RefusesWholeWithLineAndColumn) {
  // Columns count from 1 and point at the offending word, or just past the line when a word is
  // missing: "use" reports 4. A profile used before its definition is unknown, and an unclosed
  // profile is reported where 'end' was needed, with the line it started on. The zero byte is
  // appended to a std::string because a plain literal would end at it.
  const std::vector<ErrorCase> cases{
      {"use dls", 1, 5, "unknown profile 'dls' (did you mean 'dsl'?)"},
      {"use x\nprofile x\nend", 1, 5, "unknown profile 'x'"},
      {"profile x\nend\nuse y", 3, 5, "unknown profile 'y'"},
      {"schedule at 5s use nope", 1, 20, "unknown profile 'nope'"},
      {"use dsl\nuse", 2, 4, "expected a profile name"},
      {"use dsl ramp", 1, 13, "expected a duration such as 20ms"},
      {"use dsl now", 1, 9, "expected 'ramp DURATION'"},
      {"set", 1, 4, "expected a clause such as 'delay 40ms' after 'set'"},
      {"set dealy 4ms", 1, 5, "unknown keyword 'dealy' (did you mean 'delay'?)"},
      {"set up", 1, 7, "expected a clause"},
      {"set delay 61s", 1, 11, "delay must be 0us to 60s"},
      {"set loss 101%", 1, 10, "loss must be 0% to 100%"},
      {"set delay 1ms\nset delay 99999999999999999999ms", 2, 11, "delay must be 0us to 60s"},
      {"stats now", 1, 7, "unexpected 'now': expected the end of the line"},
      {"stats reset all", 1, 13, "unexpected 'all'"},
      {"schedule later", 1, 10, "expected 'clear' or 'at DURATION use PROFILE', got 'later'"},
      {"schedule", 1, 9, "expected 'clear' or 'at DURATION use PROFILE'"},
      {"schedule clear now", 1, 16, "unexpected 'now'"},
      {"route web tcp upstream 127.0.0.1:80", 1, 1,
       "unknown keyword 'route': expected use, set, profile, schedule or stats"},
      {"seed 5", 1, 1, "unknown keyword 'seed'"},
      {"start dsl", 1, 1, "unknown keyword 'start'"},
      {"delay 20ms", 1, 1, "'delay' belongs inside"},
      {"sets delay 1ms", 1, 1, "unknown keyword 'sets' (did you mean 'set'?)"},
      {"profile a\n  delay 1ms\nuse a", 3, 1, "'end' missing for profile 'a' started at line 1"},
      {"profile a\n  delay 1ms\n", 3, 1, "'end' missing for profile 'a' started at line 1"},
      {"end", 1, 1, "'end' without 'profile'"},
      {std::string("use dsl") + '\0', 1, 8, "unexpected byte 0x00"},
      {"stats\r", 1, 6, "carriage return without a line feed"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Message message;
    ParseError error;
    ASSERT_FALSE(ParseMessage(c.text, KnownProfiles(), &message, &error));
    // A message does not come from a file, so the error has no name to give.
    EXPECT_TRUE(error.file.empty());
    EXPECT_EQ(error.line, c.line) << error.Format();
    EXPECT_EQ(error.column, c.column) << error.Format();
    EXPECT_THAT(error.message, testing::HasSubstr(c.message));
  }
}

// The split is between text that cannot be read and text that reads well but asks for something
// impossible. Hence "61s" is invalid as a delay, while "2h" is malformed because h is not a unit
// the parser knows. A number too long for an integer counts as out of range, not as malformed.
TEST(WanMessage, TellsMalformedFromInvalid) {
  struct KindCase {
    std::string text;
    ErrorKind kind;
  };
  const std::vector<KindCase> cases{
      {"use dls", ErrorKind::kInvalid},
      {"schedule at 1s use nope", ErrorKind::kInvalid},
      {"set delay 61s", ErrorKind::kInvalid},
      {"set delay 99999999999999999999ms", ErrorKind::kInvalid},
      {"set delay -1ms", ErrorKind::kInvalid},
      {"set delay 1.5us", ErrorKind::kInvalid},
      {"set loss 101%", ErrorKind::kInvalid},
      {"set loss 90% burst 2", ErrorKind::kInvalid},
      {"set loss 1% burst 0", ErrorKind::kInvalid},
      {"set rate 0bit", ErrorKind::kInvalid},
      {"set rate 1mbit queue 2GiB", ErrorKind::kInvalid},
      {"schedule at 31000000s use dsl", ErrorKind::kInvalid},
      {"use dsl ramp 2h", ErrorKind::kSyntax},
      {"set delay 20", ErrorKind::kSyntax},
      {"set dealy 20ms", ErrorKind::kSyntax},
      {"set loss 5", ErrorKind::kSyntax},
      {"use", ErrorKind::kSyntax},
      {"profile x\n delay 1ms", ErrorKind::kSyntax},
      {"stats now", ErrorKind::kSyntax},
      {std::string("stats") + '\0', ErrorKind::kSyntax},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Message message;
    ParseError error;
    // A reused error must not keep the kind of an earlier one.
    error.kind = c.kind == ErrorKind::kSyntax ? ErrorKind::kInvalid : ErrorKind::kSyntax;
    ASSERT_FALSE(ParseMessage(c.text, KnownProfiles(), &message, &error));
    EXPECT_EQ(error.kind, c.kind) << error.Format();
  }
}

TEST(WanMessage, AFailedMessageLeavesTheOutputAsItWas) {
  Message message;
  ParseError error;
  ASSERT_TRUE(ParseMessage("use dsl", KnownProfiles(), &message, &error));
  // The copy holds one good command, so the comparison fails if the parser clears its output first
  // or stores commands as it reads them.
  const Message before = message;
  // The first two commands are good; the third spoils the message.
  EXPECT_FALSE(ParseMessage("stats reset\nuse lan\nuse nowhere", KnownProfiles(), &message, &error));
  EXPECT_EQ(message, before);
  EXPECT_EQ(error.line, 3);
}

TEST(WanMessage, FormatHasNoFileName) {
  Message message;
  ParseError error;
  ASSERT_FALSE(ParseMessage("\nuse dls", KnownProfiles(), &message, &error));
  EXPECT_EQ(error.Format(), "line 2, column 5: unknown profile 'dls' (did you mean 'dsl'?)");
}

TEST(WanMessage, NoKnownProfilesMeansEveryUseIsUnknown) {
  Message message;
  ParseError error;
  EXPECT_FALSE(ParseMessage("use lan", {}, &message, &error));
  // Compared in full, since with no profiles to choose from there must be no suggestion after the
  // name.
  EXPECT_EQ(error.message, "unknown profile 'lan'");
  // A definition earlier in the same message is enough, even when nothing was known beforehand.
  EXPECT_TRUE(ParseMessage("profile lan\nend\nuse lan", {}, &message, &error)) << error.Format();
}

// A line of "stats" takes 6 bytes, so the loop stops at 10,923 lines or 65,538 bytes, the first
// length over the limit of 65,536.
TEST(WanMessage, LongerThan64kBIsRefused) {
  std::string text;
  while (text.size() <= kMaxMessageBytes) text += "stats\n";
  Message message;
  ParseError error;
  ASSERT_FALSE(ParseMessage(text, KnownProfiles(), &message, &error));
  EXPECT_THAT(error.message, testing::HasSubstr("longer than 65536 bytes"));
  // Cuts back to a whole number of lines within the limit: 65,536 % 6 is 4, which leaves 65,532
  // bytes and 10,922 commands. A cut inside a word would fail for a different reason.
  text.resize(kMaxMessageBytes - kMaxMessageBytes % 6);
  EXPECT_TRUE(ParseMessage(text, KnownProfiles(), &message, &error)) << error.Format();
  EXPECT_EQ(message.commands.size(), kMaxMessageBytes / 6);
}

// The context describes an emulator that is nearly full, so the limits are reached in a few lines.
// The 10000 in the errors is fixed text and does not follow the small numbers set here.
TEST(WanMessage, ProfilesAndScheduleEntriesPastTheRoomLeftAreRefusedWhole) {
  MessageContext context;
  context.isKnown = [](std::string_view name) { return name == "lan"; };
  context.profileRoom = 1;
  context.scheduleRoom = 1;
  // After "schedule clear" the room is the whole limit and no longer what was left. So two entries
  // fit behind a clear although the room was 1, and the third is refused.
  context.scheduleLimit = 2;
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  // The first case takes the only free place with 'a'. Defining 'lan', which is known, and 'a' a
  // second time then costs nothing.
  const Case cases[] = {
      {"profile a\nend\nprofile lan\nend\nprofile a\nend", nullptr},  // a known name costs no room
      {"profile a\nend\nprofile b\nend", "line 3, column 9: more profiles than the 10000 an emulator holds"},
      {"schedule at 1s use lan", nullptr},
      {"schedule at 1s use lan\nschedule at 2s use lan", "line 2, column 10: more schedule entries than the 10000"},
      {"schedule at 1s use lan\nschedule clear\nschedule at 1s use lan\nschedule at 2s use lan", nullptr},
      {"schedule clear\nschedule at 1s use lan\nschedule at 2s use lan\nschedule at 3s use lan",
       "line 4, column 10: more schedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Message message;
    ParseError error;
    const bool parsed = ParseMessageWith(c.text, context, &message, &error);
    EXPECT_EQ(parsed, c.error == nullptr) << error.Format();
    if (c.error != nullptr) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // and the expected texts may leave off the end.
      EXPECT_EQ(error.Format().rfind(c.error, 0), 0u) << error.Format();
      EXPECT_EQ(error.kind, ErrorKind::kInvalid);
    }
  }
}

}  // namespace
}  // namespace wanscript
