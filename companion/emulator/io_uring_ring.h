// The io_uring rings of the program's io_uring build: whether this process
// may have one at all (a seccomp filter, a container's policy or the
// kernel's io_uring_disabled setting may refuse it, and Asio's io_uring
// backend cannot start without one), and the size of those Asio sets up.
#pragma once

#include <string>

struct io_uring;

namespace nwemu {

// Sets up a ring and takes it down again; false, with the reason, when the
// kernel refuses.
bool IoUringUsable(std::string* why);

// The most submission entries a loop's ring gets. Asio asks for 16384
// (1.5 MiB of ring memory per loop, per load thread's emulator); a loop
// submits what a turn of it started, and Asio submits early when the queue
// is full. Completions beyond the completion ring (twice this) wait in the
// kernel's overflow list (IORING_FEAT_NODROP), whose flush costs a system
// call.
inline constexpr unsigned kRingEntries = 512;

}  // namespace nwemu

// What Asio's io_uring build calls instead of liburing's io_uring_queue_init
// (the build names it so): the same, with at most kRingEntries entries.
extern "C" int netwarp_io_uring_queue_init(unsigned entries, io_uring* ring, unsigned flags);
