// Usage errors found before anything is launched: one line each, and no
// output file left behind by a refused run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "traffic/options.h"
#include "traffic/upstream.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

// Runs Prepare on good and bad Options and checks the TrafficPlan it fills or the error it
// returns, then checks how AddOptions binds the command line to Options. This path goes into each
// Prepare call as the script to use when options.script names no other. Tests that need a
// different script or schedule write it to the temporary folder, with the process id in the name
// so that test processes running side by side do not collide.
const std::string kScript = std::string(NETWARP_TEST_SOURCE_DIR) + "/data/gx_wan_emulation.usr";

TEST(Prepare, TheShippedScriptGivesEachPhaseItsConfiguredFigures) {
  Options options;
  options.traffic = "tcp-rr";
  options.schedule = "0s:lan,3s:dsl,7s:3g";
  TrafficPlan plan;
  std::string error;
  ASSERT_TRUE(Prepare(options, kScript, &plan, &error)) << error;
  // Later checks index both vectors, so wrong sizes must stop the test here. Entry i of configured
  // describes phase i: 1 is dsl from 3 s, 2 is 3g from 7 s.
  ASSERT_EQ(plan.phases.size(), 3u);
  ASSERT_EQ(plan.configured.size(), 3u);
  EXPECT_TRUE(plan.configured[1].known);
  EXPECT_DOUBLE_EQ(plan.configured[1].DelayMs(), 15);
  EXPECT_EQ(plan.configured[1].rateDownKbit, 16000u);
  EXPECT_EQ(plan.configured[1].rateUpKbit, 1000u);
  EXPECT_DOUBLE_EQ(plan.configured[2].LossPct(), 1);
  EXPECT_EQ(plan.scriptPath, kScript);
}

