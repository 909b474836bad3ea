/*
 * Opens, waits on and closes the sockets that the load threads drive themselves, and keeps
 * process-wide figures of their TCP connections. Both connect functions go through NewSocket,
 * which turns the numeric address into a sockaddr and takes the descriptor from the thread's
 * source, or from socket() when none is in force. The source and the counting flag are
 * thread-local and change together in ScopedSocketSource, while the totals are atomics shared by
 * the threads. Connects are counted as they succeed; retransmissions are read in CloseSocket, so a
 * descriptor closed in another way would not add its own.
 */
#include "traffic/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <algorithm>

namespace nwtraffic {
namespace {

// Tries the text as IPv4, then as IPv6. inet_pton resolves no names, so nothing here waits for a
// lookup. The storage is zeroed first, which leaves the IPv6 scope and flow fields at 0; `length`
// is set only on success.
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

thread_local SocketSource t_source;
// Only the connects of the generators' threads are counted, not the floor's
// straight to the upstream.
thread_local bool t_counted = false;

// Relaxed order is enough for these: they are plain sums and a maximum, and no other data is
// published through them.
std::atomic<std::uint64_t> g_connects{0}, g_connectUs{0}, g_connectUsMax{0}, g_retransmissions{0};

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CountConnect(std::int64_t us) {
  if (!t_counted) return;
  const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0));
  g_connects.fetch_add(1, std::memory_order_relaxed);
  g_connectUs.fetch_add(value, std::memory_order_relaxed);
  std::uint64_t max = g_connectUsMax.load(std::memory_order_relaxed);
  // A failed exchange reloads `max`, so the loop ends once a larger value is stored. With 500
  // stored and 800 to add, another thread's 900 makes the exchange fail, and 800 > 900 then stops
  // it.
  while (value > max && !g_connectUsMax.compare_exchange_weak(max, value, std::memory_order_relaxed)) {
  }
}

// Converts the address before it makes the socket, because the family comes from it. ConnectTcp
// and ConnectUdp later pass the filled `storage` and `length` to connect().
int NewSocket(const Address& address, int type, sockaddr_storage* storage, socklen_t* length, std::string* error) {
  if (!ToSockaddr(address, storage, length)) {
    *error = "not a numeric address: " + address.host;
    return -1;
  }
  if (t_source) return t_source(storage->ss_family, type, error);
  // Non-blocking from the start: ConnectTcp's deadline depends on connect() returning at once with
  // EINPROGRESS.
  const int fd = ::socket(storage->ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) *error = std::string("socket: ") + std::strerror(errno);
  return fd;
}

}  // namespace

bool ParseAddress(const std::string& text, Address* out, std::string* error) {
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80"; the brackets come
  // off below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "'" + text + "' is not HOST:PORT";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  const std::string port = text.substr(colon + 1);
  // The order matters: at most five characters, all of them digits, keep std::stoul from throwing,
  // and the colon check above has already refused an empty port.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
      std::stoul(port) > 65535) {
    *error = "'" + port + "' is not a port (1 to 65535)";
    return false;
  }
  // The converted form is thrown away; it only proves the host numeric before `out` is written, so
  // a failure leaves `out` as it was.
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
  // Taken after the socket exists, so the counted time is that of the connect alone.
  const std::int64_t startUs = NowUs();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) {
      *error = std::strerror(errno);
      CloseSocket(fd);
      return -1;
    }
    // A socket turns writable when its connect has ended, well or badly; SO_ERROR below tells
    // which.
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
  CountConnect(NowUs() - startUs);
  return fd;
}

int ConnectUdp(const Address& address, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int fd = NewSocket(address, SOCK_DGRAM, &storage, &length, error);
  if (fd < 0) return -1;
  // For UDP this only fixes the peer and sends nothing, hence no timeout and no count.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    *error = std::strerror(errno);
    CloseSocket(fd);
    return -1;
  }
  return fd;
}

// 2 500 000 000 ns becomes 2 s and 500 000 000 ns. Zero or less leaves the timespec at 0, which
// makes ppoll return at once; a null timespec would wait without limit.
int PollFor(pollfd* fds, unsigned long count, std::int64_t timeoutNs) {
  timespec timeout{};
  if (timeoutNs > 0) {
    timeout.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
  }
  return ::ppoll(fds, static_cast<nfds_t>(count), &timeout, nullptr);
}

// TCP_INFO has to be read before close(). The size test skips a kernel whose shorter structure
// ends before the retransmission total. Setting `fd` to -1 makes a second call harmless.
void CloseSocket(int& fd) {
  if (fd >= 0) {
    tcp_info info{};
    socklen_t size = sizeof info;
    // A UDP socket has no TCP_INFO and is left out.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size > offsetof(tcp_info, tcpi_total_retrans)) {
      g_retransmissions.fetch_add(info.tcpi_total_retrans, std::memory_order_relaxed);
    }
    ::close(fd);
  }
  fd = -1;
}

const SocketSource& ThreadSocketSource() { return t_source; }

// Saves the previous source and flag while setting the new ones, so scopes can nest. Both are
// thread-local: the object must end on the thread that made it, in reverse order of creation.
ScopedSocketSource::ScopedSocketSource(SocketSource source)
    : m_previous(std::exchange(t_source, std::move(source))), m_wasCounted(std::exchange(t_counted, true)) {}

ScopedSocketSource::~ScopedSocketSource() {
  t_source = std::move(m_previous);
  t_counted = m_wasCounted;
}

// Four separate loads, not one snapshot: while threads still connect, the count and the total time
// may be a connect apart.
SocketCensus ReadSocketCensus() {
  SocketCensus census;
  census.connects = g_connects.load(std::memory_order_relaxed);
  census.connectUsTotal = g_connectUs.load(std::memory_order_relaxed);
  census.connectUsMax = g_connectUsMax.load(std::memory_order_relaxed);
  census.retransmissions = g_retransmissions.load(std::memory_order_relaxed);
  return census;
}

}  // namespace nwtraffic

namespace nwtraffic {

void PrintSocketCensus(const char* network, std::FILE* out) {
  const SocketCensus census = ReadSocketCensus();
  // Microseconds to milliseconds: 4 connects of 6000 us in total give 1.50 ms. No connects give 0
  // instead of a division by zero.
  const double mean = census.connects == 0 ? 0 : static_cast<double>(census.connectUsTotal) / 1000 / static_cast<double>(census.connects);
  std::fprintf(out, "network %s: %llu TCP connects, mean %.2f ms, max %.2f ms; %llu TCP retransmissions\n", network,
               static_cast<unsigned long long>(census.connects), mean, static_cast<double>(census.connectUsMax) / 1000,
               static_cast<unsigned long long>(census.retransmissions));
}

}  // namespace nwtraffic
