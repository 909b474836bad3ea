// The command line in its two forms, and the standalone input's messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "emulator/configuration.h"
#include "emulator/control_endpoint.h"
#include "emulator/options.h"
#include "emulator/standalone.h"
#include "wanscript/parser.h"
#include "wanscript/writer.h"

namespace nwemu {
namespace {

// The environment as the program reads it, on either system.
void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

// The environment belongs to the whole process, so a test that sets a variable has to remove it
// again or later tests would see it.
void UnsetVariable(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// Puts a program name in front, because ParseOptions takes the arguments as main does, with the
// first entry not an option. The list is taken by value, so the caller's stays as it was.
bool Parse(std::vector<const char*> args, Options* options, std::string* error) {
  args.insert(args.begin(), "gx_wan_emulation.exe");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

// Options such as -controllerhost, -no_drv_log and -no_exception have no field checked here; the
// test shows that they are accepted and do not stop the parsing of what follows.
TEST(OptionsTest, PluginFormWithTheHostsPrivateOptions) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"-usr", "..\\dat\\gx_wan_emulation.usr", "-controllerhost", "h", "-monitor_parent",
                     "-no_drv_log", "-no_exception", "-nw_control_fd", "3", "-nw_service_fd", "4",
                     "-nw_crash_after", "2", "-nw_ignore_stop", "-nw_route", "route a tcp listen 127.0.0.1:0 upstream 127.0.0.1:1",
                     "-nw_script", "/x.usr", "-nw_profile", "dsl"},
                    &o, &error))
      << error;
  EXPECT_TRUE(o.HostForm());
  EXPECT_TRUE(o.monitorParent);
  EXPECT_EQ(o.controlFd, 3);
  EXPECT_EQ(o.serviceFd, 4);
  EXPECT_EQ(o.crashAfter, 2);
  EXPECT_TRUE(o.ignoreStop);
  // The host's -usr and the program's own -nw_script land in separate fields, so giving both loses
  // neither. The path is kept as typed, backslashes included.
  EXPECT_EQ(o.usrScript, "..\\dat\\gx_wan_emulation.usr");
  EXPECT_EQ(o.routes.size(), 1u);
  // -nw_route, -nw_script and -nw_profile fill the same fields as --route, --script and --profile
  // of the standalone form.
  EXPECT_EQ(o.script, "/x.usr");
  EXPECT_EQ(o.profile, "dsl");
}

TEST(OptionsTest, WindowsChannelByHandles) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"-nw_control_handle", "4294967295", "-nw_service_handle", "124"}, &o, &error)) << error;
  EXPECT_TRUE(o.HostForm());
  // 4294967295 is the largest 32-bit unsigned value; a signed 32-bit field would turn it into -1,
  // the value that marks an unset descriptor below.
  EXPECT_EQ(o.controlHandle, 4294967295LL);
  EXPECT_EQ(o.serviceHandle, 124);
  EXPECT_EQ(o.controlFd, -1);
}

// A value may follow as the next argument or after an equals sign, and repeated routes add up in
// the order given. Parsing merely stores the script's name and the memory size as text; neither is
// opened or converted here.
TEST(OptionsTest, StandaloneForm) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--script", "s.usr", "--route", "r1", "--route=r2", "--profile", "lan", "--stats-file", "f",
                     "--seed=12", "--memory", "8MiB"},
                    &o, &error))
      << error;
  EXPECT_FALSE(o.HostForm());
  EXPECT_EQ(o.script, "s.usr");
  EXPECT_EQ(o.routes, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(o.statsFile, "f");
  EXPECT_EQ(o.seed, 12u);
  EXPECT_EQ(o.memory, "8MiB");
}

