/*
 * Answers one probe connection: greets, reads one command byte, then runs the exchange it names.
 * An unknown command or a failed read or write just ends the call, with no error reported.
 */
#include "probe_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "loopback.h"
#include "probe_protocol.h"
#include "upstream.h"

namespace nwbench {

namespace {

void Download(int fd) {
  std::uint64_t size = 0;
  if (!ReadFull(fd, &size, sizeof size)) return;
  std::vector<char> chunk(256 * 1024, 'd');
  while (size > 0) {
    // The last write is cut to what is left: 300000 bytes go out as 262144 and then 37856.
    const std::size_t n = size < chunk.size() ? static_cast<std::size_t>(size) : chunk.size();
    if (!WriteFull(fd, chunk.data(), n)) return;
    size -= n;
  }
  // Read to the client's close, so that the last bytes are not cut by a reset.
  char ignored[64];
  while (::read(fd, ignored, sizeof ignored) > 0) {
  }
}

void Upload(int fd) {
  UploadReceipt receipt;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    const std::int64_t now = MonotonicNs();
    // Zero bytes so far marks the first read, so this test must come before the addition below.
    if (receipt.bytes == 0) receipt.firstNs = now;
    receipt.lastNs = now;
    receipt.bytes += static_cast<std::uint64_t>(n);
  }
  // Reached only once the client has shut down its sending side; an upload of nothing gets a
  // receipt of zeros.
  WriteFull(fd, &receipt, sizeof receipt);
}

}  // namespace

void ServeProbe(int fd) {
  if (!WriteFull(fd, &kProbeGreeting, 1)) return;
  char command = 0;
  if (!ReadFull(fd, &command, 1)) return;
  switch (command) {
    case kProbeEcho:
      ServeEcho(fd);
      break;
    case kProbeDownload:
      Download(fd);
      break;
    case kProbeUpload:
      Upload(fd);
      break;
    default:
      break;
  }
}

}  // namespace nwbench
