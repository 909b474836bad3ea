// Loopback echo servers and round trips for the Windows tests.
#include "loopback_echo.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

namespace nwtest {
namespace {

// Winsock for the whole test program.
struct Winsock {
  // Runs while the program's globals are constructed, before main, so no test has to start Winsock
  // itself.
  Winsock() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
} g_winsock;

}  // namespace

EchoServer::EchoServer(bool udp, std::size_t abortAfter) {
  m_socket = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  // The zeroed port lets the system pick a free one; getsockname then reads it back for Port().
  // Binding happens here, before any thread starts, so a client can use the port once the
  // constructor returns.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  if (udp) {
    m_main = std::thread([this] {
      // Larger than the biggest UDP payload (65507 bytes over IPv4), so no datagram is cut short.
      char buffer[65536];
      for (;;) {
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n = ::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (m_stop) return;
        // A failed receive is skipped rather than ending the loop: Windows can report an earlier
        // reply's unreachable port here. An empty datagram (n of 0) is echoed too.
        if (n >= 0) ::sendto(m_socket, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      }
    });
    return;
  }
  ::listen(m_socket, 16);
  m_main = std::thread([this, abortAfter] {
    for (;;) {
      const SOCKET peer = ::accept(m_socket, nullptr, nullptr);
      if (m_stop || peer == INVALID_SOCKET) {
        if (peer != INVALID_SOCKET) ::closesocket(peer);
        return;
      }
      std::lock_guard<std::mutex> hold(m_lock);
      m_peers.push_back(peer);
      // The slot is an index, not a reference, because later push_backs may move the vector's
      // elements. It is computed while m_lock is held.
      m_peerThreads.emplace_back([this, peer, slot = m_peers.size() - 1, abortAfter] {
        char buffer[65536];
        for (std::size_t echoed = 0;;) {
          // Never reads past the limit: with abortAfter 100 and 60 bytes echoed it asks for at
          // most 40, so the count lands exactly on 100 and the subtraction can't wrap.
          const int want = abortAfter == 0 ? static_cast<int>(sizeof buffer)
                                           : static_cast<int>(std::min(sizeof buffer, abortAfter - echoed));
          const int n = ::recv(peer, buffer, want, 0);
          if (n <= 0 || ::send(peer, buffer, n, 0) != n) return;
          echoed += static_cast<std::size_t>(n);
          if (abortAfter != 0 && echoed >= abortAfter) {
            // Linger on with zero seconds makes closesocket reset the connection instead of
            // closing it gracefully.
            const linger abortive{1, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
            // Closing and clearing the slot under one lock keeps the destructor from shutting down
            // a handle already closed here.
            std::lock_guard<std::mutex> closing(m_lock);
            ::closesocket(peer);
            m_peers[slot] = INVALID_SOCKET;
            return;
          }
        }
      });
    }
  });
}

// The accepting thread is joined first, so no peer or peer thread can be added while the lists are
// walked. Shutdown then wakes peer threads blocked in recv, and their sockets are closed only
// after the joins.
EchoServer::~EchoServer() {
  m_stop = true;
  ::closesocket(m_socket);  // wakes the accept or receive
  m_main.join();
  std::unique_lock<std::mutex> hold(m_lock);
  for (const SOCKET peer : m_peers) {
    if (peer != INVALID_SOCKET) ::shutdown(peer, SD_BOTH);
  }
  hold.unlock();  // a thread that aborts its connection takes the lock
  for (auto& thread : m_peerThreads) thread.join();
  for (const SOCKET peer : m_peers) {
    if (peer != INVALID_SOCKET) ::closesocket(peer);
  }
}

// The caller owns the returned socket. For UDP, connect only fixes the peer address, so success
// doesn't show that anything listens there.
SOCKET Connect(std::uint16_t port, bool udp) {
  const SOCKET s = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  const BOOL on = TRUE;
  if (!udp) ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return s;
}

// The timeout applies to each recv, not to the whole trip, so a reply arriving in pieces may take
// longer in total.
double RoundTripMs(SOCKET socket, const std::string& request, int timeoutMs) {
  const DWORD timeout = static_cast<DWORD>(timeoutMs);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  const auto start = std::chrono::steady_clock::now();
  if (::send(socket, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) return -1;
  std::size_t got = 0;
  char buffer[4096];
  // TCP may deliver the echo in several pieces, so the loop counts bytes; their content isn't
  // compared.
  while (got < request.size()) {
    const int n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    got += static_cast<std::size_t>(n);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Needs a count of at least 1. Five trips give the third smallest; an even count gives the upper
// of the middle two, so four also give the third.
double MedianRoundTripMs(SOCKET socket, int count, int pauseMs) {
  std::vector<double> trips;
  for (int i = 0; i < count; ++i) {
    if (pauseMs > 0) ::Sleep(static_cast<DWORD>(pauseMs));
    const double ms = RoundTripMs(socket, "ping");
    if (ms < 0) return -1;
    trips.push_back(ms);
  }
  std::sort(trips.begin(), trips.end());
  return trips[trips.size() / 2];
}

}  // namespace nwtest
