/*
 * Fetches one path at a time with GET over a TCP connection it keeps open between calls. Get
 * connects when needed and calls Exchange, which sends the request, parses the head and counts the
 * body without keeping it. Unread bytes lie in m_buffer between m_begin and m_end; Fill adds to
 * them, ReadLine and the body loops take from them. After the connect, waits go through WaitFor,
 * which knows one deadline per Get and the abort flag. m_broken and m_received tell Get whether a
 * failed exchange on a reused connection may be repeated.
 */
#include "traffic/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "traffic/wire.h"

namespace nwtraffic {
namespace {

// Read buffer: the largest head fits with room for the body's first bytes.
constexpr std::size_t kBufferBytes = 64 * 1024;
// ReadLine gives up on a line once more than its limit is unread. Were the buffer no larger than
// that limit, it could fill up first, and recv with no room returns 0, which Fill takes for a
// close.
static_assert(kBufferBytes > HttpClient::kMaxHeadBytes);
// A chunk's size line (hex digits and extensions).
constexpr std::size_t kMaxChunkLine = 1024;
// How often a wait looks at the abort flag.
constexpr std::int64_t kAbortSliceNs = 10'000'000;
// Interim (1xx) answers skipped before the final one.
constexpr int kMaxInterim = 4;

// Only `a` is folded, so `b` must be given in lower case.
bool SameName(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A line of the peer's, quoted in an error: printable and short.
std::string Quoted(const std::string& line) {
  std::string out = "'";
  for (std::size_t i = 0; i < line.size() && i < 60; ++i) {
    const char c = line[i];
    out += c >= 0x20 && c < 0x7f ? c : '?';
  }
  if (line.size() > 60) out += "...";
  return out + "'";
}

// "HTTP/1.x DDD reason": the status, or 0 when the line is not one.
int ParseStatusLine(const std::string& line, bool* http10) {
  // The version takes positions 0 to 7, a space 8 and the code 9 to 11, so 12 characters are
  // enough; the reason may be missing.
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return 0;
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return 0;
  *http10 = line[7] == '0';
  return status;
}

bool ParseLength(const std::string& text, std::uint64_t* length) {
  // 18 decimal digits fit in 64 bits, so stoull cannot throw. A sign or a blank is refused.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *length = std::stoull(text);
  return true;
}

// A chunk's size line: hex digits, then extensions after ';'.
bool ParseChunkSize(const std::string& line, std::uint64_t* size) {
  // For "1A ;x=1" the digits are "1A", which is 26. At most 15 of them keep the value below 2^60.
  const std::string digits = Trim(line.substr(0, line.find(';')));
  if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  *size = std::stoull(digits, nullptr, 16);
  return true;
}

}  // namespace

HttpClient::HttpClient(Address target, int connectTimeoutMs)
    : m_target(std::move(target)), m_connectTimeoutMs(connectTimeoutMs), m_buffer(kBufferBytes) {
  // An IPv6 literal needs brackets to set it apart from the port: ::1 and 80 become [::1]:80.
  const bool v6 = m_target.host.find(':') != std::string::npos;
  m_hostHeader = (v6 ? "[" + m_target.host + "]" : m_target.host) + ":" + std::to_string(m_target.port);
}

HttpClient::~HttpClient() { Close(); }

void HttpClient::Close() {
  CloseSocket(m_fd);
  // Unread bytes belong to the closed connection; kept, they would be parsed as the next answer.
  m_begin = m_end = 0;
}

bool HttpClient::Get(const std::string& path, std::int64_t timeoutUs, const std::atomic<bool>* abort,
                     HttpResponse* response, std::string* error) {
  m_timeoutUs = timeoutUs;
  // Both attempts share this deadline, so a repeat gets just the time left. Connecting has its own
  // limit.
  const std::int64_t deadlineNs = MonotonicNs() + timeoutUs * 1000;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + m_hostHeader + "\r\n\r\n";
  // A kept-alive connection the server has closed meanwhile fails before any
  // answer; a GET may be sent again then, once, on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = m_fd >= 0;
    if (!reused) {
      std::string why;
      m_fd = ConnectTcp(m_target, m_connectTimeoutMs, &why);
      if (m_fd < 0) {
        *error = "connect: " + why;
        return false;
      }
      ++m_connects;
    }
    *response = HttpResponse{};
    bool nothingBack = false;
    if (Exchange(request, deadlineNs, abort, response, error, &nothingBack)) return true;
    Close();
    // A failure on a fresh connection is final, as is one after part of an answer has come.
    if (!(reused && nothingBack)) return false;
  }
  return false;
}

bool HttpClient::Exchange(const std::string& request, std::int64_t deadlineNs, const std::atomic<bool>* abort,
                          HttpResponse* response, std::string* error, bool* nothingBack) {
  m_broken = false;
  m_received = 0;
  if (!SendAll(request, deadlineNs, abort, error)) {
    *nothingBack = m_broken;
    return false;
  }
  m_waitFirst = true;
  int status = 0;
  bool http10 = false, chunked = false, closeAfter = false, hasLength = false;
  std::uint64_t length = 0;
  for (int interim = 0;; ++interim) {
    std::size_t headBytes = 0;
    std::string line;
    // A timeout or an abort leaves m_broken false, so neither leads to a repeat; nor does a break
    // after the first byte.
    if (!ReadLine(kMaxHeadBytes, deadlineNs, abort, &line, error, "status line")) {
      *nothingBack = m_broken && m_received == 0 && m_begin == m_end;
      return false;
    }
    headBytes += line.size() + 2;
    status = ParseStatusLine(line, &http10);
    if (status == 0) {
      *error = "malformed status line " + Quoted(line);
      return false;
    }
    // Each interim answer has a head of its own, and its headers must not carry over to the final
    // one.
    chunked = closeAfter = hasLength = false;
    bool keepAlive = false;
    length = 0;
    for (;;) {
      // The limit is what the head has left. It is clamped at 0 because a status line of full
      // length plus its 2 end bytes already exceeds the maximum, and the unsigned subtraction
      // would wrap.
      if (!ReadLine(kMaxHeadBytes - std::min(headBytes, kMaxHeadBytes), deadlineNs, abort, &line, error,
                    "response head", kMaxHeadBytes)) {
        return false;
      }
      headBytes += line.size() + 2;
      if (headBytes > kMaxHeadBytes) {
        *error = "response head longer than " + std::to_string(kMaxHeadBytes) + " bytes";
        return false;
      }
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) {
        *error = "malformed header line " + Quoted(line);
        return false;
      }
      const std::string name = line.substr(0, colon);
      const std::string value = Trim(line.substr(colon + 1));
      if (SameName(name, "content-length")) {
        std::uint64_t parsed = 0;
        // A repeated Content-Length is accepted if it says the same; with two lengths the body's
        // end would be unclear.
        if (!ParseLength(value, &parsed) || (hasLength && parsed != length)) {
          *error = "bad Content-Length " + Quoted(value);
          return false;
        }
        hasLength = true;
        length = parsed;
      } else if (SameName(name, "transfer-encoding")) {
        const std::string coding = Lower(value);
        if (coding != "chunked") {
          *error = "unsupported Transfer-Encoding " + Quoted(value);
          return false;
        }
        chunked = true;
      } else if (SameName(name, "connection")) {
        const std::string option = Lower(value);
        if (option.find("close") != std::string::npos) closeAfter = true;
        if (option.find("keep-alive") != std::string::npos) keepAlive = true;
      }
    }
    if (http10 && !keepAlive) closeAfter = true;
    if (status >= 200 || status == 101) break;
    if (interim + 1 >= kMaxInterim) {
      *error = "more than " + std::to_string(kMaxInterim) + " interim answers";
      return false;
    }
  }
  response->status = status;
  response->headersNs = MonotonicNs();

