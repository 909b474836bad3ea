// gx_wan_emulation.exe on its own under Windows: its routes forward TCP and
// UDP to a loopback echo, a "use" from standard input changes the delay a
// round trip takes, "stats" answers, the one-line form, connection faults
// and the memory budget show to a client as on Linux, and the options
// behave as on Linux. Round trips are checked against wide bounds only
// (machines are shared).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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

// How a client's exchange through a route ended.
enum class End { kAnswered, kReset, kEof, kSilent };
const char* Name(End end) {
  switch (end) {
    case End::kAnswered: return "answered";
    case End::kReset: return "reset";
    case End::kEof: return "end of stream";
    case End::kSilent: return "silence";
  }
  return "?";
}
char PatternAt(std::size_t i) { return static_cast<char>('a' + i % 23); }

struct Exchange {
  std::size_t bytes = 0;
  bool intact = true;  // every byte back as it was sent, in order
  End end = End::kSilent;
  double firstMs = -1;  // until the first byte came back
};

// Sends `size` bytes of a pattern from a thread of its own (so that a long
// transfer cannot stall on both ends' buffers) and reads back until the
// echo is whole, a reset, the end of the stream, or `quietMs` of silence.
Exchange SendAndRead(SOCKET s, std::size_t size, int quietMs) {
  const DWORD timeout = static_cast<DWORD>(quietMs);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([s, size] {
    std::string chunk;
    for (std::size_t sent = 0; sent < size;) {
      chunk.resize(std::min<std::size_t>(64 * 1024, size - sent));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = PatternAt(sent + i);
      const int n = ::send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
      if (n <= 0) return;  // the reader sees how it ended
      sent += static_cast<std::size_t>(n);
    }
  });
  Exchange out;
  char buffer[65536];
  for (;;) {
    const int n = ::recv(s, buffer, sizeof buffer, 0);
    if (n == 0) {
      // Wine's recv reads a peer's reset as the end of the stream (Windows'
      // fails with WSAECONNRESET); its poll still reports the error.
      WSAPOLLFD poll{s, POLLRDNORM, 0};
      out.end = ::WSAPoll(&poll, 1, 0) == 1 && (poll.revents & POLLERR) != 0 ? End::kReset : End::kEof;
      break;
    }
    if (n < 0) {
      out.end = ::WSAGetLastError() == WSAECONNRESET ? End::kReset : End::kSilent;
      break;
    }
    if (out.bytes == 0) {
      out.firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    for (int i = 0; i < n; ++i) out.intact = out.intact && buffer[i] == PatternAt(out.bytes + static_cast<std::size_t>(i));
    out.bytes += static_cast<std::size_t>(n);
    if (out.bytes >= size) {
      out.end = End::kAnswered;
      break;
    }
  }
  // Ends a sender still blocked on a connection that went quiet.
  ::shutdown(s, SD_BOTH);
  sender.join();
  return out;
}

// The number after "KEY": in a statistics line, or -1.
long long Figure(const std::string& stats, const std::string& key) {
  const auto at = stats.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stoll(stats.substr(at + key.size() + 3));
}

// What a client sees through each form of start: the one-line form's delay,
// each connection fault (a reset is an abortive close, WSAECONNRESET), an
// upstream's reset passed on as a reset, never as a clean end, and
// a transfer far beyond the memory budget behind a long delay, which
// arrives whole while the program never holds more than the budget.
TEST(EmulatorFormsTest, WhatAClientSeesThroughEach) {
  constexpr std::size_t kBig = 4'000'000;
  struct Case {
    const char* what;
    const char* clauses;  // of the script's profile in force; nullptr: no script
    std::vector<std::string> args;  // "ECHO" stands for the echo's port
    const char* route;
    bool aborting;  // the upstream aborts each connection after 1000 bytes
    std::size_t send;
    End end;
    std::size_t least, most;  // bytes back
    double leastMs;  // before the first byte back
    const char* stats;  // in the statistics afterwards
    bool fillsBudget;
  };
  const Case cases[] = {
      {"one-line form", nullptr, {"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:ECHO", "--delay", "10ms"},
       "main", false, 4, End::kAnswered, 4, 4, 19.4, "\"profile\":\"wan\"", false},
      {"reset at the accept", "  reset\n", {}, "web", false, 100, End::kReset, 0, 0, 0,
       "\"faults\":{\"reset\":1,\"timeout\":0,\"close\":0,\"stall\":0}", false},
      {"reset after 1kB", "  down reset after 1kB\n", {}, "web", false, 5000, End::kReset, 0, 1000, 0,
       "\"faults\":{\"reset\":1,\"timeout\":0,\"close\":0,\"stall\":0}", false},
      {"close after 1kB", "  down close after 1kB\n", {}, "web", false, 5000, End::kEof, 1000, 1000, 0,
       "\"faults\":{\"reset\":0,\"timeout\":0,\"close\":1,\"stall\":0}", false},
      {"upstream's reset", "", {}, "web", true, 5000, End::kReset, 0, 1000, 0,
       "\"faults\":{\"reset\":0,\"timeout\":0,\"close\":0,\"stall\":0}", false},
      {"memory budget", "  down delay 300ms\n", {"--memory", "1MiB"}, "web", false, kBig, End::kAnswered, kBig, kBig,
       599.4, "\"budget\":1048576,", true},
  };
  EchoServer echo(false);
  EchoServer aborting(false, 1000);
  const std::wstring folder = FreshFolder(L"netwarp-emulator-forms-test-" + std::to_wstring(::GetCurrentProcessId()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string port = std::to_string((c.aborting ? aborting : echo).Port());
    std::vector<std::string> args;
    for (std::string arg : c.args) {
      if (const auto at = arg.find("ECHO"); at != std::string::npos) arg.replace(at, 4, port);
      args.push_back(arg);
    }
    if (c.clauses != nullptr) {
      const std::wstring script = folder + L"\\forms.usr";
      WriteTextFile(script, "seed 11\nroute web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + port + "\nprofile f\n" +
                                c.clauses + "end\nstart f\n");
      args.insert(args.end(), {"--script", Narrow(script)});
    }
    Child child;
    std::string error;
    ASSERT_TRUE(child.Start(Emulator(), args, false, &error)) << error;
    std::uint16_t routePort = 0;
    for (std::string line = child.ReadLine(); line != "ready"; line = child.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready line";
      if (line.rfind(std::string("route ") + c.route + " ", 0) == 0) routePort = PortOf(line);
    }
    ASSERT_NE(routePort, 0);
    const SOCKET s = Connect(routePort, false);
    ASSERT_NE(s, INVALID_SOCKET);
    const Exchange got = SendAndRead(s, c.send, 2'000);
    ::closesocket(s);
    EXPECT_EQ(Name(got.end), std::string(Name(c.end)));
    EXPECT_GE(got.bytes, c.least);
    EXPECT_LE(got.bytes, c.most);
    EXPECT_TRUE(got.intact);
    if (c.leastMs > 0) {
      EXPECT_GE(got.firstMs, c.leastMs);
    }
    child.Write("stats\n");
    const std::string stats = child.ReadLine();
    EXPECT_NE(stats.find(c.stats), std::string::npos) << stats;
    // Whatever the start, the program never holds more than its budget;
    // a transfer beyond it fills it (else the row tests nothing).
    EXPECT_LE(Figure(stats, "peak"), Figure(stats, "budget")) << stats;
    if (c.fillsBudget) {
      EXPECT_GE(Figure(stats, "peak"), Figure(stats, "budget") / 2) << stats;
    }
    EXPECT_TRUE(child.Kill());
  }
  RemoveTree(folder);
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
  // Ports in use, by a listener that did not ask to share them.
  EchoServer taken(false);
  const std::string busy = "127.0.0.1:" + std::to_string(taken.Port());
  const std::vector<std::string> oneLine{"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:9"};
  const auto with = [&oneLine](std::vector<std::string> more) {
    more.insert(more.begin(), oneLine.begin(), oneLine.end());
    return more;
  };
  const Case cases[] = {
      {{"--help"}, 0, "gx_wan_emulation.exe: a user-space WAN emulator."},
      {{"--version"}, 0, "gx_wan_emulation.exe "},
      {with({"--delay", "10ms", "--print-script"}), 0, "route main tcp listen 127.0.0.1:0 upstream 127.0.0.1:9"},
      {with({"--delay", "20x"}), 2, ""},
      {with({"--memory", "12kB"}), 3, ""},
      {with({"--control", "0.0.0.0:0"}), 2, ""},
      {with({"--control", busy}), 3, ""},
      {{"--listen", busy, "--upstream", "127.0.0.1:9"}, 3, ""},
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
    std::string given;
    for (const auto& arg : c.args) given += " " + arg;
    EXPECT_EQ(child.Wait(30'000), c.code) << given;
    EXPECT_EQ(line.substr(0, c.firstLine.size()), c.firstLine) << given;
  }
}

// Installed under a folder whose name is outside any ANSI code page, the
// program finds its script through -usr relative to its own folder, reads
// it, and writes its statistics file under that folder too, named on its
// command line.
TEST(EmulatorInstallTest, FindsItsScriptUnderANonAsciiFolder) {
  const std::wstring name = L"netwarp-\u00fcberpr\u00fcfung-\u6e2c\u8a66-\u0436";
  const std::wstring root = FreshFolder(name);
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
    // The script it read is named, in UTF-8, as the system spelt the folder.
    const std::string script = child.ReadLine();
    EXPECT_EQ(script.rfind("script ", 0), 0u) << script;
    EXPECT_NE(script.find(Narrow(name) + "/dat/gx_wan_emulation.usr"), std::string::npos) << script;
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
