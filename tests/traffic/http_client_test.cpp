// The http generator's own HTTP/1.1 client against a scripted server on
// loopback: framing of bodies, keep-alive, and the faults of a bad server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "traffic/http_client.h"

namespace nwtraffic {
namespace {

using ::testing::HasSubstr;

// Serves every connection it accepts with `answers` in turn, one per request
// read, then closes it. An empty answer: read the request, answer nothing and
// hold the connection until the server stops; kHangUp: close without an
// answer.
const std::string kHangUp = "<hang up>";

// One background thread serves the connections one after another, and each connection gets the
// answers from the first one again. The constructor returns with the port already listening, so a
// client may connect at once. The destructor wakes whatever call the thread is blocked in and
// joins it.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) : m_answers(std::move(answers)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(m_listener, 8), 0);
    // The port was left at 0 in the bind, so the kernel chose a free one; it is read back here for
    // the clients.
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because Serve uses the listener set up above.
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // Set before the shutdowns, so that a loop they wake up finds the flag and ends.
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    // Ends a recv that waits on the current connection; -1 means there is none.
    if (const int c = m_current.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    // The listener is closed only after the join, so the thread cannot call accept4 on a number
    // that is closed or already reused.
    m_thread.join();
    ::close(m_listener);
  }

  std::uint16_t Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }
  // Returns a copy made under the lock, as the server thread may be writing the string.
  std::string FirstRequest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_firstRequest;
  }

 private:
  void Serve() {
    while (!m_stop) {
      // Blocks until a client connects. The destructor's shutdown of the listener makes it fail,
      // which is the normal way out.
      const int c = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++m_accepted;
      // Published so that the destructor can reach a connection on which this thread is blocked.
      m_current = c;
      for (const std::string& answer : m_answers) {
        // The request is read in full even when the answer is a hang-up, so the client sees the
        // close after sending and not while connecting.
        if (!ReadRequest(c) || answer == kHangUp) break;
        if (answer.empty()) {
          char byte;
          // Holds the connection open and drops what arrives. It ends when the client closes or
          // when the destructor shuts the socket down.
          while (!m_stop && ::recv(c, &byte, 1, 0) > 0) {
          }
          break;
        }
        std::size_t sent = 0;
        while (sent < answer.size()) {
          // send may take only part of a large answer, hence the loop. With MSG_NOSIGNAL a client
          // that has already given up, for instance on a malformed head, causes an error here and
          // not a SIGPIPE that would kill the test program.
          const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      // Cleared before the close, so that m_current does not go on naming a closed descriptor.
      m_current = -1;
      ::close(c);
    }
  }

  // Reads up to the blank line that ends a request's head. Anything received after it is dropped,
  // so this suits a client that sends no body and waits for each answer before the next request.
  // Returns false when the client closes or the read fails.
  bool ReadRequest(int c) {
    std::string request;
    char buffer[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the first request over all connections is kept.
    if (m_firstRequest.empty()) m_firstRequest = request;
    return true;
  }

  std::vector<std::string> m_answers;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  // Atomic, like the two below, because the test's thread and the server's thread both use them.
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_current{-1}, m_accepted{0};
  std::mutex m_mutex;
  std::string m_firstRequest;
  // Declared last, so every member the thread uses is constructed before it.
  std::thread m_thread;
};

constexpr std::int64_t kTimeoutUs = 5'000'000;

// An answer with an exact length and no word about closing, so the client may keep the connection.
std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Case {
  const char* name;
  std::string answer;
  int status;               // 0: the request fails
  std::uint64_t bodyBytes;  // or, when it fails, the error holds `error`
  // Looked for anywhere in the client's error; cases that succeed leave it out.
  const char* error = "";
};

// Each server has a single answer and then closes the connection. That close is part of several
// cases: it ends the body that has no length, and it cuts short those that promise more. Chunk
// sizes are hexadecimal: 3 and 10 make 3 + 16 = 19 bytes, and the 64 of the cut chunk promises
// 100.
TEST(HttpClient, FramesEachKindOfAnswerOrNamesItsFault) {
  const std::string big(200'000, 'b');
  // Its size line in the case below is 186a0, which is 100,000 in hexadecimal.
  const std::string chunkOf100k(100'000, 'c');
  const std::vector<Case> cases = {
      {"content-length", Ok("hello"), 200, 5},
      {"content-length over many reads", Ok(big), 200, big.size()},
      {"chunked, extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\n\r\n",
       200, 19},
      {"chunked, a chunk larger than the buffer",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n186a0\r\n" + chunkOf100k + "\r\n0\r\n\r\n", 200, 100'000},
      {"until the close", "HTTP/1.0 200 OK\r\n\r\nabcdef", 200, 6},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, 2},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0},
      {"not found, body read", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", 404, 3},
      {"status not digits", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", 0, 0, "malformed status line 'HTTP/1.1 2x0 OK'"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, 0, "malformed status line"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", 0, 0, "malformed header line 'broken'"},
      {"oversized header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(20'000, 'x') + "\r\n\r\n", 0, 0,
       "longer than 16384 bytes"},
      {"many headers, oversized head",
       [] {
         std::string head = "HTTP/1.1 200 OK\r\n";
         // Each line is only 17 bytes, but 1000 of them make 17,000, so the limit of 16384 has to
         // hold for the head as a whole and not just for one line.
         for (int i = 0; i < 1000; ++i) head += "X-H: 0123456789\r\n";
         return head + "\r\n";
       }(),
       0, 0, "response head longer than 16384 bytes"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", 0, 0, "bad Content-Length '1e3'"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 0, 0,
       "bad Content-Length"},
      {"gzip coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 0, 0,
       "unsupported Transfer-Encoding"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, 0,
       "malformed chunk size line 'zz'"},
      {"chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 0, 0,
       "chunk longer than its size line says"},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789", 0, 0,
       "connection closed mid-body after 10 of 1000 bytes"},
      {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n64\r\nabc", 0, 0,
       "connection closed mid-body after 3 bytes"},
      {"closed within the head", "HTTP/1.1 200 OK\r\nContent-Le", 0, 0, "connection closed within the response head"},
      {"closed before an answer", kHangUp, 0, 0, "connection closed before an answer"},
      {"closed within the status line", "HTTP/1.1 20", 0, 0, "connection closed within the status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    HttpClient client({"127.0.0.1", server.Port()}, 1000);
    HttpResponse response;
    std::string error;
    // The null pointer means that nothing can abort this request; only the timeout bounds it.
    const bool answered = client.Get("/x", kTimeoutUs, nullptr, &response, &error);
    if (c.status == 0) {
      EXPECT_FALSE(answered);
      EXPECT_THAT(error, HasSubstr(c.error));
      // Errors quote parts of the server's answer, and a line end from there must not get into the
      // message.
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
    } else {
      ASSERT_TRUE(answered) << error;
      EXPECT_EQ(response.status, c.status);
      // Counts the content alone, without chunk size lines or trailers.
      EXPECT_EQ(response.bodyBytes, c.bodyBytes);
      EXPECT_GT(response.headersNs, 0);
    }
  }
}

TEST(HttpClient, KeepsOneConnectionAcrossAnswersOfEveryFraming) {
  // The framings are mixed on purpose: if the client left any byte of one answer unread, such as
  // the line end after the last chunk, it would turn up in front of the next status line.
  ScriptedServer server({Ok("one"), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
                         Ok(std::string(70'000, 'z')), Ok("four")});
  HttpClient client({"127.0.0.1", server.Port()}, 1000);
  const std::uint64_t expected[] = {3, 2, 70'000, 4};
  for (const std::uint64_t bytes : expected) {
    HttpResponse response;
    std::string error;
    ASSERT_TRUE(client.Get("/kept", kTimeoutUs, nullptr, &response, &error)) << error;
    EXPECT_EQ(response.bodyBytes, bytes);
  }
  // Checked from both sides: the client opened one connection and the server accepted one.
  EXPECT_EQ(client.Connects(), 1u);
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_THAT(server.FirstRequest(),
              HasSubstr("GET /kept HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"));
}

TEST(HttpClient, SendsAgainOnANewConnectionWhenTheKeptOneWasClosed) {
  // One answer per connection, without saying so: the second request finds
  // the kept connection closed and must not be booked a failure.
  ScriptedServer server({Ok("a")});
  HttpClient client({"127.0.0.1", server.Port()}, 1000);
  for (int i = 0; i < 3; ++i) {
    HttpResponse response;
    std::string error;
    ASSERT_TRUE(client.Get("/", kTimeoutUs, nullptr, &response, &error)) << "request " << i << ": " << error;
    EXPECT_EQ(response.bodyBytes, 1u);
  }
  // The first request opens a connection, and the second and third each find theirs closed and
  // open another.
  EXPECT_EQ(client.Connects(), 3u);
}

TEST(HttpClient, ClosesAfterAnAnswerThatSaysSo) {
  // The second answer has five bytes. A client that stayed on the connection would get it and fail
  // the body check below, while a new connection starts again with the one-byte answer.
  ScriptedServer server({"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\na", Ok("never")});
  HttpClient client({"127.0.0.1", server.Port()}, 1000);
  for (int i = 0; i < 2; ++i) {
    HttpResponse response;
    std::string error;
    ASSERT_TRUE(client.Get("/", kTimeoutUs, nullptr, &response, &error)) << error;
    EXPECT_EQ(response.bodyBytes, 1u);
  }
  EXPECT_EQ(client.Connects(), 2u);
}

TEST(HttpClient, NamesTheTimeoutOfAnUnansweredRequest) {
  // The empty answer makes the server read the request and then keep silent with the connection
  // open, so only the client's own timeout can end the wait.
  ScriptedServer server({""});
  HttpClient client({"127.0.0.1", server.Port()}, 1000);
  HttpResponse response;
  std::string error;
  // The limit is given in microseconds, and the error names it in milliseconds.
  EXPECT_FALSE(client.Get("/", 200'000, nullptr, &response, &error));
  EXPECT_EQ(error, "no answer within 200 ms");
  // A timed-out request is not sent again.
  EXPECT_EQ(client.Connects(), 1u);
}

TEST(HttpClient, AnAbortEndsAWaitingRequest) {
  ScriptedServer server({""});
  HttpClient client({"127.0.0.1", server.Port()}, 1000);
  std::atomic<bool> abort{false};
  std::thread aborter([&] {
    // Gives the client time to send its request and begin waiting before the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    abort = true;
  });
  HttpResponse response;
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // An EXPECT and not an ASSERT: returning here would destroy a thread that is not yet joined,
  // which terminates the program.
  EXPECT_FALSE(client.Get("/", 60'000'000, &abort, &response, &error));
  aborter.join();
  EXPECT_EQ(error, "aborted");
  // Far below the request's own minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(HttpClient, NamesARefusedConnection) {
  std::uint16_t port = 0;
  {
    // Started only to learn a port number. The block's end stops the server, so nothing of this
    // test listens there when the client connects.
    ScriptedServer closed({Ok("")});
    port = closed.Port();
  }
  HttpClient client({"127.0.0.1", port}, 1000);
  HttpResponse response;
  std::string error;
  EXPECT_FALSE(client.Get("/", kTimeoutUs, nullptr, &response, &error));
  // Only the beginning is compared: it shows that the connect failed, not a later step.
  EXPECT_THAT(error, HasSubstr("connect: "));
}

}  // namespace
}  // namespace nwtraffic