  std::string why;
  bool closed = false;
  // Takes `count` bytes of body, reading as needed; false when the
  // connection fails or closes first.
  auto take = [&](std::uint64_t count) {
    while (count > 0) {
      // Buffered bytes go first: for 100 bytes with 30 unread, 30 are taken and the other 70 read.
      // Bytes beyond the count stay in the buffer for the next line.
      if (m_begin == m_end && !Fill(deadlineNs, abort, &why, &closed)) return false;
      const auto n = std::min<std::uint64_t>(count, m_end - m_begin);
      m_begin += static_cast<std::size_t>(n);
      count -= n;
      response->bodyBytes += n;
    }
    return true;
  };
  auto midBody = [&](const std::string& expected) {
    *error = closed ? "connection closed mid-body after " + std::to_string(response->bodyBytes) + expected + " bytes"
                    : why;
    return false;
  };

  if (status == 204 || status == 304 || status < 200) {
    // No body by definition; after 101 the connection speaks another protocol.
    if (status == 101) closeAfter = true;
  } else if (chunked) {
    // Chunks decide the body's end even when a Content-Length came too. The lines "5", "hello",
    // "0" and an empty one make a body of 5 bytes.
    for (;;) {
      std::string line;
      if (!ReadLine(kMaxChunkLine, deadlineNs, abort, &line, error, "chunk size line")) return false;
      std::uint64_t size = 0;
      if (!ParseChunkSize(line, &size)) {
        *error = "malformed chunk size line " + Quoted(line);
        return false;
      }
      // The last chunk has no data, but the trailers after it must still be read, or the next Get
      // would take them for its status line.
      if (size == 0) break;
      if (!take(size)) return midBody("");
      // The data must be followed directly by a line end: with a size of 3 and "hello", the rest
      // "lo" shows the mismatch.
      if (!ReadLine(kMaxChunkLine, deadlineNs, abort, &line, error, "chunk's end")) return false;
      if (!line.empty()) {
        *error = "chunk longer than its size line says";
        return false;
      }
    }
    // Trailers, up to the empty line.
    std::size_t trailerBytes = 0;
    for (;;) {
      std::string line;
      // The trailers have a budget of their own; once it is used up, the empty line alone still
      // passes the limit of 0.
      if (!ReadLine(kMaxHeadBytes - std::min(trailerBytes, kMaxHeadBytes), deadlineNs, abort, &line, error,
                    "trailers", kMaxHeadBytes)) {
        return false;
      }
      trailerBytes += line.size() + 2;
      if (line.empty()) break;
    }
  } else if (hasLength) {
    if (!take(length)) return midBody(" of " + std::to_string(length));
  } else {
    // Neither length nor chunks: the body ends with the connection.
    do {
      // Body bytes that came with the head are counted before reading more. Here the far end's
      // close is the normal end, so the loop's last Fill is expected to fail.
      response->bodyBytes += m_end - m_begin;
      m_begin = m_end;
    } while (Fill(deadlineNs, abort, &why, &closed));
    if (!closed) {
      *error = why;
      return false;
    }
    closeAfter = true;
  }
  if (closeAfter) Close();
  return true;
}

