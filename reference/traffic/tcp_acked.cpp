// Linux's own tcp_info, whose tail (tcpi_bytes_acked) the C library's copy
// in <netinet/tcp.h> lacks; the two cannot be included together, hence a
// file of its own.
#include "traffic/tcp_acked.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace nwtraffic {

std::int64_t TcpBytesAcked(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<std::int64_t>(info.tcpi_bytes_acked);
}

}  // namespace nwtraffic
