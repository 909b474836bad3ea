// netwarp-host's command line: every time, size, rate, percentage and count
// is read as the script reads it, and a bad one is one line naming the form.
#include "host/host_options.h"
#include "host/run_report.h"
#include "host/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace nwhost {
namespace {

using ::testing::HasSubstr;

// `line` (words apart by spaces) as netwarp-host's argument vector.
class CommandLine {
 public:
  explicit CommandLine(const std::string& line) {
    m_words.push_back("netwarp-host");
    std::istringstream in(line);
    for (std::string word; in >> word;) m_words.push_back(word);
    for (const std::string& word : m_words) m_argv.push_back(word.c_str());
  }
  int argc() const { return static_cast<int>(m_argv.size()); }
  const char* const* argv() const { return m_argv.data(); }

 private:
  std::vector<std::string> m_words;
  std::vector<const char*> m_argv;
};

// Parses `line` as netwarp-host's arguments.
int Parse(const std::string& line, HostOptions* options, std::string* error) {
  const CommandLine command(line);
  std::string out;
  return ParseCommandLine(command.argc(), command.argv(), options, &out, error);
}

// --version alone is answered before the option set is built; beside other
// arguments the full parse answers. Both say the same, and a word that only
// looks like it is no version question.
TEST(HostOptions, VersionAloneAnswersAsTheFullParseDoes) {
  const std::string version = std::string("netwarp-host ") + kNetwarpHostVersion + "\n";
  struct Case {
    const char* line;
    int status;
    const char* out;
  } cases[] = {
      {"--version", kExitOk, version.c_str()},
      {"--no-progress --version", kExitOk, version.c_str()},
      {"--version --threads 2", kExitOk, version.c_str()},
      {"--versions", kExitUsage, ""},
      {"--version=1", kExitOk, version.c_str()},
  };
  for (const Case& c : cases) {
    const CommandLine command(c.line);
    HostOptions options;
    std::string out, error;
    EXPECT_EQ(ParseCommandLine(command.argc(), command.argv(), &options, &out, &error), c.status)
        << c.line << ": " << error;
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST(HostOptions, QuantitiesReadAsTheScriptWritesThem) {
  HostOptions options;
  std::string error;
  ASSERT_EQ(Parse("--threads 007 --messages 0 --crash-after 5 --kill-timeout 1500ms --connections 8 --rate 250.5 "
                  "--seed 18446744073709551615 --upstream-port 0 --upstream-loops 3 --fault crash@1,3-4",
                  &options, &error),
            -1)
      << error;
  EXPECT_EQ(options.run.threads, 7);
  EXPECT_EQ(options.run.messages, 0);
  EXPECT_EQ(options.run.host.crashAfterMessages, 5u);
  EXPECT_EQ(options.run.host.killTimeoutCapMs, 1500u);
  EXPECT_EQ(options.traffic.connections, 8);
  EXPECT_DOUBLE_EQ(options.traffic.rate, 250.5);
  EXPECT_EQ(options.traffic.seed, ~std::uint64_t{0});
  EXPECT_EQ(options.traffic.upstreamLoops, 3);
  ASSERT_EQ(options.run.faults.size(), 1u);
  EXPECT_EQ(options.run.faults[0].threads, (std::vector<int>{1, 3, 4}));

  struct Case {
    const char* line;
    std::uint32_t ms;
  } kills[] = {{"--kill-timeout 0s", 0}, {"--kill-timeout 5s", 5000}, {"--kill-timeout 600s", 600000},
               {"--kill-timeout 250us", 1}};  // a cap finer than the plug-in's milliseconds rounds up
  for (const Case& c : kills) {
    HostOptions o;
    ASSERT_EQ(Parse(c.line, &o, &error), -1) << c.line << ": " << error;
    EXPECT_EQ(o.run.host.killTimeoutCapMs, c.ms) << c.line;
  }
}

TEST(HostOptions, ABadValueIsOneLineNamingTheOptionAndItsForm) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"--threads two", "--threads: expected a whole number such as 42, got 'two'"},
      {"--threads 0", "--threads must be 1 to 4096, got '0'"},
      {"--threads 4.0", "--threads: expected a whole number such as 42, got '4.0'"},
      {"--messages -1", "--messages must be 0 to 100000000, got '-1'"},
      {"--crash-after 1e3", "--crash-after: expected a whole number such as 42, got '1e3'"},
      // A bare number was milliseconds once; a time needs its unit, as in the script.
      {"--kill-timeout 5000", "--kill-timeout: expected a duration such as 20ms, got '5000' (units: us, ms, s)"},
      {"--kill-timeout 601s", "--kill-timeout must be 0us to 600s, got '601s'"},
      {"--connections 65", "--connections must be 1 to 64, got '65'"},
      {"--connections 0x10", "--connections: expected a whole number such as 42, got '0x10'"},
      {"--rate 0.5", "--rate must be 1 to 100000, got '0.5'"},
      {"--rate 1e3", "--rate: expected a number such as 3, got '1e3'"},
      {"--seed -1", "--seed must be 0 to 18446744073709551615, got '-1'"},
      {"--seed 0x10", "--seed: expected a whole number such as 42, got '0x10'"},
      {"--upstream-port 65536", "--upstream-port must be 0 to 65535, got '65536'"},
      {"--upstream-loops 0", "--upstream-loops must be 1 to 256, got '0'"},
      {"--fault crash@1-x", "--fault: bad thread list '1-x'"},
  };
  for (const Case& c : cases) {
    HostOptions options;
    std::string error;
    EXPECT_EQ(Parse(c.line, &options, &error), kExitUsage) << c.line;
    EXPECT_THAT(error, HasSubstr(c.error)) << c.line;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.line;
  }
}

