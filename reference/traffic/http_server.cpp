/*
 * Answers GET requests with bodies of filler bytes over asio, one session per accepted connection.
 * A session loops: it reads until a whole head is buffered, parses it, writes the answer and
 * starts again with the bytes left over. It has one asynchronous operation pending at a time, so
 * its fields need no lock, and that operation's handler holds the reference that keeps it alive.
 * Bind has to succeed before Accept is called.
 */
#include "traffic/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

namespace nwtraffic {
namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxHead = 16 * 1024;
// Size of one read, and the most body bytes handed to a single write.
constexpr std::size_t kChunk = 64 * 1024;

// Writes point into this block without copying it, so it must not change and must outlive them.
const std::string& Filler() {
  static const std::string filler(kChunk, 'x');
  return filler;
}

bool SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// Lives through the shared pointers its handlers capture: when one returns without starting
// another operation, the last reference goes and the socket closes with it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::int64_t spendNs, std::atomic<std::uint64_t>* answers)
      : m_socket(std::move(socket)), m_spendNs(spendNs), m_answers(answers), m_buffer(kChunk) {}

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object.
  void Begin() {
    asio::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    Next();
  }

 private:
  // Serves the next request whole in what has been read, or reads more.
  void Next() {
    // The previous request's body has to go before a head is searched for, or it would be parsed
    // as one. With 100 to skip and 30 buffered, 30 are dropped, 70 remain and another read
    // follows.
    if (m_skip != 0) {
      const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(m_skip, m_pending.size()));
      m_pending.erase(0, dropped);
      m_skip -= dropped;
      if (m_skip != 0) return ReadMore();
    }
    const std::size_t end = m_pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Without the blank line there is no telling where the next request begins, so this answer
      // also ends the connection.
      if (m_pending.size() > kMaxHead) return Answer(HttpRequest{431, 0, 0, false});
      return ReadMore();
    }
    const HttpRequest request = ParseHttpRequest(m_pending.substr(0, end));
    // The 4 is the length of the blank line's marker. Bytes after it stay in m_pending and are
    // taken up once this answer is written.
    m_pending.erase(0, end + 4);
    m_skip = request.skipBytes;
    Answer(request);
  }

  void ReadMore() {
    m_socket.async_read_some(asio::buffer(m_buffer), [self = shared_from_this()](asio::error_code error, std::size_t n) {
      if (error) return;
      self->m_pending.append(self->m_buffer.data(), n);
      self->Next();
    });
  }

  void Answer(const HttpRequest& request) {
    SpendThreadCpu(m_spendNs);
    // Any status but 200 closes the connection, whatever the parser said about keeping it.
    m_keepAlive = request.keepAlive && request.status == 200;
    const std::uint64_t body = request.status == 200 ? request.bodyBytes : 0;
    // Kept in a member because the asynchronous write only refers to the text and still reads it
    // after this method has returned.
    m_head = "HTTP/1.1 " + std::to_string(request.status) + " " + Reason(request.status) +
             "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body) +
             (m_keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    m_bodyLeft = body;
    m_answers->fetch_add(1, std::memory_order_relaxed);
    WriteHeadAndBody();
  }

  void WriteHeadAndBody() {
    // The head goes with the body's first piece.
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(m_bodyLeft, kChunk - std::min(kChunk, m_head.size())));
    // For /1m on a kept connection the head takes 84 bytes, so 65452 body bytes go with it and
    // 934548 are left to WriteBody; /1k and /64k fit into this one write.
    m_bodyLeft -= first;
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(m_head), asio::buffer(Filler().data(), first)};
    asio::async_write(m_socket, pieces, [self = shared_from_this()](asio::error_code error, std::size_t) {
      if (!error) self->WriteBody();
    });
  }

  // Comes back through each write's handler until nothing is left, then returns to Next, or shuts
  // the sending side if the connection is not kept.
  void WriteBody() {
    if (m_bodyLeft == 0) {
      if (!m_keepAlive) {
        asio::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      return Next();
    }
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(m_bodyLeft, kChunk));
    m_bodyLeft -= piece;
    asio::async_write(m_socket, asio::buffer(Filler().data(), piece), [self = shared_from_this()](asio::error_code error, std::size_t) {
      if (!error) self->WriteBody();
    });
  }

  tcp::socket m_socket;
  std::int64_t m_spendNs;
  std::atomic<std::uint64_t>* m_answers;
  std::vector<char> m_buffer;
  std::string m_pending, m_head;
  std::uint64_t m_skip = 0, m_bodyLeft = 0;
  bool m_keepAlive = true;
};

}  // namespace

