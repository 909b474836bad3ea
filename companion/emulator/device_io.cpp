#include "emulator/device_io.h"

#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nwemu {
namespace {

// Room for a batch of reads and the writes queued beside it; more writes
// than that are submitted on their own first.
constexpr unsigned kEntries = 4 * DeviceIo::kBatch;
constexpr std::uint64_t kReadTag = std::uint64_t{1} << 32;

// A write is delivered when the device took it whole; otherwise the
// receiving stack's backlog was full and it is lost on the way in.
void CountWrite(DirectionCounters* counters, std::size_t size, bool whole) {
  if (whole) {
    counters->bytes += size;
    ++counters->packets;
  } else {
    ++counters->dropped;
  }
}

}  // namespace

DeviceIo::DeviceIo(Mode mode)
    : m_slots(std::make_unique_for_overwrite<std::uint8_t[]>(2 * kBatch * kSlotSize)),
      m_packets(kBatch),
      m_lengths(kBatch),
      m_readResults(kBatch) {
  if (mode != Mode::kRing) return;
  auto ring = std::make_unique<io_uring>();
  io_uring_params params{};
  // Completions are reaped right after each submission, on this thread:
  // the kernel need not interrupt it to run their work early.
  params.flags = IORING_SETUP_COOP_TASKRUN;
  int result = io_uring_queue_init_params(kEntries, ring.get(), &params);
  if (result == -EINVAL) {  // a kernel older than the flag
    params = io_uring_params{};
    result = io_uring_queue_init_params(kEntries, ring.get(), &params);
  }
  if (result < 0) {
    m_refusal = std::string("io_uring is refused (") + std::strerror(-result) + ")";
    return;
  }
  io_uring_probe* probe = io_uring_get_probe_ring(ring.get());
  const bool usable = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                      io_uring_opcode_supported(probe, IORING_OP_WRITE);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!usable) {
    io_uring_queue_exit(ring.get());
    m_refusal = "io_uring has no plain reads and writes on this kernel";
    return;
  }
  m_ring = std::move(ring);
  m_writes.reserve(kEntries);
}

DeviceIo::~DeviceIo() {
  if (!m_ring) return;
  Flush();
  io_uring_queue_exit(m_ring.get());
}

int DeviceIo::Read(int fd, int count) {
  if (count > kBatch) count = kBatch;
  m_half ^= 1;
  // A read or two costs the ring more than it saves: a lone packet goes the
  // way of one system call each, as does everything without a ring.
  const int got = !m_ring || (count <= kPlainReads && m_writes.empty()) ? ReadPlain(fd, count) : ReadRing(fd, count);
  m_queueWrites = m_ring && got >= kPlainReads;
  return got;
}

int DeviceIo::ReadPlain(int fd, int count) {
  int got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, Slot(got), kSlotSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return got == 0 ? -1 : got;
    if (n <= 0) break;
    m_packets[static_cast<std::size_t>(got)] = Slot(got);
    m_lengths[static_cast<std::size_t>(got++)] = static_cast<std::size_t>(n);
  }
  return got;
}

int DeviceIo::ReadRing(int fd, int count) {
  if (io_uring_sq_space_left(m_ring.get()) < static_cast<unsigned>(count)) Flush();
  for (int i = 0; i < count; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(m_ring.get());
    io_uring_prep_read(sqe, fd, Slot(i), static_cast<unsigned>(kSlotSize), 0);
    // A device with nothing to read answers EAGAIN at once: without this
    // the ring would wait for its next packet itself, O_NONBLOCK or not.
    sqe->rw_flags = RWF_NOWAIT;
    io_uring_sqe_set_data64(sqe, static_cast<__u64>(kReadTag | static_cast<std::uint64_t>(i)));
  }
  int got = 0;
  bool gone = false;
  SubmitAndReap(count, &got, &gone);
  return gone && got == 0 ? -1 : got;
}

void DeviceIo::Write(int fd, const char* data, std::size_t n, DirectionCounters* counters) {
  if (!m_queueWrites && m_writes.empty()) {
    ssize_t written;
    do written = ::write(fd, data, n);
    while (written < 0 && errno == EINTR);
    CountWrite(counters, n, written == static_cast<ssize_t>(n));
    return;
  }
  if (io_uring_sq_space_left(m_ring.get()) == 0) Flush();
  io_uring_sqe* sqe = io_uring_get_sqe(m_ring.get());
  io_uring_prep_write(sqe, fd, data, static_cast<unsigned>(n), 0);
  io_uring_sqe_set_data64(sqe, static_cast<__u64>(m_writes.size()));
  m_writes.push_back({counters, n, false});
}

void DeviceIo::Keep(std::unique_ptr<char[]> buffer) {
  if (m_ring && !m_writes.empty()) m_kept.push_back(std::move(buffer));
}

void DeviceIo::Batch() {
  m_queueWrites = m_ring != nullptr;
}

void DeviceIo::Flush() {
  m_queueWrites = false;
  if (!m_ring || m_writes.empty()) return;
  int got = 0;
  bool gone = false;
  SubmitAndReap(0, &got, &gone);
}

void DeviceIo::SubmitAndReap(int reads, int* got, bool* gone) {
  // The ring holds the writes queued, then the reads.
  unsigned expected = static_cast<unsigned>(reads) + static_cast<unsigned>(m_writes.size());
  int submitted;
  // Short of memory or of room for completions, the kernel takes nothing
  // and may take it all a moment later. Any other failure is a fault of the
  // ring itself, whose entries (pointing into the buffers held here) the
  // kernel may still take later: nothing can be freed safely.
  do submitted = io_uring_submit_and_wait(m_ring.get(), expected);
  while (submitted == -EINTR || submitted == -EAGAIN || submitted == -EBUSY);
  if (submitted < 0) {
    std::fprintf(stderr, "gx_wan_emulation: io_uring submission failed: %s\n", std::strerror(-submitted));
    std::abort();
  }
  expected = std::min(expected, static_cast<unsigned>(submitted));
  for (int i = 0; i < reads; ++i) m_readResults[static_cast<std::size_t>(i)] = -EAGAIN;
  for (PendingWrite& write : m_writes) write.done = false;
  unsigned seen = 0;
  while (seen < expected) {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(m_ring.get(), &cqe) != 0 || cqe == nullptr) break;  // cannot happen once submitted
    const auto tag = static_cast<std::uint64_t>(io_uring_cqe_get_data64(cqe));
    const int result = cqe->res;
    io_uring_cqe_seen(m_ring.get(), cqe);
    ++seen;
    if ((tag & kReadTag) != 0) {
      m_readResults[static_cast<std::size_t>(tag & 0xffff)] = result;
      continue;
    }
    PendingWrite& write = m_writes[static_cast<std::size_t>(tag)];
    write.done = true;
    CountWrite(write.counters, write.size, result == static_cast<int>(write.size));
  }
  for (const PendingWrite& write : m_writes)
    if (!write.done) CountWrite(write.counters, write.size, false);
  m_writes.clear();
  m_kept.clear();
  // The reads of one device run in submission order, so those that took a
  // packet took the device's next ones in order, even past one that found
  // none (a packet may arrive between two reads).
  *got = 0;
  for (int i = 0; i < reads; ++i) {
    const int result = m_readResults[static_cast<std::size_t>(i)];
    if (result > 0) {
      m_packets[static_cast<std::size_t>(*got)] = Slot(i);
      m_lengths[static_cast<std::size_t>(*got)] = static_cast<std::size_t>(result);
      ++*got;
    } else if (result != -EAGAIN && result != -EINTR && result != 0) {
      *gone = true;
    }
  }
}

}  // namespace nwemu
