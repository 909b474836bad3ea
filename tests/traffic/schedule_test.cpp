// The --schedule text, its checks against the script, and the phases and
// controller messages it makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel/stats_reply.h"
#include "traffic/test_controller.h"
#include "traffic/options.h"
#include "wanscript/parser.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

// Follows a schedule from its text to its effects: ParseSchedule or LoadSchedule makes a
// SwitchPlan, CheckSchedule holds it against the script's profiles and the run's length,
// PlanPhases cuts the run into phases, and StartMessage and SwitchMessage give the text sent to
// the emulator. The later tests take the way back: ReadEmulatorStats, SendControl and PollEmulator
// sort the emulator's replies into phase statistics or the time series. Those replies are canned
// ones, written by StatsReply, so no emulator runs.
struct ScheduleCase {
  const char* text;
  std::vector<Switch> switches;  // empty: an error
  const char* error;
};

// Switches are listed in time order, while entry numbers in the errors count from 1 in the order
// written. In "5s:dsl,1s:lan,5000ms:3g" entries 1 and 3 clash, because times are compared after
// conversion to microseconds, and the message quotes both as they were typed.
const ScheduleCase kScheduleCases[] = {
    {"0s:lan,5s:dsl,10s:3g", {{0, "lan"}, {5'000'000, "dsl"}, {10'000'000, "3g"}}, ""},
    {"250ms:lan,1.5s:dsl", {{250'000, "lan"}, {1'500'000, "dsl"}}, ""},
    {"60s:lan", {{60'000'000, "lan"}}, ""},
    {"  0s:lan \n 2s:dsl # then cable\n3s:cable\n", {{0, "lan"}, {2'000'000, "dsl"}, {3'000'000, "cable"}}, ""},
    {"# a file of comments only\n", {}, "no entries"},
    {"", {}, "no entries"},
    // Written in any order, sorted by time as the script sorts its `at` lines.
    {"5s:dsl,2s:lan", {{2'000'000, "lan"}, {5'000'000, "dsl"}}, ""},
    {"10s:3g 0s:lan\n5s:dsl", {{0, "lan"}, {5'000'000, "dsl"}, {10'000'000, "3g"}}, ""},
    // Each entry begins a phase: two at one time, however far apart written.
    {"0s:lan,0s:dsl", {}, "entries 1 '0s:lan' and 2 '0s:dsl' are both at 0s"},
    {"5s:dsl,1s:lan,5000ms:3g", {}, "entries 1 '5s:dsl' and 3 '5000ms:3g' are both at 5s"},
    {"lan", {}, "is not TIME:PROFILE"},
    {"0s:", {}, "is not TIME:PROFILE"},
    {":lan", {}, "is not TIME:PROFILE"},
    // Times as the script writes them: a unit is needed, minutes are not one.
    {"0:lan", {}, "entry 1: expected a duration such as 20ms, got '0'"},
    {"1m:lan", {}, "expected a duration such as 20ms"},
    {"5x:lan", {}, "expected a duration such as 20ms"},
    {"1.2.3s:lan", {}, "expected a duration such as 20ms"},
    {"-1s:lan", {}, "must not be negative"},
};

TEST(SwitchPlan, ParsesTheTextOrSaysWhatIsWrong) {
  for (const ScheduleCase& c : kScheduleCases) {
    SCOPED_TRACE(c.text);
    SwitchPlan schedule;
    std::string error;
    const bool parsed = ParseSchedule(c.text, &schedule, &error);
    // An empty list can mark an error because a text without entries is itself refused.
    if (c.switches.empty()) {
      EXPECT_FALSE(parsed);
      EXPECT_THAT(error, HasSubstr(c.error));
      EXPECT_EQ(error.find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(parsed) << error;
      EXPECT_EQ(schedule.switches, c.switches);
    }
  }
}

TEST(SwitchPlan, FollowsTheScriptsOrderForTheSameEntries) {
  // The same switches, as `at` lines and as --schedule, in the same
  // disorder: both come out in one order.
  const char* const orders[] = {"7s:3g,0s:lan,3s:dsl", "3s:dsl,7s:3g,0s:lan", "0s:lan,3s:dsl,7s:3g"};
  for (const char* text : orders) {
    SCOPED_TRACE(text);
    // Declares the three profiles without settings, so that the at lines added below name profiles
    // that exist.
    std::string lines = "profile lan\nend\nprofile dsl\nend\nprofile 3g\nend\n";
    for (std::string_view rest = text; !rest.empty();) {
      // The last item has no comma after it; find then returns npos, and the minimum turns that
      // into the rest of the text.
      const std::size_t comma = std::min(rest.find(','), rest.size());
      const std::string_view item = rest.substr(0, comma);
      const std::size_t colon = item.find(':');
      // Turns an item such as 7s:3g into the line "at 7s use 3g".
      lines += "at " + std::string(item.substr(0, colon)) + " use " + std::string(item.substr(colon + 1)) + "\n";
      // Skips the comma too. After the last item there is none, and removing more than the view
      // holds is undefined, hence the minimum; the view is then empty and the loop ends.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    wanscript::Script script;
    wanscript::ParseError parseError;
    ASSERT_TRUE(wanscript::ParseScript(lines, "order.usr", &script, &parseError)) << parseError.Format();
    SwitchPlan schedule;
    std::string error;
    ASSERT_TRUE(ParseSchedule(text, &schedule, &error)) << error;
    // Stops the test on unequal lengths, since the loop below indexes both lists.
    ASSERT_EQ(schedule.switches.size(), script.schedule.size());
    for (std::size_t i = 0; i < script.schedule.size(); ++i) {
      EXPECT_EQ(schedule.switches[i].atUs, script.schedule[i].at) << i;
      EXPECT_EQ(schedule.switches[i].profile, script.schedule[i].profile) << i;
    }
    EXPECT_EQ(schedule.switches.front().profile, "lan");
    EXPECT_EQ(schedule.switches.back().profile, "3g");
  }
}

TEST(SwitchPlan, ChecksProfilesAgainstTheScriptAndTimesAgainstTheRun) {
  std::vector<wanscript::Profile> profiles(2);
  profiles[0].name = "lan";
  profiles[1].name = "dsl";
  struct {
    const char* text;
    std::int64_t durationUs;
    const char* error;  // empty: accepted
  } cases[] = {
      {"0s:lan,5s:dsl", 10'000'000, ""},
      {"0s:lan,5s:3g", 10'000'000, "unknown profile '3g' (the script has lan, dsl)"},
      {"0s:lan,10s:dsl", 10'000'000, "not before the end of the run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SwitchPlan schedule;
    std::string error;
    // Parsing has to succeed even for the cases that are refused. An unknown profile or a time
    // past the end shows only against the script and the run's length, which ParseSchedule is not
    // given.
    ASSERT_TRUE(ParseSchedule(c.text, &schedule, &error)) << error;
    // A switch at exactly the run's end, 10 s of 10 s, is refused: its phase would have no length.
    EXPECT_EQ(CheckSchedule(schedule, profiles, c.durationUs, &error), *c.error == '\0');
    if (*c.error != '\0') {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
  }
}

TEST(SwitchPlan, LoadsFromAFileNamedWithAnAt) {
  const std::string path = ::testing::TempDir() + "/schedule.txt";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("# profile switches\n0s:lan\n3s:dsl\n", file);
  std::fclose(file);
  SwitchPlan schedule;
  std::string error;
  ASSERT_TRUE(LoadSchedule("@" + path, &schedule, &error)) << error;
  EXPECT_EQ(schedule.switches, (std::vector<Switch>{{0, "lan"}, {3'000'000, "dsl"}}));
  // The path after the @ does not exist, so the failure comes from reading the file, not from its
  // text.
  EXPECT_FALSE(LoadSchedule("@" + path + ".missing", &schedule, &error));
  EXPECT_THAT(error, HasSubstr("cannot read"));
}

TEST(Phases, ASwitchAfterTimeZeroKeepsTheStartProfileBeforeIt) {
  SwitchPlan schedule;
  std::string error;
  ASSERT_TRUE(ParseSchedule("2s:dsl,6s:3g", &schedule, &error));
  // Two entries make three phases, since the first switch comes at 2 s and the time before it
  // needs a phase of its own, on the start profile and not marked as switched.
  const std::vector<PhasePlan> phases = PlanPhases(schedule, "lan", 10'000'000);
  ASSERT_EQ(phases.size(), 3u);
  EXPECT_EQ(phases[0].profile, "lan");
  EXPECT_FALSE(phases[0].switched);
  EXPECT_EQ(phases[0].endUs, 2'000'000);
  EXPECT_EQ(phases[1].profile, "dsl");
  EXPECT_TRUE(phases[1].switched);
  EXPECT_EQ(phases[2].startUs, 6'000'000);
  EXPECT_EQ(phases[2].endUs, 10'000'000);
  for (auto [at, phase] : {std::pair{0, 0}, {1'999'999, 0}, {2'000'000, 1}, {5'999'999, 1}, {6'000'000, 2},
                           {99'000'000, 2}}) {
    // A phase includes its start and excludes its end: 1,999,999 us is still phase 0 and 2,000,000
    // us is phase 1. A time past the end of the run, such as 99 s, counts to the last phase.
    EXPECT_EQ(PhaseAt(phases, at), static_cast<std::size_t>(phase)) << at;
  }
  // With no switches the whole run is one phase.
  EXPECT_EQ(PlanPhases(SwitchPlan{}, "lan", 5'000'000).size(), 1u);
}

TEST(Phases, MessagesReadStatisticsResetThemAndSwitchAtOneInstant) {
  // The order matters. The figures of the ending phase are read first, as the reset would wipe
  // them, and the new profile comes last, so that its phase starts counting from zero.
  EXPECT_EQ(SwitchMessage("dsl"), "stats\nstats reset\nuse dsl");
  // No figures are read at the start, as no phase has ended yet. The last field, switched, decides
  // whether a use line follows.
  EXPECT_EQ(StartMessage({"lan", 0, 1, true}), "stats reset\nuse lan");
  EXPECT_EQ(StartMessage({"lan", 0, 1, false}), "stats reset");
}

TEST(Units, DurationsAndSizes) {
  for (auto [text, us] : {std::pair{"10s", 10'000'000LL}, {"1500ms", 1'500'000LL}, {"250us", 250LL},
                          {"0.5s", 500'000LL}, {"120s", 120'000'000LL}}) {
    // Starts at -1, which no case expects, so a result that was never written cannot pass.
    std::int64_t value = -1;
    EXPECT_TRUE(ParseDuration(text, &value)) << text;
    EXPECT_EQ(value, us) << text;
  }
  // As in the script: a bare number or a unit it does not know is refused,
  // with the form to use.
  for (const char* bad : {"", "s", "10", "2m", "10h", "1e3s", "10 s"}) {
    std::int64_t value = 0;
    std::string problem;
    EXPECT_FALSE(ParseDuration(bad, &value, &problem)) << bad;
    EXPECT_NE(problem.find("such as 20ms"), std::string::npos) << bad << ": " << problem;
  }
  for (auto [text, bytes] : {std::pair{"64B", 64ULL}, {"16kB", 16000ULL}, {"64KiB", 65536ULL}, {"1MB", 1'000'000ULL},
                             {"1.5kB", 1500ULL}}) {
    // kB and MB count in thousands and KiB in 1024s, so 64KiB is 65,536 while 16kB is 16,000.
    std::uint64_t value = 0;
    EXPECT_TRUE(ParseSize(text, &value)) << text;
    EXPECT_EQ(value, bytes) << text;
  }
  for (const char* bad : {"0B", "", "64", "16KB", "16kb", "65MB", "-1B"}) {
    std::uint64_t value = 0;
    // Units are case-sensitive, so 16KB and 16kb both fail although 16kB is fine. Zero is refused,
    // and so is 65MB, although its unit is known.
    EXPECT_FALSE(ParseSize(bad, &value)) << bad;
  }
}

// A statistics reply as the emulator writes it: one route's two directions
// and the scheduling error.
std::string StatsReply(const nwchan::DirectionFigures& up, const nwchan::DirectionFigures& down,
                       nwchan::WaitFigures late) {
  // A route is added only if some bytes or queued bytes are not zero, so StatsReply({}, {}, late)
  // gives a reply that carries just the scheduling error.
  nwchan::StatsReply reply;
  if (up.bytes != 0 || down.bytes != 0 || up.queueBytes != 0 || down.queueBytes != 0) {
    reply.routes.push_back({"traffic", "tcp", "127.0.0.1:1", up, down, nwchan::FaultFigures{}});
  }
  // Assigns only the WaitFigures part of reply.late.
  static_cast<nwchan::WaitFigures&>(reply.late) = late;
  return nwchan::WriteStatsReply(reply);
}

nwchan::DirectionFigures Side(std::uint64_t bytes, std::uint64_t dropped, std::int64_t queueBytes, double rateKbit) {
  nwchan::DirectionFigures side;
  side.bytes = bytes;
  side.dropped = dropped;
  side.queueBytes = queueBytes;
  side.rateKbit = rateKbit;
  return side;
}

TEST(EmulatorStats, ReadsTheSchedulingErrorAndDropsOfAStatisticsReply) {
  EmulatorPhase phase;
  // The last argument holds the count, median, 99th percentile and maximum of the lateness, in
  // that order.
  ASSERT_TRUE(ReadEmulatorStats(StatsReply(Side(100, 3, 0, 0), Side(200, 4, 0, 0), {10, 20, 80, 300}), &phase));
  ASSERT_TRUE(ReadEmulatorStats(StatsReply({}, {}, {30, 40, 50, 60}), &phase));
  EXPECT_EQ(phase.replies, 2);
  EXPECT_EQ(phase.lateCount, 40u);
  // (200 + 1200) / 40 gives 35. Percentiles cannot be added up, so the median is averaged by
  // weight, and the 99th percentile and the maximum below keep the larger of the two replies.
  EXPECT_EQ(phase.LateP50(), (20u * 10 + 40u * 30) / 40);  // weighted by deliveries
  EXPECT_EQ(phase.lateP99, 80u);
  EXPECT_EQ(phase.lateMax, 300u);
  EXPECT_EQ(phase.dropped, 7u);
  EXPECT_EQ(phase.bytesUp, 100u);
  EXPECT_EQ(phase.bytesDown, 200u);
  // The emulator also answers with plain text such as ok or an error, and {} and [1] are valid
  // JSON without being statistics. They must return false and leave the phase as it was.
  for (const char* notStats : {"ok", "", "{}", "[1]", "line 1, column 5: expected a profile name"}) {
    EXPECT_FALSE(ReadEmulatorStats(notStats, &phase)) << notStats;
  }
  EXPECT_EQ(phase.replies, 2);
}

TEST(SendControl, CountsRejectionsWithTheEmulatorsReason) {
  // Kept apart because one call can serve two phases: the message counts go into the first, the
  // figures read from the reply into the second.
  PhaseStats counted, ended;
  // Makes a deliver function that ignores the message and returns the given answer.
  auto answer = [](Delivery d) { return [d](const std::string&) { return d; }; };
  SendControl(answer({true, 0, StatsReply({}, {}, {1, 5, 5, 5})}), "stats", &counted, &ended);
  SendControl(answer({true, 2, "line 3, column 5: unknown profile 'x'"}), "use x", &counted, &ended);
  SendControl(answer({true, 1, "line 1, column 1: expected a command"}), "bogus", &counted, &ended);
  SendControl(answer({false, 0, ""}), "stats", &counted, &ended);
  SendControl(answer({true, -5, ""}), "stats", &counted, &ended);
  // The five calls all count as sent. One brings statistics, and the other four split into three
  // rejected and one unhandled.
  EXPECT_EQ(counted.messagesSent, 5u);
  EXPECT_EQ(counted.messagesRejected, 3u);
  EXPECT_EQ(counted.messagesUnhandled, 1u);
  EXPECT_EQ(counted.rejectReason, "line 3, column 5: unknown profile 'x'");  // the first one is kept
  EXPECT_EQ(ended.emulator.replies, 1);
  EXPECT_EQ(ended.emulator.lateMax, 5u);
}

TEST(PollEmulator, PutsTheEmulatorsFiguresIntoTheSeriesNotThePhase) {
  PhaseStats phase;
  TimeSeries series(1000);
  const DeliverFn deliver = [](const std::string& message) {
    EXPECT_EQ(message, "stats");  // never a reset: the phase's figures run on to its end
    // No bytes have passed, but the queued 100 and 900 are enough for StatsReply to include the
    // route.
    return Delivery{true, 0, StatsReply(Side(0, 1, 100, 10.5), Side(0, 0, 900, 1000.0), {4, 1, 70, 90})};
  };
  PollEmulator(deliver, 1500, &phase, &series);
  PollEmulator(deliver, 1700, &phase, &series);
  EXPECT_EQ(phase.messagesSent, 2u);
  // Polls do not reset the emulator, so the next reply repeats what this one held. Adding them to
  // the phase would count the same deliveries more than once.
  EXPECT_EQ(phase.emulator.replies, 0);
  // With bins of 1000 us, the polls at 1500 and 1700 both fall into bin 1.
  const Bin& bin = series.At(1);
  EXPECT_EQ(bin.polls, 2u);
  // The two directions add up to 1000 queued bytes per poll, over two polls. Sums are stored
  // beside the number of polls, so a mean can be taken later.
  EXPECT_EQ(bin.queueBytesSum, 2000u);
  EXPECT_DOUBLE_EQ(bin.rateKbitSum, 2 * 1010.5);
  EXPECT_EQ(bin.lateP99MaxUs, 70u);
  PollEmulator([](const std::string&) { return Delivery{true, 1, "line 1, column 1: no"}; }, 1800, &phase, &series);
  EXPECT_EQ(phase.messagesRejected, 1u);
  // A refused poll counts as a rejection in the phase but not as a poll in the bin, where it would
  // pull the mean down.
  EXPECT_EQ(series.At(1).polls, 2u);
}

}  // namespace
}  // namespace nwtraffic
