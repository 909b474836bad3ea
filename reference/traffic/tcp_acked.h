// How much of what a TCP socket sent its peer has acknowledged: an upload's
// goodput, which the bytes written overstate by what the socket still holds.
#pragma once

#include <cstdint>

namespace nwtraffic {

// The bytes `fd`'s peer has acknowledged since the connection opened, or -1
// where the kernel does not say (TCP_INFO without tcpi_bytes_acked).
std::int64_t TcpBytesAcked(int fd);

}  // namespace nwtraffic
