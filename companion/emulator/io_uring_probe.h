// Whether this process may have an io_uring ring at all: a seccomp filter, a
// container's policy or the kernel's io_uring_disabled setting may refuse it,
// and Asio's io_uring backend cannot start without one.
#pragma once

#include <string>

namespace nwemu {

// Sets up a ring and takes it down again; false, with the reason, when the
// kernel refuses.
bool IoUringUsable(std::string* why);

}  // namespace nwemu
