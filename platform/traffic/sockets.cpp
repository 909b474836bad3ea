/*
 * Turns host and port text into socket addresses and opens non-blocking sockets to them.
 * ConnectTcp and ConnectUdp both go through NewSocket, which takes numeric addresses only, so no
 * name look-up can stall a load thread; ParseAddress runs the same conversion early to report bad
 * text. Failures leave their reason in the error string, and a returned descriptor is the caller's
 * to end with CloseSocket.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nwtraffic {
namespace {

// Tries IPv4 first, then IPv6. The length must match the family found, because connect() takes it
// along with the oversized storage.
bool ToSockaddr(const Address& address, sockaddr_storage* storage, socklen_t* length) {
  std::memset(storage, 0, sizeof *storage);
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  if (::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
  if (::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

int NewSocket(const Address& address, int type, sockaddr_storage* storage, socklen_t* length, std::string* error) {
  if (!ToSockaddr(address, storage, length)) {
    *error = "not a numeric address: " + address.host;
    return -1;
  }
  // Non-blocking from the start, so that connect() returns at once and ConnectTcp can bound the
  // wait itself; SOCK_CLOEXEC keeps the socket out of programs this process executes.
  const int fd = ::socket(storage->ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) *error = std::string("socket: ") + std::strerror(errno);
  return fd;
}

}  // namespace

bool ParseAddress(const std::string& text, Address* out, std::string* error) {
  // Splits at the last colon, since an IPv6 host has its own: "[::1]:80" gives "[::1]" and "80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "'" + text + "' is not HOST:PORT";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  const std::string port = text.substr(colon + 1);
  // The length and digit tests come first so that std::stoul cannot throw; "70000" passes both and
  // fails the range test.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
      std::stoul(port) > 65535) {
    *error = "'" + port + "' is not a port (1 to 65535)";
    return false;
  }
  // The conversion is done for its verdict only; the result is dropped, and the output is written
  // only after it succeeds.
  sockaddr_storage storage{};
  socklen_t length = 0;
  Address address{host, static_cast<std::uint16_t>(std::stoul(port))};
  if (!ToSockaddr(address, &storage, &length)) {
    *error = "'" + host + "' is not a numeric IPv4 or IPv6 address";
    return false;
  }
  *out = address;
  return true;
}

int ConnectTcp(const Address& address, int timeoutMs, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int fd = NewSocket(address, SOCK_STREAM, &storage, &length, error);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) {
      *error = std::strerror(errno);
      CloseSocket(fd);
      return -1;
    }
    // The socket turns writable when the attempt ends, whether it succeeded or not, so the outcome
    // has to be read from SO_ERROR afterwards.
    pollfd wait{fd, POLLOUT, 0};
    const int ready = ::poll(&wait, 1, timeoutMs);
    int status = 0;
    socklen_t statusLength = sizeof status;
    if (ready <= 0) {
      *error = "timed out after " + std::to_string(timeoutMs) + " ms";
      CloseSocket(fd);
      return -1;
    }
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &statusLength);
    if (status != 0) {
      *error = std::strerror(status);
      CloseSocket(fd);
      return -1;
    }
  }
  return fd;
}

int ConnectUdp(const Address& address, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int fd = NewSocket(address, SOCK_DGRAM, &storage, &length, error);
  if (fd < 0) return -1;
  // For UDP this sends nothing and does not wait: it fixes the peer address for later sends and
  // receives.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    *error = std::strerror(errno);
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

int PollFor(pollfd* fds, unsigned long count, std::int64_t timeoutNs) {
  timespec timeout{};
  // Zero or less leaves the timespec at zero, which makes ppoll return at once; a null pointer
  // would wait without limit.
  if (timeoutNs > 0) {
    timeout.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
  }
  return ::ppoll(fds, static_cast<nfds_t>(count), &timeout, nullptr);
}

void CloseSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  // Clears the caller's own variable, so a second call does nothing instead of closing a
  // descriptor number that has since been reused.
  fd = -1;
}

}  // namespace nwtraffic
