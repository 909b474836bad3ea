// Small blocking-with-deadline socket helpers for the generators: the load
// threads drive their own sockets with poll, without an event loop.
#pragma once

#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace nwtraffic {

// A numeric IPv4 or IPv6 address ("127.0.0.1", "::1", "[::1]") and a port.
struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT", "[V6]:PORT"; "localhost" is taken as 127.0.0.1.
bool ParseAddress(const std::string& text, Address* out, std::string* error);

// A connected, non-blocking TCP socket with TCP_NODELAY, or -1 with `error`
// ("connection refused", "timed out after 1000 ms", ...).
int ConnectTcp(const Address& address, int timeoutMs, std::string* error);
// A connected, non-blocking UDP socket, or -1 with `error`.
int ConnectUdp(const Address& address, std::string* error);

void CloseSocket(int& fd);

// Where the calling thread's sockets come from: socket() unless a source is
// in force, such as a host's packet network, which hands out sockets of its
// emulator's network (`family` AF_INET or AF_INET6, `type` SOCK_STREAM or
// SOCK_DGRAM; a non-blocking socket, or -1 with `error`).
using SocketSource = std::function<int(int family, int type, std::string* error)>;
const SocketSource& ThreadSocketSource();
class ScopedSocketSource {
 public:
  explicit ScopedSocketSource(SocketSource source);
  ~ScopedSocketSource();
  ScopedSocketSource(const ScopedSocketSource&) = delete;
  ScopedSocketSource& operator=(const ScopedSocketSource&) = delete;

 private:
  SocketSource m_previous;
  bool m_wasCounted;
};

// What the process's TCP connections did, for comparing networks: connects
// made under a ScopedSocketSource (the generators' threads) that succeeded and the time each took, and the retransmissions their own
// TCP made (TCP_INFO, read as each socket closes).
struct SocketCensus {
  std::uint64_t connects = 0;
  std::uint64_t connectUsTotal = 0;
  std::uint64_t connectUsMax = 0;
  std::uint64_t retransmissions = 0;
};
SocketCensus ReadSocketCensus();
// One line of it: "network NAME: N TCP connects, mean ... ms, max ... ms; R retransmissions".
void PrintSocketCensus(const char* network, std::FILE* out);

// poll() with a timeout in nanoseconds (<= 0: do not wait), so that a wait
// for the next datagram or deadline is not rounded to a millisecond.
int PollFor(pollfd* fds, unsigned long count, std::int64_t timeoutNs);

}  // namespace nwtraffic
