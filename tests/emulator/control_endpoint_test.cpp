// The program driven over its HTTP control endpoint on loopback, by an HTTP
// client library and by hand-written requests, alongside its standard input;
// and the one-line form and the prompt's own messages end to end.
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator_process.h"

namespace nwemu::testing {
namespace {

// Starts the emulator with `args` and reads its start lines up to "ready".
std::string StartAndReadLines(Emulator* emulator, const std::vector<std::string>& args) {
  // A failed start gives an empty string, which ControlPort and PortOf turn into port 0, so a
  // caller's check on the port catches it.
  if (!emulator->Start(args, false)) return "";
  std::string lines;
  for (std::string line = emulator->ReadLine(); line != "ready"; line = emulator->ReadLine()) {
    // ReadLine gives "" for a timeout, for the end of the output and for a blank line alike.
    // Without this exit the loop would go on asking a program that has ended. The lines read so
    // far and the error text are returned, so that the assertion that fails can print them.
    if (line.empty()) return lines + "(no ready; errors: " + emulator->ReadErrors(200) + ")";
    lines += line + "\n";
  }
  return lines;
}

// The port of the "control http://127.0.0.1:PORT" start line, or 0.
int ControlPort(const std::string& lines) {
  const std::string prefix = "control http://127.0.0.1:";
  const auto at = lines.find(prefix);
  // std::stoi stops at the first character that is no digit, so the line break and the start lines
  // after the port do no harm.
  return at == std::string::npos ? 0 : std::stoi(lines.substr(at + prefix.size()));
}

// Runs the emulator between an echo server and the test: route "web" leads to the echo server, and
// profile "lan" is in force at the start. The control endpoint and the route both listen on port
// 0, so the system picks free ports and the tests learn them from the start lines.
class ControlEndpointTest : public ::testing::Test {
 protected:
  // Has to come first in a test: Client and Raw connect to port_, which is 0 until the start lines
  // have been read. `extra` is appended to the program's options, as the token test does.
  void Start(std::vector<std::string> extra = {}) {
    const std::string script = "route web tcp listen 127.0.0.1:0 upstream 127.0.0.1:" + std::to_string(echo_.Port()) +
                               "\nprofile lan\nend\nprofile slow\n  delay 30ms\nend\nstart lan\n";
    // The running test's name goes into the file name, and WriteTempFile adds the process id, so
    // tests run side by side do not overwrite each other's script.
    path_ = WriteTempFile(::testing::UnitTest::GetInstance()->current_test_info()->name(), script);
    std::vector<std::string> args{"--script", path_, "--control", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    lines_ = StartAndReadLines(&emulator_, args);
    port_ = ControlPort(lines_);
    ASSERT_NE(port_, 0) << lines_;
    webPort_ = PortOf(lines_, "web");
  }
  void TearDown() override {
    // The path is empty when a test ended before Start wrote its script.
    if (!path_.empty()) std::remove(path_.c_str());
  }
  // Gives a new client with its own connection, so threads can take one each instead of sharing.
  // Both timeouts are in seconds.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client;
  }
  // Writes `request` on a new connection and reads until the server closes
  // it (or `timeoutMs`).
  std::string Raw(const std::string& request, int timeoutMs = 5'000) {
    const int fd = ConnectTcp(static_cast<std::uint16_t>(port_));
    if (fd < 0) return "(no connection)";
    // Splits milliseconds into seconds and microseconds: 5000 becomes {5, 0}, and 1500 would
    // become {1, 500000}.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::size_t sent = 0;
    // A send may take just part of a large request, so it goes on from where it stopped. An error
    // ends the loop but not the function: a server may answer and close before it has read the
    // whole request, and that answer is still to be read.
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    // Stops at 0, when the server has closed, and at -1, which includes the receive timeout. A
    // connection that stays open therefore costs the full timeout but still yields what had
    // arrived.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
  }

