// A small HTTP/1.1 client for the http generator: GET on one kept-alive
// connection, bodies framed by Content-Length, chunked or the connection's
// close, a deadline per request and a bound on the response's head. Plain TCP
// only, so that the host needs no TLS or compression library to load it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "traffic/sockets.h"

namespace nwtraffic {

struct HttpResponse {
  int status = 0;
  std::int64_t headersNs = 0;  // MonotonicNs() once the status line and headers were in
  std::uint64_t bodyBytes = 0;
};

class HttpClient {
 public:
  // Status line and headers of one response may take at most this many bytes.
  static constexpr std::size_t kMaxHeadBytes = 16 * 1024;

  HttpClient(Address target, int connectTimeoutMs);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET of `path`, answered within `timeoutUs` of the call; the body is
  // counted and dropped. False with a one-line `*error` when it fails (the
  // connection is closed then). `abort`, when set by another thread, ends the
  // request within a few milliseconds.
  bool Get(const std::string& path, std::int64_t timeoutUs, const std::atomic<bool>* abort, HttpResponse* response,
           std::string* error);

  // Connections opened so far, to tell that keep-alive holds one.
  std::uint64_t Connects() const noexcept { return m_connects; }

 private:
  enum class Wait { kReady, kTimedOut, kAborted };
  bool Exchange(const std::string& request, std::int64_t deadlineNs, const std::atomic<bool>* abort,
                HttpResponse* response, std::string* error, bool* nothingBack);
  bool SendAll(const std::string& request, std::int64_t deadlineNs, const std::atomic<bool>* abort, std::string* error);
  // More bytes into m_buffer; false on failure or on the far end's close
  // (`*closed` tells which).
  bool Fill(std::int64_t deadlineNs, const std::atomic<bool>* abort, std::string* error, bool* closed);
  // The next line, without its end, of at most `limit` bytes; an error
  // names `what` and, when given, `shownLimit` (the bound of the whole head).
  bool ReadLine(std::size_t limit, std::int64_t deadlineNs, const std::atomic<bool>* abort, std::string* line,
                std::string* error, const char* what, std::size_t shownLimit = 0);
  Wait WaitFor(short events, std::int64_t deadlineNs, const std::atomic<bool>* abort);
  void Close();

  Address m_target;
  std::string m_hostHeader;
  int m_connectTimeoutMs;
  int m_fd = -1;
  std::uint64_t m_connects = 0;
  std::int64_t m_timeoutUs = 0;
  // Bytes read and not yet taken: m_buffer[m_begin, m_end).
  std::vector<char> m_buffer;
  std::size_t m_begin = 0, m_end = 0;
  // Bytes read since the request went out, and whether the next read should
  // wait for the socket first (nothing can be in just after a request).
  std::uint64_t m_received = 0;
  bool m_waitFirst = false;
  // The far end closed or reset the connection.
  bool m_broken = false;
};

}  // namespace nwtraffic