// Only the options a command line names are built when all of them are the
// host's own (with or without "=value"); any other word that starts with a
// dash needs the whole set.
TEST(HostOptions, OnlyTheHostsOwnOptionsNamedAreBuilt) {
  using Names = std::vector<std::string_view>;
  struct Case {
    const char* line;
    std::optional<Names> named;
  } cases[] = {
      {"", Names{}},
      {"--threads 4 --messages 10 --no-progress", Names{"--threads", "--messages", "--no-progress"}},
      {"--threads=4 --messages=10 --threads 5", Names{"--threads", "--messages"}},
      {"--json - --log - --trace out.json", Names{"--json", "--log", "--trace"}},
      {"--fault crash@0 --fault never-ready@1 --allow-failures", Names{"--fault", "--allow-failures"}},
      {"--version --threads 2", Names{"--version", "--threads"}},
      {"--traffic udp", std::nullopt},
      {"--threads 2 --rate=100", std::nullopt},
      {"--threads 2 --duration 1s --traffic tcp-rr", std::nullopt},
      {"--plugin --report", std::nullopt},
      {"--help", std::nullopt},
      {"-h", std::nullopt},
      {"--threads 2 --bogus", std::nullopt},
      {"--threads 2 -- --rate 5", std::nullopt},
      {"-x", std::nullopt},
      {"--messages -1", std::nullopt},
  };
  for (const Case& c : cases) {
    const CommandLine command(c.line);
    EXPECT_EQ(OwnOptionsNamed(command.argc(), command.argv()), c.named) << c.line;
  }
}

// Each of the host's options, built alone, is the option of its name (and
// the help's order is theirs, the traffic's after them).
TEST(HostOptions, EachHostOptionBuildsItsOwn) {
  const std::vector<std::string_view> names = HostOptionNames();
  ASSERT_FALSE(names.empty());
  for (const std::string_view name : names) {
    CLI::App app;
    HostOptions options;
    const std::vector<std::string_view> only{name};
    BuildHostOptions(app, options, &only);
    const auto built = app.get_options();
    // The app's own --help and the one option.
    ASSERT_EQ(built.size(), 2u) << name;
    EXPECT_NE(app.get_option_no_throw(std::string(name)), nullptr) << name;
  }
  CLI::App all;
  HostOptions options;
  BuildOptions(all, options);
  std::vector<std::string> order;
  for (const CLI::Option* option : all.get_options()) order.push_back(option->get_name());
  ASSERT_GE(order.size(), names.size() + 1);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(order[i + 1], names[i]) << i;
  EXPECT_EQ(order[names.size() + 1], "--traffic");
}

// A command line of the host's own options reads as it did with every
// option built: the same values, the traffic at its defaults.
TEST(HostOptions, TheHostsOwnOptionsReadAsWithTheFullSet) {
  const char* lines[] = {
      "--threads 7 --messages 3 --no-progress",
      "--threads=2 --json - --fault crash@1 --crash-after 2 --allow-failures",
      "--kill-timeout 250ms --network packet --controller-host example",
  };
  for (const char* line : lines) {
    HostOptions parsed;
    std::string error;
    ASSERT_EQ(Parse(line, &parsed, &error), -1) << line << ": " << error;
    HostOptions full;
    CLI::App app;
    app.allow_extras(true);
    BuildOptions(app, full);
    const CommandLine command(line);
    ASSERT_NO_THROW(app.parse(command.argc(), command.argv())) << line;
    EXPECT_EQ(parsed.run.threads, full.run.threads) << line;
    EXPECT_EQ(parsed.run.messages, full.run.messages) << line;
    EXPECT_EQ(parsed.noProgress, full.noProgress) << line;
    EXPECT_EQ(parsed.allowFailures, full.allowFailures) << line;
    EXPECT_EQ(parsed.jsonPath, full.jsonPath) << line;
    EXPECT_EQ(parsed.run.faults.size(), full.run.faults.size()) << line;
    EXPECT_EQ(parsed.run.host.crashAfterMessages, full.run.host.crashAfterMessages) << line;
    EXPECT_EQ(parsed.run.host.killTimeoutCapMs, full.run.host.killTimeoutCapMs) << line;
    EXPECT_EQ(parsed.run.host.packetNetwork, full.run.host.packetNetwork) << line;
    EXPECT_EQ(parsed.run.host.controllerHost, full.run.host.controllerHost) << line;
    const nwtraffic::Options defaults;
    for (const nwtraffic::Options* traffic : {&parsed.traffic, &full.traffic}) {
      EXPECT_EQ(traffic->traffic, defaults.traffic) << line;
      EXPECT_EQ(traffic->duration, defaults.duration) << line;
      EXPECT_EQ(traffic->size, defaults.size) << line;
      EXPECT_EQ(traffic->rate, defaults.rate) << line;
      EXPECT_FALSE(traffic->scheduleGiven) << line;
    }
  }
}

}  // namespace
}  // namespace nwhost
