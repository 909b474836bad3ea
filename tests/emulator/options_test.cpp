// The command line in its two forms, and the standalone input's messages.
#include <gtest/gtest.h>

#include <vector>

#include "configuration.h"
#include "options.h"
#include "standalone.h"

namespace nwemu {
namespace {

bool Parse(std::vector<const char*> args, Options* options, std::string* error) {
  args.insert(args.begin(), "gx_wan_emulation.exe");
  return ParseOptions(static_cast<int>(args.size()), args.data(), options, error);
}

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
  EXPECT_EQ(o.usrScript, "..\\dat\\gx_wan_emulation.usr");
  EXPECT_EQ(o.routes.size(), 1u);
  EXPECT_EQ(o.script, "/x.usr");
  EXPECT_EQ(o.profile, "dsl");
}

TEST(OptionsTest, WindowsChannelByHandles) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"-nw_control_handle", "4294967295", "-nw_service_handle", "124"}, &o, &error)) << error;
  EXPECT_TRUE(o.HostForm());
  EXPECT_EQ(o.controlHandle, 4294967295LL);
  EXPECT_EQ(o.serviceHandle, 124);
  EXPECT_EQ(o.controlFd, -1);
}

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
  for (const auto& c : std::vector<Case>{{{"--bogus"}, "unknown option --bogus"},
                                         {{"--script"}, "option -script needs a value"},
                                         {{"-nw_control_fd", "x", "-nw_service_fd", "4"}, "descriptor number"},
                                         {{"-nw_control_fd", "3"}, "needs both"},
                                         {{"-nw_control_handle", "x", "-nw_service_handle", "4"}, "handle number"},
                                         {{"-nw_control_handle", "4294967296", "-nw_service_handle", "4"}, "handle number"},
                                         {{"-nw_service_handle", "8"}, "needs both"},
                                         {{"--seed", "-1"}, "--seed must be"}}) {
    Options o;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &o, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(OptionsTest, HelpDocumentsBothFormsAndTheHostOnlyOptions) {
  const std::string help = HelpText();
  for (const char* word : {"--script", "--route", "--profile", "--stats-file", "--seed", "-nw_control_fd",
                           "-nw_service_fd", "-nw_crash_after", "-nw_fail_start", "-nw_never_ready", "-nw_ignore_stop",
                           "-nw_route", "-nw_script", "-nw_profile", "-monitor_parent", "--allow-remote-listen", "ready",
                           "-nw_control_handle", "-nw_service_handle", "--memory", "-nw_memory"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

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
    EXPECT_EQ(CheckListenAddresses({route}, false, &error), c.loopback);
    if (!c.loopback) {
      EXPECT_NE(error.find("route r: listen address " + std::string(c.host) + " is not loopback"), std::string::npos)
          << error;
    }
    EXPECT_TRUE(CheckListenAddresses({route}, true, &error));
  }
}

}  // namespace
}  // namespace nwemu
