// gx_wan_emulation.exe's HTTP control endpoint under Windows: the program on
// its own with a TCP route to a loopback echo and --control on a free
// loopback port, driven by hand-written HTTP/1.1 requests over Winsock.
// Messages posted there change the round trip through the route; /health,
// /stats and /profiles answer; several clients at once each get their
// answer; and once the program is ended nothing answers on either port.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "emulator_child.h"

namespace nwtest {
namespace {

constexpr char kScript[] =
    "profile fast\n"
    "end\n"
    "profile slow\n"
    "  delay 15ms\n"
    "end\n"
    "start fast\n";

// One request on a connection of its own, read until the server closes it:
// the status code (0 if none came) and the body.
struct HttpAnswer {
  int code = 0;
  std::string body;
};
HttpAnswer Http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
  HttpAnswer answer;
  const SOCKET s = Connect(port, false);
  if (s == INVALID_SOCKET) return answer;
  const DWORD timeout = 10'000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string got;
  if (::send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
    char buffer[4096];
    for (int n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  }
  ::closesocket(s);
  const auto headEnd = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12 || headEnd == std::string::npos) return answer;
  answer.code = std::stoi(got.substr(9, 3));
  answer.body = got.substr(headEnd + 4);
  return answer;
}

// Whether anything still accepts a connection on 127.0.0.1:port.
bool Answers(std::uint16_t port) {
  const SOCKET s = Connect(port, false);
  if (s == INVALID_SOCKET) return false;
  ::closesocket(s);
  return true;
}

class EmulatorControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = FreshFolder(L"netwarp-emulator-control-test-" + std::to_wstring(::GetCurrentProcessId()));
    WriteTextFile(folder_ + L"\\control.usr", kScript);
    std::string error;
    ASSERT_TRUE(child_.Start(ProgramFolder() + L"\\gx_wan_emulation.exe",
                             {"--script", Narrow(folder_ + L"\\control.usr"), "--control", "127.0.0.1:0", "--route",
                              "t tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo_.Port())},
                             false, &error))
        << error;
    const std::string prefix = "control http://127.0.0.1:";
    for (std::string line = child_.ReadLine(); line != "ready"; line = child_.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "no ready line";
      if (line.rfind(prefix, 0) == 0) control_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
      if (line.rfind("route t ", 0) == 0) route_ = PortOf(line);
    }
    ASSERT_NE(control_, 0) << "no control line";
    ASSERT_NE(route_, 0);
  }
  void TearDown() override {
    EXPECT_TRUE(child_.Kill()) << "the emulator still runs";
    RemoveTree(folder_);
  }

  std::wstring folder_;
  EchoServer echo_{false};
  Child child_;
  std::uint16_t control_ = 0;
  std::uint16_t route_ = 0;
};

TEST_F(EmulatorControlTest, PostedMessagesChangeTheRoundTripAndEveryResourceAnswers) {
  const SOCKET tcp = Connect(route_, false);
  ASSERT_NE(tcp, INVALID_SOCKET);
  const double fast = MedianRoundTripMs(tcp, 7);
  ASSERT_GT(fast, 0);

  HttpAnswer use = Http(control_, "POST", "/message", "use slow");
  EXPECT_EQ(use.code, 200) << use.body;
  EXPECT_EQ(use.body.rfind("{\"status\":0", 0), 0u) << use.body;
  // 15 ms each way: never early, the machine's lateness only adds.
  const double slow = MedianRoundTripMs(tcp, 7);
  EXPECT_GE(slow, 28.0) << "fast " << fast;
  EXPECT_GE(slow - fast, 20.0) << "fast " << fast << ", slow " << slow;

  const HttpAnswer set = Http(control_, "POST", "/message", "set delay 40ms");
  EXPECT_EQ(set.code, 200) << set.body;
  EXPECT_EQ(set.body.rfind("{\"status\":0", 0), 0u) << set.body;
  const double slower = MedianRoundTripMs(tcp, 5);
  EXPECT_GE(slower, 78.0) << "slow " << slow;
  EXPECT_GE(slower - slow, 30.0) << "slow " << slow << ", slower " << slower;
  ::closesocket(tcp);

  // A rejected message changes nothing and says why, as the host channel's
  // statuses do (2: parses, but names no profile).
  const HttpAnswer wrong = Http(control_, "POST", "/message", "use nowhere");
  EXPECT_EQ(wrong.code, 422) << wrong.body;
  EXPECT_EQ(wrong.body.rfind("{\"status\":2,", 0), 0u) << wrong.body;

  const HttpAnswer health = Http(control_, "GET", "/health");
  EXPECT_EQ(health.code, 200);
  EXPECT_EQ(health.body.rfind("{\"status\":\"ok\"", 0), 0u) << health.body;
  EXPECT_NE(health.body.find("\"messages\":3,\"rejected\":1"), std::string::npos) << health.body;
  const HttpAnswer stats = Http(control_, "GET", "/stats");
  EXPECT_EQ(stats.code, 200);
  EXPECT_NE(stats.body.find("\"profile\":\"slow\""), std::string::npos) << stats.body;
  EXPECT_NE(stats.body.find("\"name\":\"t\""), std::string::npos) << stats.body;
  const HttpAnswer profiles = Http(control_, "GET", "/profiles");
  EXPECT_EQ(profiles.code, 200);
  EXPECT_EQ(profiles.body.rfind("{\"in_force\":\"slow\"", 0), 0u) << profiles.body;
  EXPECT_EQ(Http(control_, "GET", "/message").code, 405);
  EXPECT_EQ(Http(control_, "GET", "/nothing-here").code, 404);

  // Standard input still drives it beside the endpoint.
  child_.Write("use fast\n");
  EXPECT_EQ(child_.ReadLine(), "ok");
  EXPECT_EQ(Http(control_, "GET", "/profiles").body.rfind("{\"in_force\":\"fast\"", 0), 0u);
}

TEST_F(EmulatorControlTest, ClientsAtOnceEachGetTheirAnswerAndNothingAnswersAfterTheEnd) {
  constexpr std::size_t kClients = 8;
  std::vector<HttpAnswer> answers(kClients);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = Http(control_, "POST", "/message", i % 2 == 0 ? "use slow" : "use fast");
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i].code, 200) << "client " << i;
    EXPECT_EQ(answers[i].body.rfind("{\"status\":0", 0), 0u) << "client " << i << ": " << answers[i].body;
  }
  EXPECT_NE(Http(control_, "GET", "/health").body.find("\"messages\":8,"), std::string::npos);

  ASSERT_TRUE(Answers(control_));
  ASSERT_TRUE(Answers(route_));
  EXPECT_TRUE(child_.Kill());
  EXPECT_FALSE(Answers(control_)) << "the control port still accepts";
  EXPECT_FALSE(Answers(route_)) << "the route's port still accepts";
}

}  // namespace
}  // namespace nwtest
