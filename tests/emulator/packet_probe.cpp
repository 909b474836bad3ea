// A client that the command-form tests run inside the emulated network: it
// reports what a program there sees, one line on standard output.
//   packet_probe connect HOST PORT   "connected MS" or "error ERRNO MS" (HOST
//                                    IPv4 or IPv6)
//   packet_probe burst HOST PORT N   N datagrams of 64 bytes at once, as fast
//                                    as the socket takes them: "sent N"
//   packet_probe echo HOST PORT N    sends N bytes to an echo server and
//                                    reads them back: "echoed FIRST TOTAL"
//                                    (ms to the first byte back and to the
//                                    last) or "error ..."
//   packet_probe udp HOST PORT       one datagram to a UDP echo server:
//                                    "answered MS" or "error ..."
//   packet_probe retransmits         the TCP RetransSegs of its network
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// HOST is an IPv4 or an IPv6 address.
int Connect(const char* host, int port, double* ms) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
  const auto start = std::chrono::steady_clock::now();
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  *ms = MsSince(start);
  if (rc != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

long RetransSegs() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind("Tcp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RetransSegs") return std::atol(value.c_str());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "retransmits") {
    std::printf("%ld\n", RetransSegs());
    return 0;
  }
  if (what == "burst" && argc == 5) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    ::inet_pton(AF_INET, argv[2], &address.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const long n = std::atol(argv[4]);
    char datagram[64] = {};
    long sent = 0;
    // A blocking socket waits for room rather than dropping: every
    // datagram leaves this side.
    while (sent < n && ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&address),
                                sizeof address) == static_cast<ssize_t>(sizeof datagram))
      ++sent;
    std::printf("sent %ld\n", sent);
    return 0;
  }
  if (what == "udp" && argc == 4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    ::inet_pton(AF_INET, argv[2], &address.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const auto start = std::chrono::steady_clock::now();
    char back[64];
    if (::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) != 4 ||
        ::recv(fd, back, sizeof back, 0) != 4) {
      std::printf("error %d\n", errno);
      return 0;
    }
    std::printf("answered %.3f\n", MsSince(start));
    return 0;
  }
  if ((what == "connect" && argc == 4) || (what == "echo" && argc == 5)) {
    double ms = 0;
    const int fd = Connect(argv[2], std::atoi(argv[3]), &ms);
    if (fd < 0) {
      std::printf("error %d %.3f\n", errno, ms);
      return 0;
    }
    if (what == "connect") {
      std::printf("connected %.3f\n", ms);
      return 0;
    }
    const std::size_t n = std::strtoul(argv[4], nullptr, 10);
    std::vector<char> data(n, 'x'), back(n);
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0, got = 0;
    double first = -1;
    // Alternate so that neither side's buffers fill while the other waits.
    while (got < n) {
      if (sent < n) {
        const ssize_t w = ::send(fd, data.data() + sent, std::min<std::size_t>(n - sent, 16384), 0);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      const ssize_t r = ::recv(fd, back.data() + got, n - got, sent < n ? MSG_DONTWAIT : 0);
      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
      if (r > 0) {
        if (first < 0) first = MsSince(start);
        got += static_cast<std::size_t>(r);
      }
    }
    if (got != n) {
      std::printf("error short %zu\n", got);
      return 0;
    }
    std::printf("echoed %.3f %.3f\n", first, MsSince(start));
    return 0;
  }
  std::fprintf(stderr,
               "usage: packet_probe connect HOST PORT | echo HOST PORT N | udp HOST PORT | burst HOST PORT N | "
               "retransmits\n");
  return 2;
}