bool HttpClient::SendAll(const std::string& request, std::int64_t deadlineNs, const std::atomic<bool>* abort,
                         std::string* error) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where the default SIGPIPE
    // would end the process.
    const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const Wait wait = WaitFor(POLLOUT, deadlineNs, abort);
      if (wait == Wait::kReady) continue;
      *error = wait == Wait::kAborted ? "aborted" : "no answer within " + std::to_string(m_timeoutUs / 1000) + " ms";
      return false;
    }
    m_broken = errno == EPIPE || errno == ECONNRESET;
    *error = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool HttpClient::Fill(std::int64_t deadlineNs, const std::atomic<bool>* abort, std::string* error, bool* closed) {
  *closed = false;
  if (m_begin == m_end) m_begin = m_end = 0;
  // Unread bytes move to the front when the tail has no room left; ReadLine corrects its search
  // position afterwards.
  if (m_end == m_buffer.size() && m_begin > 0) {
    std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
  }
  for (;;) {
    if (m_waitFirst) {
      // Just after a request the answer cannot be in yet: wait, then read.
      m_waitFirst = false;
      const Wait wait = WaitFor(POLLIN, deadlineNs, abort);
      if (wait != Wait::kReady) {
        *error = wait == Wait::kAborted ? "aborted" : "no answer within " + std::to_string(m_timeoutUs / 1000) + " ms";
        return false;
      }
    }
    const ssize_t n = ::recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
    if (n > 0) {
      m_end += static_cast<std::size_t>(n);
      m_received += static_cast<std::uint64_t>(n);
      return true;
    }
    if (n == 0) {
      m_broken = true;
      *closed = true;
      *error = "connection closed by the far end";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      m_waitFirst = true;
      continue;
    }
    m_broken = errno == ECONNRESET;
    *error = std::string("recv: ") + std::strerror(errno);
    return false;
  }
}

bool HttpClient::ReadLine(std::size_t limit, std::int64_t deadlineNs, const std::atomic<bool>* abort,
                          std::string* line, std::string* error, const char* what, std::size_t shownLimit) {
  std::size_t searched = m_begin;
  for (;;) {
    const char* from = m_buffer.data() + searched;
    const auto* newline = static_cast<const char*>(std::memchr(from, '\n', m_end - searched));
    if (newline != nullptr) {
      const auto stop = static_cast<std::size_t>(newline - m_buffer.data());
      std::size_t lineEnd = stop;
      // A bare line feed ends a line too. Neither end byte counts toward the limit.
      if (lineEnd > m_begin && m_buffer[lineEnd - 1] == '\r') --lineEnd;
      if (lineEnd - m_begin > limit) break;
      line->assign(m_buffer.data() + m_begin, lineEnd - m_begin);
      m_begin = stop + 1;
      return true;
    }
    searched = m_end;
    if (m_end - m_begin > limit) break;
    // If m_begin is 100 and Fill moves the bytes to 0, the search position must drop by the same
    // 100.
    const std::size_t shift = m_begin;
    bool closed = false;
    std::string why;
    if (!Fill(deadlineNs, abort, &why, &closed)) {
      *error = closed ? std::string("connection closed within the ") + what : why;
      if (closed && m_received == 0) *error = "connection closed before an answer";
      return false;
    }
    // Fill may have moved the unread bytes to the front.
    searched -= shift - m_begin;
  }
  *error = std::string(what) + " longer than " + std::to_string(shownLimit != 0 ? shownLimit : limit) + " bytes";
  return false;
}

HttpClient::Wait HttpClient::WaitFor(short events, std::int64_t deadlineNs, const std::atomic<bool>* abort) {
  for (;;) {
    if (abort != nullptr && abort->load(std::memory_order_relaxed)) return Wait::kAborted;
    const std::int64_t left = deadlineNs - MonotonicNs();
    if (left <= 0) return Wait::kTimedOut;
    pollfd fd{m_fd, events, 0};
    // With a flag, 2 s left are waited in slices of 10 ms, so an abort is seen within about that
    // time; without one the whole rest is a single wait.
    const int ready = PollFor(&fd, 1, abort != nullptr ? std::min(left, kAbortSliceNs) : left);
    if (ready > 0) return Wait::kReady;
    if (ready < 0 && errno != EINTR) return Wait::kReady;  // the read or write then names the fault
  }
}

}  // namespace nwtraffic