void SpendThreadCpu(std::int64_t ns) {
  if (ns <= 0) return;
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // The thread's CPU clock stands still while the thread is off the processor, so a preempted spin
  // goes on until it has used `ns` itself.
  const std::int64_t until = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + ns;
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while (static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec < until);
}

int ListenBacklog(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  // For a listening socket Linux reports the backlog's limit in tcpi_sacked and the connections
  // waiting in tcpi_unacked.
  return static_cast<int>(info.tcpi_sacked);
}

HttpRequest ParseHttpRequest(const std::string& head) {
  HttpRequest request;
  std::string_view rest(head);
  const std::size_t lineEnd = rest.find("\r\n");
  const std::string_view line = rest.substr(0, lineEnd);
  rest = lineEnd == std::string_view::npos ? std::string_view{} : rest.substr(lineEnd + 2);
  const std::size_t space1 = line.find(' ');
  const std::size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos) return HttpRequest{400, 0, 0, false};
  const std::string_view method = line.substr(0, space1);
  const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
  const std::string_view version = line.substr(space2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return HttpRequest{400, 0, 0, false};
  // The version sets the default, which a Connection header may overturn below.
  request.keepAlive = version == "HTTP/1.1";
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return HttpRequest{400, 0, 0, false};
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = Trim(field.substr(colon + 1));
    if (SameWord(name, "Connection")) {
      if (SameWord(value, "close")) request.keepAlive = false;
      if (SameWord(value, "keep-alive")) request.keepAlive = true;
    } else if (SameWord(name, "Content-Length")) {
      const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), request.skipBytes);
      // The whole value must be a number: "12x" stops early and one beyond 64 bits gives an error,
      // so both end in 400.
      if (error != std::errc{} || at != value.data() + value.size()) return HttpRequest{400, 0, 0, false};
    } else if (SameWord(name, "Transfer-Encoding")) {
      // A chunked body cannot be skipped without decoding it; no load sends one.
      return HttpRequest{400, 0, 0, false};
    }
  }
  if (method != "GET") return HttpRequest{405, 0, request.skipBytes, request.keepAlive};
  // "/1k?n=5" is served as "/1k"; without a question mark find gives npos and substr keeps the
  // whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/1k") {
    request.bodyBytes = 1000;
  } else if (path == "/64k") {
    request.bodyBytes = 64000;
  } else if (path == "/1m") {
    request.bodyBytes = 1000000;
  } else if (path.substr(0, 7) == "/bytes/" && path.size() > 7 && path.size() <= 16) {
    // The length test leaves 1 to 9 digits, so the largest body is 999999999 bytes and the number
    // cannot overflow.
    const std::string_view digits = path.substr(7);
    const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), request.bodyBytes);
    if (error != std::errc{} || at != digits.data() + digits.size()) request.status = 404;
  } else {
    request.status = 404;
  }
  // For "/bytes/12x" from_chars has already stored 12, which must not remain beside the 404.
  if (request.status != 200) request.bodyBytes = 0;
  return request;
}

// Each step runs only if those before it succeeded, so the message tells the first failure; an
// empty string means success.
std::string HttpServer::Bind(const tcp::endpoint& endpoint) {
  asio::error_code error;
  m_acceptor.open(endpoint.protocol(), error);
  if (!error) m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  const int on = 1;
  if (!error && ::setsockopt(m_acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    error = asio::error_code(errno, asio::system_category());
  }
  if (!error) m_acceptor.bind(endpoint, error);
  // The kernel caps the backlog at net.core.somaxconn.
  if (!error) m_acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return "cannot listen on " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
           " (http): " + error.message();
  }
  return {};
}

// Keeps one accept pending by calling itself again. The handler holds a bare `this`, so on
// operation_aborted, which destroying the acceptor also causes, it returns before touching the
// object.
void HttpServer::Accept() {
  m_acceptor.async_accept([this](asio::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) std::make_shared<Session>(std::move(socket), m_spendNs, m_answers)->Begin();
    Accept();
  });
}

}  // namespace nwtraffic