TEST(Prepare, RefusesBadInputWithOneLine) {
  const std::string folder = ::testing::TempDir() + "/prepare-" + std::to_string(::getpid());
  ::mkdir(folder.c_str(), 0755);
  // Reading a FIFO nobody writes would block for ever.
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0644), 0);
  // A schedule file whose profile holds an escape sequence and a bell.
  std::FILE* raw = std::fopen((folder + "/raw.txt").c_str(), "w");
  ASSERT_NE(raw, nullptr);
  // The escapes become real bytes in the file. The error must show them as the visible text \x1b
  // and \x07, so that a schedule file cannot drive the terminal.
  std::fputs("0s:lan\n2s:d\x1b[2Jsl\x07\n", raw);
  std::fclose(raw);
  // Lives until the end of the test, because its port is the reachable target checked after the
  // refusals.
  Upstream listening;
  ASSERT_TRUE(listening.Start({}));
  // A port nothing listens on: a just-stopped upstream's.
  std::uint16_t closed = 0;
  {
    // Destroyed at the end of this block, before the cases run. The port number is copied out
    // first, so the connection attempt meets a port that was valid a moment ago and now refuses.
    Upstream gone;
    ASSERT_TRUE(gone.Start({}));
    closed = gone.Ports().tcpEcho;
  }
  // The error is a part of the message, not the whole of it; what only labels a failure.
  struct Case {
    const char* what;
    Options options;
    const char* error;
  };
  // Starts from tcp-rr so that a case states just what it changes. The traffic matters: a schedule
  // without it is refused with "needs --traffic", which would hide the error a schedule case is
  // after.
  auto with = [](auto change) {
    Options o;
    o.traffic = "tcp-rr";
    change(o);
    return o;
  };
  // In the round trip case, dsl runs from 2 s to 2010 ms, so 10 ms, while its delay of 15 ms each
  // way makes a round trip of 30 ms.
  const Case cases[] = {
      {"unknown profile", with([](Options& o) { o.schedule = "0s:lan,2s:moon"; }), "unknown profile 'moon'"},
      {"two switches at one time", with([](Options& o) { o.schedule = "0s:lan,5s:dsl,5s:3g"; }), "are both at 5s"},
      {"switch after the end", with([](Options& o) { o.schedule = "0s:lan,20s:dsl"; }), "not before the end"},
      {"unreachable target", with([&](Options& o) { o.target = "127.0.0.1:" + std::to_string(closed); }),
       "cannot connect"},
      {"target not an address", with([](Options& o) { o.target = "example.invalid:80"; }), "not a numeric"},
      {"target without port", with([](Options& o) { o.target = "127.0.0.1"; }), "not HOST:PORT"},
      {"unwritable json", with([](Options& o) { o.json = "/nonexistent-dir/x.json"; }), "cannot write /nonexistent-dir"},
      {"unwritable report", with([&](Options& o) { o.report = folder + "/no/such/dir/r.html"; }), "cannot write"},
      {"bad size", with([](Options& o) { o.size = "12KB"; }), "--size"},
      {"bad duration", with([](Options& o) { o.duration = "ten"; }), "--duration"},
      // Times and sizes as the script writes them: a bare number names the form.
      {"bare duration", with([](Options& o) { o.duration = "20"; }), "--duration: expected a duration such as 20ms"},
      {"bare size", with([](Options& o) { o.size = "64"; }), "--size: expected a size such as 64kB"},
      {"missing script", with([](Options& o) { o.script = "/nonexistent.usr"; }), "the script: cannot read"},
      {"script is a fifo", with([&](Options& o) { o.script = folder + "/fifo"; }), "not a regular file"},
      {"schedule file is a fifo", with([&](Options& o) { o.schedule = "@" + folder + "/fifo"; }), "not a regular file"},
      {"schedule without traffic", with([](Options& o) { o.traffic = "none"; o.schedule = "0s:lan"; }),
       "needs --traffic"},
      {"udp datagram too big", with([](Options& o) { o.traffic = "udp"; o.size = "70kB"; }), "at most 65000"},
      {"empty schedule", with([](Options& o) { o.scheduleGiven = true; }), "--schedule: empty"},
      {"control bytes of a schedule file", with([&](Options& o) { o.schedule = "@" + folder + "/raw.txt"; }),
       "unknown profile 'd\\x1b[2Jsl\\x07'"},
      {"a phase shorter than its round trip", with([](Options& o) { o.schedule = "0s:lan,2s:dsl,2010ms:3g"; }),
       "phase dsl lasts 10 ms, less than one round trip of its profile (30 ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Plan and error are new for each case, so a message left by the previous one cannot satisfy
    // the check.
    TrafficPlan plan;
    std::string error;
    EXPECT_FALSE(Prepare(c.options, kScript, &plan, &error));
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(error.find('\n'), std::string::npos);
    // Accepts printable ASCII only. A byte above 0x7f fails whether char is signed (it is
    // negative, below 0x20) or unsigned (it is not below 0x7f).
    for (const char byte : error) EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << static_cast<int>(byte);
  }
  // A target that listens is fine.
  TrafficPlan plan;
  std::string error;
  Options reachable = with([&](Options& o) { o.target = "127.0.0.1:" + std::to_string(listening.Ports().tcpEcho); });
  EXPECT_TRUE(Prepare(reachable, kScript, &plan, &error)) << error;
  EXPECT_TRUE(plan.hasTarget);
  ::unlink((folder + "/fifo").c_str());
  ::unlink((folder + "/raw.txt").c_str());
  ::rmdir(folder.c_str());
}

