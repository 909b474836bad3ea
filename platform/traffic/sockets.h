// Small blocking-with-deadline socket helpers for the generators: the load
// threads drive their own sockets with poll, without an event loop.
#pragma once

#include <poll.h>

#include <cstdint>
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

// poll() with a timeout in nanoseconds (<= 0: do not wait), so that a wait
// for the next datagram or deadline is not rounded to a millisecond.
int PollFor(pollfd* fds, unsigned long count, std::int64_t timeoutNs);

}  // namespace nwtraffic