  // Members are destroyed in reverse order, so the emulator is killed before the echo server it
  // forwards to goes away.
  EchoServer echo_{false};
  Emulator emulator_;
  std::string path_;
  std::string lines_;
  int port_ = 0;
  std::uint16_t webPort_ = 0;
};

TEST_F(ControlEndpointTest, EachResourceAnswersWithTheHostChannelsStatuses) {
  Start();
  auto client = Client();
  struct Case {
    const char* message;
    int http;
    int status;
    const char* reply;
  };
  // Two of these four messages are accepted and two rejected; the health counters further down are
  // checked against these numbers. The HTTP status and the "status" field in the body move
  // together: 200 with 0, 422 with 2, 400 with 1.
  for (const auto& c : {Case{"use slow", 200, 0, ""}, Case{"use nowhere", 422, 2, "unknown profile 'nowhere'"},
                        Case{"bogus", 400, 1, "line 1, column 1: unknown keyword 'bogus'"},
                        Case{"# nothing but a comment", 200, 0, ""}}) {
    const auto result = client.Post("/message", c.message, "text/plain");
    ASSERT_TRUE(result) << c.message << ": " << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.http) << c.message;
    const auto body = nlohmann::json::parse(result->body);
    EXPECT_EQ(body["status"], c.status) << c.message;
    EXPECT_NE(body["reply"].get<std::string>().find(c.reply), std::string::npos) << result->body;
  }
  // The accepted switch is in force for the traffic and for every reader.
  const int tcp = ConnectTcp(webPort_);
  ASSERT_GE(tcp, 0);
  // The first exchange is only checked for success, so that the timed one runs over a connection
  // that has already carried data both ways.
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  // The 30 ms delay applies in both directions, so a round trip takes at least 60 ms; kEarly is
  // the margin allowed below that. There is no upper bound, since a busy machine may add any
  // amount.
  EXPECT_GE(RoundTripMs(tcp, "ping"), 60.0 - kEarly);
  ::close(tcp);
  const auto profiles = client.Get("/profiles");
  ASSERT_TRUE(profiles);
  const auto list = nlohmann::json::parse(profiles->body);
  EXPECT_EQ(list["in_force"], "slow");
  // Profiles are listed in the order the script defines them, "lan" and then "slow", which is why
  // index 1 below is "slow".
  ASSERT_EQ(list["profiles"].size(), 2u);
  EXPECT_EQ(list["profiles"][1]["script"], "profile slow\n  delay 30ms\nend\n");
  const auto stats = client.Get("/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  const auto counters = nlohmann::json::parse(stats->body);
  EXPECT_EQ(counters["profile"], "slow");
  // The one flow is the TCP connection opened above for the timing.
  EXPECT_EQ(counters["routes"][0]["up"]["flows"], 1);
  const auto health = client.Get("/health");
  ASSERT_TRUE(health);
  const auto h = nlohmann::json::parse(health->body);
  EXPECT_EQ(h["status"], "ok");
  // Four posts to /message were made, two of them rejected. The GET requests in between do not
  // count as messages.
  EXPECT_EQ(h["messages"], 4);
  EXPECT_EQ(h["rejected"], 2);
  // An unknown path gives 404, while a known path asked with the wrong method gives 405.
  EXPECT_EQ(client.Get("/nowhere")->status, 404);
  EXPECT_EQ(client.Get("/message")->status, 405);
  EXPECT_EQ(client.Post("/stats", "", "text/plain")->status, 405);
  // Standard input still answers beside it (and counts its own messages).
  emulator_.Write("bogus\n");
  // rfind with position 0 can match only at the very start, so comparing it with 0 is a test for a
  // prefix. The same idiom is used in the tests below.
  EXPECT_EQ(emulator_.ReadLine().rfind("error: ", 0), 0u);
  emulator_.Write("use lan\n");
  EXPECT_EQ(emulator_.ReadLine(), "ok");
  EXPECT_EQ(nlohmann::json::parse(client.Get("/health")->body)["rejected"], 2);
  // Unlike the counters, the profile in force is shared: the switch made on standard input shows
  // up over HTTP.
  EXPECT_EQ(nlohmann::json::parse(client.Get("/profiles")->body)["in_force"], "lan");
}

// Clients at once, each defining and switching to its own profile in one
// message: every message is answered, and each lands whole.
TEST_F(ControlEndpointTest, ConcurrentClientsEachGetTheirAnswer) {
  Start();
  constexpr int kClients = 8;
  constexpr int kMessages = 20;
  std::atomic<int> applied{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = Client();
      client.set_keep_alive(c % 2 == 0);  // half keep their connection, half open one a request
      for (int m = 0; m < kMessages; ++m) {
        const std::string name = "p" + std::to_string(c);
        // The delay grows with each message, from 1 ms for m = 0 to 20 ms for m = 19, so the
        // definition left at the end tells which message came last.
        const std::string message =
            "profile " + name + "\n  delay " + std::to_string(m + 1) + "ms\nend\nuse " + name + "\nstats";
        const auto result = client.Post("/message", message, "text/plain");
        // Nothing is asserted inside the thread. A failed request just leaves `applied` short, and
        // the comparison after the join reports it.
        if (!result || result->status != 200) continue;
        const auto body = nlohmann::json::parse(result->body);
        // The statistics of the same instant already show this message's switch.
        const auto stats = nlohmann::json::parse(body["reply"].get<std::string>());
        if (body["status"] == 0 && stats["profile"] == name) ++applied;
      }
    });
  }
  // The counter and the profile list are final only once the threads have ended.
  for (auto& t : clients) t.join();
  EXPECT_EQ(applied.load(), kClients * kMessages);
  const auto list = nlohmann::json::parse(Client().Get("/profiles")->body);
  std::set<std::string> names;
  for (const auto& p : list["profiles"]) names.insert(p["name"].get<std::string>());
  // The script's own two profiles plus one for each client: 2 + 8 = 10. Defining a profile again
  // replaces it and adds no entry.
  EXPECT_EQ(names.size(), 2u + kClients);
  for (int c = 0; c < kClients; ++c) {
    // Every client's last definition won for its own profile.
    for (const auto& p : list["profiles"]) {
      if (p["name"] == "p" + std::to_string(c)) {
        // A client waits for one answer before it sends the next message, so its 20 ms definition
        // is the last to be applied, however the clients interleave.
        EXPECT_EQ(p["script"], "profile p" + std::to_string(c) + "\n  delay 20ms\nend\n");
      }
    }
  }
  EXPECT_EQ(nlohmann::json::parse(Client().Get("/health")->body)["messages"], kClients * kMessages);
}