TEST(OptionsTest, ErrorsNameTheOption) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Each expected text is a part of the message, so its wording may grow around it. The limits are
  // tried one past the end: 1024 for a descriptor, 4294967296 for a handle, 0 for the loops and
  // 2^64 for the seed. A lone descriptor or handle fails because the channel needs its partner
  // too.
  for (const auto& c : std::vector<Case>{{{"--bogus"}, "unknown option --bogus"},
                                         {{"--script"}, "option -script needs a value"},
                                         {{"-nw_control_fd", "3"}, "needs both"},
                                         {{"-nw_service_handle", "8"}, "needs both"},
                                         // Counts, read as the script reads whole numbers: one form.
                                         {{"-nw_control_fd", "x", "-nw_service_fd", "4"},
                                          "-nw_control_fd: expected a whole number such as 42, got 'x'"},
                                         {{"-nw_control_fd", "1024", "-nw_service_fd", "4"},
                                          "-nw_control_fd must be 0 to 1023, got '1024'"},
                                         {{"-nw_control_handle", "x", "-nw_service_handle", "4"},
                                          "-nw_control_handle: expected a whole number such as 42"},
                                         {{"-nw_control_handle", "4294967296", "-nw_service_handle", "4"},
                                          "-nw_control_handle must be 0 to 4294967295, got '4294967296'"},
                                         {{"-nw_crash_after", "3.5"}, "-nw_crash_after: expected a whole number"},
                                         {{"--loops", "0"}, "--loops must be 1 to 256, got '0'"},
                                         {{"--loops", "2x"}, "--loops: expected a whole number such as 42, got '2x'"},
                                         {{"--seed", "-1"}, "--seed must be 0 to 18446744073709551615, got '-1'"},
                                         {{"--seed", "18446744073709551616"}, "--seed must be 0 to"}}) {
    Options o;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &o, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Follows the one-line options from the command line through LoadConfiguration into a script, then
// through the writer and the parser back to an equal script.
TEST(OptionsTest, OneLineFormBuildsAScriptOfOneRouteAndOneProfile) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--listen", "127.0.0.1:0", "--upstream", "[::1]:53", "--udp", "--delay", "20ms", "--jitter",
                     "5ms", "--loss", "1%", "--rate", "10mbit"},
                    &o, &error))
      << error;
  Configuration config;
  ASSERT_TRUE(LoadConfiguration(o, "", &config, &error)) << error;
  ASSERT_EQ(config.script.routes.size(), 1u);
  EXPECT_EQ(config.script.routes[0].protocol, wanscript::Protocol::kUdp);
  // The brackets only separate the IPv6 address from its port, so they are gone from the stored
  // host.
  EXPECT_EQ(config.script.routes[0].upstream, (wanscript::Endpoint{"::1", 53}));
  ASSERT_EQ(config.script.profiles.size(), 1u);
  const auto& up = config.script.profiles[0].up;
  // Durations are held in microseconds: 20ms becomes 20,000 and the jitter of 5ms becomes 5,000.
  EXPECT_EQ(up.delay, 20'000);
  EXPECT_EQ(up.jitter.amount, 5'000);
  // 1% is stored as the fraction 0.01; the comparison allows for the rounding of the division.
  EXPECT_DOUBLE_EQ(up.loss.probability, 0.01);
  EXPECT_EQ(up.rate.bitsPerSecond, 10'000'000u);
  // The whole direction is compared, so one set of options has to shape both ways alike.
  EXPECT_EQ(config.script.profiles[0].down, up);
  EXPECT_EQ(config.script.startProfile, "wan");
  EXPECT_TRUE(config.scriptPath.empty());
  // What --print-script shows reads back as the same script.
  wanscript::Script reread;
  // Reading the written text back catches a field that the writer leaves out or writes in a form
  // the parser does not take, as long as this script uses it.
  ASSERT_TRUE(wanscript::ParseScript(wanscript::FormatScript(config.script), "", &reread, nullptr));
  EXPECT_EQ(reread, config.script);

  // Without an impairment there is no profile to start with.
  Options plain;
  ASSERT_TRUE(Parse({"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:80"}, &plain, &error)) << error;
  // config still holds the UDP route and the profile of the load above. That the profiles are
  // empty and the protocol is TCP afterwards shows that a load replaces the earlier contents
  // instead of adding to them.
  ASSERT_TRUE(LoadConfiguration(plain, "", &config, &error)) << error;
  EXPECT_TRUE(config.script.profiles.empty());
  EXPECT_EQ(config.script.routes.at(0).protocol, wanscript::Protocol::kTcp);
}

TEST(OptionsTest, OneLineAndControlErrorsNameTheOption) {
  UnsetVariable(kControlTokenVariable);
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const char* kTo[] = {"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:80"};
  // Starts from a listen and upstream pair that is valid by itself, so the added option is what
  // the error has to be about. Cases about the pair itself spell out their arguments.
  auto with = [&](std::vector<const char*> more) {
    std::vector<const char*> args(std::begin(kTo), std::end(kTo));
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Three kinds of error are mixed here: a value that does not parse, options that do not go
  // together, such as --delay without the pair or --script with it, and a control address that is
  // malformed or open to other machines without a token.
  for (const auto& c : std::vector<Case>{
           {with({"--delay", "20x"}), "--delay: expected a duration"},
           {with({"--loss", "200%"}), "--loss: "},
           {with({"--rate", "fast"}), "--rate: "},
           {{"--listen", "localhost:1", "--upstream", "127.0.0.1:80"}, "--listen: "},
           {{"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:99999"}, "--upstream: "},
           {{"--listen", "127.0.0.1:0"}, "needs both --listen"},
           {{"--delay", "20ms"}, "belong to the one-line form"},
           {with({"--script", "x.usr"}), "not both"},
           {{"--control", "localhost:80"}, "not a numeric address"},
           {{"--control", "::1:80"}, "in brackets"},
           {{"--control", "70000"}, "port 0 to 65535"},
           {{"--control", "0.0.0.0:0"}, "needs a token"},
       }) {
    Options o;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &o, &error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  Options o;
  std::string error;
  // The same address that failed in the table is accepted once a token comes with it.
  EXPECT_TRUE(Parse({"--control", "0.0.0.0:0", "--control-token", "t"}, &o, &error)) << error;
  // The variable takes the place of --control-token when that option is absent, and it satisfies
  // the same check for an address beyond loopback.
  SetVariable(kControlTokenVariable, "from-env");
  Options env;
  EXPECT_TRUE(Parse({"--control", "[::]:0"}, &env, &error)) << error;
  EXPECT_EQ(env.controlToken, "from-env");
  UnsetVariable(kControlTokenVariable);
}

TEST(OptionsTest, ControlAddressesDefaultToLoopback) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    bool loopback;
  };
  for (const auto& c : {Case{"0", "127.0.0.1", 0, true}, Case{":8080", "127.0.0.1", 8080, true},
                        Case{"127.0.0.2:1", "127.0.0.2", 1, true}, Case{"[::1]:0", "::1", 0, true},
                        Case{"0.0.0.0:0", "0.0.0.0", 0, false}, Case{"[::]:9", "::", 9, false},
                        Case{"192.168.1.2:80", "192.168.1.2", 80, false}}) {
    ControlAddress address;
    std::string error;
    ASSERT_TRUE(ParseControlAddress(c.text, &address, &error)) << c.text << ": " << error;
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
    EXPECT_EQ(address.loopback, c.loopback) << c.text;
  }
}

// A folder laid out as an installation: bin/ for the program, dat/ beside it.
class ShippedScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders apart when tests run at the same time;
    // TearDown deletes the whole tree, so it must not be shared.
    root_ = std::filesystem::temp_directory_path() /
            ("nwemu-shipped-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "dat");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a following LoadConfiguration reads it.
  void Ship(const std::string& text) { std::ofstream(root_ / "dat" / "gx_wan_emulation.usr") << text; }
  // Stands for the program's own folder; LoadConfiguration finds the shipped script from it by way
  // of the neighbouring dat folder.
  std::string Bin() const { return (root_ / "bin").string(); }
  std::filesystem::path root_;
};

// Uses one shipped script for three loads: one that succeeds, one with a broken route and one with
// a profile the script does not have.
TEST_F(ShippedScriptTest, WithoutAScriptTheOneBesideTheProgramIsRead) {
  Ship("profile lan\nend\nprofile dsl\n  delay 15ms\nend\nstart lan\n");
  Options o;
  std::string error;
  // Without its leading word a route line is still a route line, and an
  // error in it points where the user typed it.
  ASSERT_TRUE(Parse({"--route", "web tcp listen 127.0.0.1:0 upstream 127.0.0.1:80", "--profile", "dsl"}, &o, &error));
  Configuration config;
  ASSERT_TRUE(LoadConfiguration(o, Bin(), &config, &error)) << error;
  EXPECT_TRUE(config.shippedScript);
  // The same file, whichever separators the system's path takes.
  EXPECT_TRUE(std::filesystem::path(config.scriptPath) == root_ / "dat" / "gx_wan_emulation.usr") << config.scriptPath;
  // The script starts with lan; the profile named on the command line takes precedence.
  EXPECT_EQ(config.script.startProfile, "dsl");
  ASSERT_EQ(config.script.routes.size(), 1u);
  EXPECT_EQ(config.script.routes[0].name, "web");

  Options bad;
  ASSERT_TRUE(Parse({"--route", "web tcp listen 127.0.0.1:0 upstream nowhere"}, &bad, &error));
  EXPECT_FALSE(LoadConfiguration(bad, Bin(), &config, &error));
  EXPECT_NE(error.find("line 1, column 37:"), std::string::npos) << error;

  Options unknown;
  ASSERT_TRUE(Parse({"--profile", "3g"}, &unknown, &error));
  EXPECT_FALSE(LoadConfiguration(unknown, Bin(), &config, &error));
  // The message lists the profiles in the order of the script, so the user can pick one without
  // opening it.
  EXPECT_NE(error.find("unknown profile '3g'; known: lan, dsl"), std::string::npos) << error;
}

// The dat folder exists but is empty at first, so asking for a profile has to fail with the
// reason. The file is then added to show that the one-line form passes it by.
TEST_F(ShippedScriptTest, NoShippedScriptMeansNoProfilesAndSaysSo) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--profile", "dsl"}, &o, &error));
  Configuration config;
  EXPECT_FALSE(LoadConfiguration(o, Bin(), &config, &error));
  EXPECT_NE(error.find("no profiles (no script was read"), std::string::npos) << error;
  // A one-line form never reads the shipped one, even when it is there.
  Ship("profile lan\nend\n");
  Options line;
  ASSERT_TRUE(Parse({"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:80"}, &line, &error));
  ASSERT_TRUE(LoadConfiguration(line, Bin(), &config, &error)) << error;
  EXPECT_FALSE(config.shippedScript);
  // The shipped file now defines lan, so an empty list proves that it was not mixed into the
  // one-line script.
  EXPECT_TRUE(config.script.profiles.empty());
}