TEST(Prepare, TheScriptsOwnAtLinesAreClearedUnderASchedule) {
  const std::string path = ::testing::TempDir() + "/at-" + std::to_string(::getpid()) + ".usr";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The script switches to dsl at 2 s and the schedule below at 3 s. The different times show
  // which of the two a message or a warning speaks of.
  std::fputs("profile lan\n  delay 1ms\nend\nprofile dsl\n  delay 15ms\nend\nstart lan\nat 2s use dsl\n", file);
  std::fclose(file);
  Options options;
  options.traffic = "tcp-rr";
  options.script = path;
  options.schedule = "0s:lan,3s:dsl";
  TrafficPlan plan;
  std::string error;
  ASSERT_TRUE(Prepare(options, kScript, &plan, &error)) << error;
  EXPECT_TRUE(plan.clearScriptSchedule);
  ASSERT_EQ(plan.warnings.size(), 1u);
  // The time is printed in milliseconds, so the script's 2s reads 2000ms here.
  EXPECT_THAT(plan.warnings[0], HasSubstr("1 `at` line (the first: at 2000ms use dsl) are cleared"));
  // The clear keeps the script's switch at 2 s from cutting into the lan phase, which the schedule
  // runs until 3 s. The use line is there because the schedule itself names a profile at 0 s.
  EXPECT_EQ(StartMessage(plan.phases[0], plan.clearScriptSchedule), "stats reset\nschedule clear\nuse lan");
  // Without a schedule they switch on the emulators' clocks: nothing is judged against a profile.
  options.schedule.clear();
  // Goes into the plan filled above. The flag has to drop back to false and the warning count has
  // to stay 1, so Prepare may not keep anything from the earlier call.
  ASSERT_TRUE(Prepare(options, kScript, &plan, &error)) << error;
  EXPECT_FALSE(plan.clearScriptSchedule);
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_THAT(plan.warnings[0], HasSubstr("switch on each emulator's own clock"));
  // The script may change profile in the middle of this phase, so no single set of figures
  // describes it.
  EXPECT_FALSE(plan.configured[0].known);
  ::unlink(path.c_str());
}

TEST(Prepare, AScriptThatDoesNotParseNamesItsLineAndColumn) {
  const std::string path = ::testing::TempDir() + "/bad-" + std::to_string(::getpid()) + ".usr";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The unknown unit stands on the second line of the file, hence the ":2:" after the path below.
  std::fputs("profile lan\n  delay 10 parsecs\nend\n", file);
  std::fclose(file);
  Options options;
  options.traffic = "udp";
  options.script = path;
  TrafficPlan plan;
  std::string error;
  EXPECT_FALSE(Prepare(options, kScript, &plan, &error));
  EXPECT_THAT(error, HasSubstr(path + ":2:"));
  ::unlink(path.c_str());
}

TEST(AddOptions, LeavesTheHostsOwnJsonOptionAlone) {
  CLI::App app;
  std::string hostJson;
  // Registered before AddOptions on the same app. CLI11 throws when an option name is added twice,
  // so AddOptions has to leave out its own --json when the host already has one.
  app.add_option("--json", hostJson);
  Options options;
  AddOptions(app, options);
  // The first element stands for the program name and is skipped by the parser. Values come both
  // as --name=value and as a separate argument.
  const char* argv[] = {"netwarp-host", "--json=-", "--traffic", "udp", "--rate=50", "--schedule", "0s:lan"};
  app.parse(static_cast<int>(std::size(argv)), argv);
  EXPECT_EQ(hostJson, "-");
  EXPECT_EQ(options.json, "");
  EXPECT_EQ(options.traffic, "udp");
  EXPECT_EQ(options.rate, 50);
  EXPECT_TRUE(options.scheduleGiven);
  CLI::App empty;
  Options given;
  AddOptions(empty, given);
  // An empty value leaves schedule as it would be without the option. Only scheduleGiven tells the
  // two apart, and Prepare relies on it to answer "--schedule: empty".
  const char* argv4[] = {"x", "--schedule", ""};
  empty.parse(3, argv4);
  EXPECT_TRUE(given.scheduleGiven);
  EXPECT_EQ(given.schedule, "");
  CLI::App alone;
  Options own;
  AddOptions(alone, own);
  const char* argv2[] = {"x", "--json", "out.json"};
  alone.parse(3, argv2);
  EXPECT_EQ(own.json, "out.json");
  CLI::App strict;
  AddOptions(strict, own);
  const char* argv3[] = {"x", "--traffic", "carrier-pigeon"};
  // The bad traffic name is refused while parsing, before Prepare could see it.
  EXPECT_THROW(strict.parse(3, argv3), CLI::ValidationError);
}

}  // namespace
}  // namespace nwtraffic