// Tries no token, one that is a character short and one that is a character long before the right
// one, so a comparison of just a common prefix would fail here.
TEST_F(ControlEndpointTest, WithATokenEveryRequestMustBringIt) {
  Start({"--control-token", "s3cret"});
  auto client = Client();
  EXPECT_EQ(client.Get("/health")->status, 401);
  EXPECT_EQ(client.Post("/message", "use slow", "text/plain")->status, 401);
  client.set_bearer_token_auth("s3cre");
  EXPECT_EQ(client.Get("/health")->status, 401);
  client.set_bearer_token_auth("s3cret!");
  EXPECT_EQ(client.Get("/health")->status, 401);
  client.set_bearer_token_auth("s3cret");
  EXPECT_EQ(client.Get("/health")->status, 200);
  // The refused message changed nothing.
  EXPECT_EQ(nlohmann::json::parse(client.Get("/profiles")->body)["in_force"], "lan");
}

TEST(ControlEndpointStartTest, ANonLoopbackAddressWithoutATokenIsRefused) {
  Emulator emulator;
  // The route is complete, so the missing token is what stops the start. The upstream port needs
  // no server behind it, because the program ends before it carries traffic.
  ASSERT_TRUE(emulator.Start({"--control", "0.0.0.0:0", "--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:9"}, false));
  // Status 2 stands for options that are refused; the test below expects 3 for an address that
  // cannot be bound. The error text can be read after the exit because the pipe keeps it.
  EXPECT_EQ(emulator.Wait(), 2);
  EXPECT_NE(emulator.ReadErrors(1'000).find("needs a token"), std::string::npos);
}

TEST(ControlEndpointStartTest, AnAddressInUseFailsTheStartBeforeAnyOutput) {
  EchoServer taken(false);
  const std::string port = std::to_string(taken.Port());
  Emulator emulator;
  // --control is given a bare port here, and the message expected below shows that the loopback
  // address was filled in.
  ASSERT_TRUE(emulator.Start({"--control", port, "--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:9"}, false));
  EXPECT_EQ(emulator.Wait(), 3);
  EXPECT_NE(emulator.ReadErrors(1'000).find("control endpoint 127.0.0.1:" + port + ": "), std::string::npos);
  EXPECT_EQ(emulator.ReadLine(100), "");
}

TEST_F(ControlEndpointTest, RequestsItCannotServeGetAClearStatus) {
  Start();
  struct Case {
    std::string request;
    const char* status;
  };
  // 64 * 1024 + 1 is 65537 bytes. The request below announces its true length, so it is refused
  // for its size and not for a mismatch.
  const std::string huge(64 * 1024 + 1, '#');  // one byte more than a message may have
  for (const auto& c : std::vector<Case>{
           {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
           {"GET /health HTTP/2.0\r\n\r\n", "HTTP/1.1 400 "},
           {"GET /health HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 "},
           {"POST /message HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 "},
           {"POST /message HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nuse slow\r\n0\r\n\r\n", "HTTP/1.1 501 "},
           {"POST /message HTTP/1.1\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n" + huge,
            "HTTP/1.1 413 "},
           {"GET /health HTTP/1.1\r\nX-Padding: " + std::string(20'000, 'x') + "\r\n\r\n", "HTTP/1.1 431 "},
           {"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
       }) {
    const std::string answer = Raw(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request.substr(0, 60) << " -> " << answer.substr(0, 80);
  }
  // Two requests in one write get two answers, in order, on the connection.
  const std::string two = Raw(
      "POST /message HTTP/1.1\r\nContent-Length: 8\r\n\r\nuse slowGET /profiles HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The first answer's status line stands at position 0, so a search from 1 finds the second
  // answer. Its position is used again below, to make sure that the profile list belongs to the
  // second answer.
  const auto second = two.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << two;
  EXPECT_NE(two.find("{\"status\":0,"), std::string::npos) << two;
  EXPECT_NE(two.find("\"in_force\":\"slow\"", second), std::string::npos) << two;
  // A client that waits for "100 Continue" gets it before sending its body.
  const int fd = ConnectTcp(static_cast<std::uint16_t>(port_));
  // Content-Length 7 is the length of "use lan". Only the head is sent at first, so the server has
  // to speak before the body exists.
  const std::string head = "POST /message HTTP/1.1\r\nContent-Length: 7\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buffer[512];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  // Compares everything received, so a final answer sent along with the interim one would fail the
  // test.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "use lan", 7, MSG_NOSIGNAL), 7);
  const ssize_t m = ::recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(m, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(m)).rfind("HTTP/1.1 200 ", 0), 0u);
  ::close(fd);
  // The pair of requests above left "slow" in force, so "lan" proves that the body sent after the
  // interim answer was applied.
  EXPECT_EQ(nlohmann::json::parse(Client().Get("/profiles")->body)["in_force"], "lan");
}

// One line in front of a port: a route "main" and a profile "wan" in force.
TEST(OneLineFormTest, ListenUpstreamAndDelayAreEnoughForAShapedRoute) {
  EchoServer echo(false);
  Emulator emulator;
  const std::string lines = StartAndReadLines(
      &emulator, {"--listen", "127.0.0.1:0", "--upstream", "127.0.0.1:" + std::to_string(echo.Port()), "--delay", "20ms"});
  const std::uint16_t port = PortOf(lines, "main");
  ASSERT_NE(port, 0) << lines;
  EXPECT_EQ(lines.find("script "), std::string::npos) << lines;
  const int tcp = ConnectTcp(port);
  ASSERT_GE(tcp, 0);
  ASSERT_GT(RoundTripMs(tcp, "warm-up"), 0);
  // 20 ms in each direction make 40 ms for the round trip, less the margin.
  EXPECT_GE(RoundTripMs(tcp, "ping"), 40.0 - kEarly);
  ::close(tcp);
  emulator.Write("show\n");
  EXPECT_EQ(emulator.ReadLine(), "profile wan; profiles: wan; routes: main tcp 127.0.0.1:" + std::to_string(port));
  emulator.Write("help\n");
  EXPECT_EQ(emulator.ReadLine().rfind("messages: use NAME", 0), 0u);
  // A "show" inside a message is not the prompt's: the grammar rejects it.
  emulator.Write("show please\n");
  // Only a line the prompt knows is answered by it; the rest goes to the message parser, whose
  // errors carry a line and column.
  EXPECT_EQ(emulator.ReadLine().rfind("error: line 1, column 1:", 0), 0u);
}

TEST(OneLineFormTest, WithoutAScriptTheShippedOneIsReadAndNamed) {
  Emulator emulator;
  const std::string lines = StartAndReadLines(&emulator, {"--profile", "3g"});
  // With neither a script nor a route among the options, the start lines name the script that was
  // read; the one-line form above prints no such line.
  EXPECT_NE(lines.find("script "), std::string::npos) << lines;
  EXPECT_NE(lines.find("dat/gx_wan_emulation.usr"), std::string::npos) << lines;
  emulator.Write("show\n");
  EXPECT_EQ(emulator.ReadLine().rfind("profile 3g; profiles: lan dsl", 0), 0u);
  // Killing first closes the program's end of the error pipe, so ReadErrors stops at the end of
  // the text instead of waiting out its timeout.
  emulator.Kill();
  EXPECT_NE(emulator.ReadErrors(1'000).find("warning: no routes"), std::string::npos);
}

}  // namespace
}  // namespace nwemu::testing
