/*
 * Finds out whether io_uring works here by trying a throwaway ring of four entries.
 */
#include "emulator/io_uring_probe.h"

#include <liburing.h>

#include <cstring>

namespace nwemu {

bool IoUringUsable(std::string* why) {
  io_uring ring{};
  const int result = ::io_uring_queue_init(4, &ring, 0);
  // liburing returns the negated errno, so the sign is flipped for strerror.
  if (result < 0) {
    *why = std::string("io_uring_setup: ") + std::strerror(-result);
    return false;
  }
  ::io_uring_queue_exit(&ring);
  return true;
}

}  // namespace nwemu