TEST(OptionsTest, HelpDocumentsBothFormsAndTheHostOnlyOptions) {
  const std::string help = HelpText();
  for (const char* heading : {"On its own", "The one-line form", "Options of both forms:", "As a load thread's"}) {
    const auto at = help.find(heading);
    EXPECT_NE(at, std::string::npos) << heading;
    // The second search begins one character after the first hit. If the heading is missing, npos
    // + 1 wraps to 0 and the search runs over the whole text again without a hit, so just the
    // first check fails.
    EXPECT_EQ(help.find(heading, at + 1), std::string::npos) << heading << " given twice";
  }
  // These words may occur more than once, unlike the headings; each has to be somewhere in the
  // text. Renaming an option, a request path or the token's variable without updating the help
  // fails here.
  for (const char* word : {"--control", "--control-token", "GX_WAN_CONTROL_TOKEN", "/message", "/stats",
                           "/profiles", "/health", "--listen", "--upstream", "--udp", "--delay", "--jitter",
                           "--loss", "--rate", "--print-script", "--version", "show", "help", "reset", "timeout", "stall",
                           "../dat/gx_wan_emulation.usr", "--script", "--route", "--profile", "--stats-file", "--seed", "-nw_control_fd",
                           "-nw_service_fd", "-nw_crash_after", "-nw_fail_start", "-nw_never_ready", "-nw_ignore_stop",
                           "-nw_route", "-nw_script", "-nw_profile", "-monitor_parent", "--allow-remote-listen", "ready",
                           "-nw_control_handle", "-nw_service_handle", "--memory", "-nw_memory"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

// AddLine returns true when a message is complete. A profile line opens a block that is held back
// until its "end", so seven lines give five messages. Indentation and comments are passed on
// unchanged, and a blank line is a message of its own.
TEST(MessageAssemblerTest, OneLineEachExceptProfileBlocks) {
  MessageAssembler assembler;
  std::vector<std::string> messages;
  for (const char* line : {"use dsl", "  profile x  # new", "  delay 5ms", "end", "stats", "", "# note"}) {
    std::string message;
    if (assembler.AddLine(line, &message)) messages.push_back(message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"use dsl\n", "  profile x  # new\n  delay 5ms\nend\n", "stats\n", "\n",
                                                "# note\n"}));
}

TEST(ListenAddressTest, RoutesListenOnLoopbackUnlessAllowed) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1", true},  {"127.45.0.9", true},       {"::1", true},
                        {"::ffff:127.0.0.2", true}, {"0.0.0.0", false}, {"::", false},
                        {"10.0.0.1", false},  {"128.0.0.1", false},       {"::2", false},
                        {"::ffff:10.0.0.1", false}, {"fe80::1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
    wanscript::Route route;
    route.name = "r";
    route.listen.host = c.host;
    std::string error;
    // With remote listening not allowed, the check has to agree with IsLoopbackHost, and a refusal
    // names both the route and the address.
    EXPECT_EQ(CheckListenAddresses({route}, false, &error), c.loopback);
    if (!c.loopback) {
      EXPECT_NE(error.find("route r: listen address " + std::string(c.host) + " is not loopback"), std::string::npos)
          << error;
    }
    // Once allowed, every address passes, the wildcards included.
    EXPECT_TRUE(CheckListenAddresses({route}, true, &error));
  }
}

}  // namespace
}  // namespace nwemu
