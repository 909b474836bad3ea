/*
 * Carries one message and its descriptors through a single sendmsg or recvmsg call, repeated when
 * a signal interrupts it. The descriptors travel in a control buffer beside the data.
 */
#include "descriptor_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nwemu {

bool SendWithFds(int socket, const void* data, std::size_t size, const int* fds, int count) {
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)]{};
  if (count > 0) {
    message.msg_control = control;
    // Set before CMSG_FIRSTHDR, which returns null when the length cannot hold a header.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(count));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(count));
    std::memcpy(CMSG_DATA(header), fds, sizeof(int) * static_cast<std::size_t>(count));
  }
  ssize_t n;
  // With MSG_NOSIGNAL a closed peer gives an error here instead of SIGPIPE.
  do n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

ssize_t ReceiveWithFds(int socket, void* data, std::size_t size, int* fds, int* count) {
  iovec part{data, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Room for four, so a surplus can be seen and closed. Zeroed because a failed recvmsg leaves it
  // untouched: the first header then has level 0 and is skipped, and the count stays 0.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  *count = 0;
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: with a 16-byte one, 28 bytes mean (28 - 16) / 4 = 3
    // descriptors, of which the third is closed.
    const std::size_t got = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < got; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
      if (*count < 2) {
        fds[(*count)++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  return n;
}


}  // namespace nwemu
