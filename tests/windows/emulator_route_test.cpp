// gx_wan_emulation.exe on its own under Windows: its routes forward TCP and
// UDP to a loopback echo, a "use" from standard input changes the delay a
// round trip takes, "stats" answers, and the options behave as on Linux.
// Round trips are checked against wide bounds only (machines are shared).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_child.h"

namespace nwtest {
namespace {

std::wstring Emulator() { return ProgramFolder() + L"\\gx_wan_emulation.exe"; }

constexpr char kScript[] =
    "profile fast\n"
    "end\n"
    "profile slow\n"
    "  delay 15ms\n"
    "end\n"
    "profile short\n"
    "  delay 1ms\n"
    "end\n"
    "start fast\n";

class EmulatorRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = FreshFolder(L"netwarp-emulator-route-test-" + std::to_wstring(::GetCurrentProcessId()));
    script_ = folder_ + L"\\routes.usr";
    WriteTextFile(script_, kScript);
  }
  void TearDown() override {
    EXPECT_TRUE(child_.Kill()) << "the emulator still runs";
    RemoveTree(folder_);
  }
  // Starts the emulator with a TCP and a UDP route to the echoes, and reads
  // its ports.
  void Start() {
    std::string error;
    ASSERT_TRUE(child_.Start(Emulator(),
                             {"--script", Narrow(script_), "--route",
                              "route t tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(tcp_.Port()),
                              "--route",
                              "route u udp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(udp_.Port())},
                             false, &error))
        << error;
    for (std::string line = child_.ReadLine(); line != "ready"; line = child_.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready line";
      if (line.rfind("route t ", 0) == 0) tcpPort_ = PortOf(line);
      if (line.rfind("route u ", 0) == 0) udpPort_ = PortOf(line);
    }
    ASSERT_NE(tcpPort_, 0);
    ASSERT_NE(udpPort_, 0);
  }

  std::wstring folder_;
  std::wstring script_;
  EchoServer tcp_{false};
  EchoServer udp_{true};
  Child child_;
  std::uint16_t tcpPort_ = 0;
  std::uint16_t udpPort_ = 0;
};

TEST_F(EmulatorRouteTest, UseChangesTheDelayOfRoundTripsThroughBothRoutes) {
  Start();
  const SOCKET tcp = Connect(tcpPort_, false);
  const SOCKET udp = Connect(udpPort_, true);
  ASSERT_NE(tcp, INVALID_SOCKET);
  ASSERT_NE(udp, INVALID_SOCKET);
  const double fastTcp = MedianRoundTripMs(tcp, 7);
  const double fastUdp = MedianRoundTripMs(udp, 7);
  ASSERT_GT(fastTcp, 0);
  ASSERT_GT(fastUdp, 0);

  child_.Write("use slow\n");
  ASSERT_EQ(child_.ReadLine(), "ok");
  const double slowTcp = MedianRoundTripMs(tcp, 7);
  const double slowUdp = MedianRoundTripMs(udp, 7);
  // 15 ms each way: 30 ms added to every round trip; a delay never comes
  // early, and the machine's own lateness only adds.
  EXPECT_GE(slowTcp, 28.0) << "fast " << fastTcp;
  EXPECT_GE(slowUdp, 28.0) << "fast " << fastUdp;
  EXPECT_GE(slowTcp - fastTcp, 20.0) << "fast " << fastTcp << ", slow " << slowTcp;
  EXPECT_GE(slowUdp - fastUdp, 20.0) << "fast " << fastUdp << ", slow " << slowUdp;

  // A short delay is not swallowed by the timers' lead: it may leave early
  // by the lead at most (300 us each way), and noise only adds.
  child_.Write("use short\n");
  ASSERT_EQ(child_.ReadLine(), "ok");
  MedianRoundTripMs(tcp, 20, 2);  // the lead settles to the lateness the timers show
  const double shortTcp = MedianRoundTripMs(tcp, 21, 2);
  EXPECT_GE(shortTcp, 1.4) << "fast " << fastTcp;

  child_.Write("stats\n");
  const std::string stats = child_.ReadLine();
  EXPECT_NE(stats.find("\"profile\":\"short\""), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"name\":\"t\""), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"name\":\"u\""), std::string::npos) << stats;
  child_.Write("use nowhere\n");
  EXPECT_EQ(child_.ReadLine().rfind("error: ", 0), 0u);
  ::closesocket(tcp);
  ::closesocket(udp);
}

// What a start with bad or helpful options says: its exit code and the
// start of its first line of output (standard output; errors go to the
// test's own standard error).
TEST(EmulatorOptionsTest, ExitCodesAsOnLinux) {
  struct Case {
    std::vector<std::string> args;
    long long code;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"--help"}, 0, "gx_wan_emulation.exe: a user-space WAN emulator."},
      {{"--no-such-option"}, 2, ""},
      {{"--script", "C:\\no\\such\\folder\\x.usr"}, 3, ""},
      {{"-nw_control_handle", "4"}, 3, ""},
      {{"-nw_control_fd", "3", "-nw_service_fd", "4"}, 3, ""},
  };
  for (const Case& c : cases) {
    Child child;
    std::string error;
    ASSERT_TRUE(child.Start(Emulator(), c.args, false, &error)) << error;
    const std::string line = child.ReadLine(30'000);
    EXPECT_EQ(child.Wait(30'000), c.code) << c.args[0];
    EXPECT_EQ(line.substr(0, c.firstLine.size()), c.firstLine) << c.args[0];
  }
}

// Installed under a folder whose name is outside any ANSI code page, the
// program finds its script through -usr relative to its own folder, reads
// it, and writes its statistics file under that folder too, named on its
// command line.
TEST(EmulatorInstallTest, FindsItsScriptUnderANonAsciiFolder) {
  const std::wstring root = FreshFolder(L"netwarp-\u00fcberpr\u00fcfung-\u6e2c\u8a66-\u0436");
  ASSERT_TRUE(::CreateDirectoryW((root + L"\\bin").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((root + L"\\dat").c_str(), nullptr));
  const std::wstring program = root + L"\\bin\\gx_wan_emulation.exe";
  ASSERT_TRUE(::CopyFileW(Emulator().c_str(), program.c_str(), FALSE));
  WriteTextFile(root + L"\\dat\\gx_wan_emulation.usr",
                "stats every 100ms\nroute found tcp listen 127.0.0.1:0 upstream 127.0.0.1:9\n");
  const std::wstring stats = root + L"\\dat\\statistik-\u00e4\u6e2c.jsonl";
  {
    Child child;
    std::string error;
    ASSERT_TRUE(child.Start(program, {"-usr", "..\\dat\\gx_wan_emulation.usr", "--stats-file", Narrow(stats)},
                            false, &error))
        << error;
    const std::string route = child.ReadLine();
    EXPECT_EQ(route.rfind("route found tcp 127.0.0.1:", 0), 0u) << route;
    EXPECT_EQ(child.ReadLine(), "ready");
    // A line every 100 ms: the file grows soon.
    WIN32_FILE_ATTRIBUTE_DATA info{};
    for (int i = 0; i < 200 && !(::GetFileAttributesExW(stats.c_str(), GetFileExInfoStandard, &info) &&
                                  info.nFileSizeLow > 0);
         ++i) {
      ::Sleep(50);
    }
    EXPECT_GT(info.nFileSizeLow, 0u) << "no statistics written under the folder";
    EXPECT_TRUE(child.Kill());
  }
  RemoveTree(root);
}

}  // namespace
}  // namespace nwtest
