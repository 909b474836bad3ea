/*
 * Opens blocking IPv4 sockets and moves whole buffers through them, with an Fd owning each
 * descriptor until it is replaced or goes out of scope. ListenTcp, ConnectTcp and BindUdp hand
 * back an invalid Fd on failure. The two that bind write the kernel's choice of port back through
 * LocalPort, so a caller that passes 0 learns where to connect.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace nwbench {

// Takes over the other's descriptor, leaving it at -1, and closes the one held before.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

// Must not be given the descriptor already held: it would be closed and then kept.
void Fd::Reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

namespace {

sockaddr_in MakeAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Callers deal in host byte order; htons here and ntohs in LocalPort do the swapping.
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

const sockaddr* AsSockaddr(const sockaddr_in* sa) {
  return static_cast<const sockaddr*>(static_cast<const void*>(sa));
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  ::getsockname(fd, static_cast<sockaddr*>(static_cast<void*>(&sa)), &length);
  return ntohs(sa.sin_port);
}

}  // namespace

void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Fd ListenTcp(const std::string& address, std::uint16_t* port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = MakeAddress(address, *port);
  if (::bind(fd.Get(), AsSockaddr(&sa), sizeof sa) != 0 || ::listen(fd.Get(), 256) != 0) return Fd();
  *port = LocalPort(fd.Get());
  return fd;
}

Fd ConnectTcp(const std::string& address, std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  const sockaddr_in sa = MakeAddress(address, port);
  int rc = 0;
  do {
    rc = ::connect(fd.Get(), AsSockaddr(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fd();
  SetNoDelay(fd.Get());
  return fd;
}

Fd BindUdp(const std::string& address, std::uint16_t* port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fd;
  // Loss must come from the arm, not from the benchmark's own buffer: ask for
  // 8 MB (beyond rmem_max only when allowed to force it).
  const int size = 8 << 20;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const sockaddr_in sa = MakeAddress(address, *port);
  if (::bind(fd.Get(), AsSockaddr(&sa), sizeof sa) != 0) return Fd();
  *port = LocalPort(fd.Get());
  return fd;
}

// The port is free again on return, so another process can take it first; callers must be ready to
// try another. 0 means that no port could be had.
std::uint16_t FreePort(bool udp) {
  Fd fd(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = MakeAddress("127.0.0.1", 0);
  if (!fd.Valid() || ::bind(fd.Get(), AsSockaddr(&sa), sizeof sa) != 0) return 0;
  return LocalPort(fd.Get());
}

// A peer that closes early counts as failure, even if part of the data has arrived; a size of 0
// succeeds without touching the socket.
bool ReadFull(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace nwbench
