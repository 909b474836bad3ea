// Packets in and out of the packet path's two devices, a batch at a time.
// A TUN device takes one packet a read or a write, and writev does not put
// several into one call, so a flood costs two system calls a packet. Through
// io_uring one system call submits the writes queued since the last one
// together with the next batch of reads. Where the kernel refuses io_uring
// (a seccomp filter, the io_uring_disabled sysctl, an old kernel) each read
// and write is a system call of its own, as before.
//
// The devices are non-blocking: a read with nothing to read completes at
// once with EAGAIN (io_uring keeps to O_NONBLOCK) instead of waiting in the
// ring, so the event loop's readiness wait stays the only place it sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/stats.h"

struct io_uring;

namespace nwemu {

class DeviceIo {
 public:
  enum class Mode { kRing, kPlain };  // kRing: io_uring where the kernel allows it

  // The most packets one Read takes.
  static constexpr int kBatch = 64;
  // Room for any packet a device hands over.
  static constexpr std::size_t kSlotSize = 64 * 1024;

  explicit DeviceIo(Mode mode);
  ~DeviceIo();
  DeviceIo(const DeviceIo&) = delete;
  DeviceIo& operator=(const DeviceIo&) = delete;

  bool Ring() const { return m_ring != nullptr; }
  // Why io_uring is not used (empty when it is, or when it was not asked for).
  const std::string& Refusal() const { return m_refusal; }

  // Up to this many reads, with no writes queued, are made one system call
  // each, and the writes of what they took too.
  static constexpr int kPlainReads = 2;

  // Writes what is queued, then reads up to `count` (at most kBatch) packets
  // from `fd`, stopping at the first read that finds none; returns how many
  // it read, or -1 when the device is gone. Packet i is at Packet(i) with
  // Length(i) bytes, valid until the Read after next. When it took more than
  // kPlainReads - 1, writes are queued until the next Read or Flush.
  int Read(int fd, int count);
  std::uint8_t* Packet(int i) { return m_packets[static_cast<std::size_t>(i)]; }
  std::size_t Length(int i) const { return m_lengths[static_cast<std::size_t>(i)]; }

  // Writes `data[0, n)` to `fd`, now or (after a batch's Read, or Batch) at
  // the next Flush or Read; `data` must stay as it is until then (a packet
  // of the last Read, or a buffer handed to Keep). Counts it in `counters`
  // once written: delivered, or dropped when the device did not take it
  // whole.
  void Write(int fd, const char* data, std::size_t n, DirectionCounters* counters);
  // Holds `buffer` until the writes queued so far have been made.
  void Keep(std::unique_ptr<char[]> buffer);
  // Queues the writes that follow, until the next Flush (where there is a ring).
  void Batch();
  // Makes the queued writes; those that follow are made at once.
  void Flush();
  std::size_t Queued() const { return m_writes.size(); }

 private:
  struct PendingWrite {
    DirectionCounters* counters;
    std::size_t size;
    bool done;
  };

  int ReadPlain(int fd, int count);
  int ReadRing(int fd, int count);
  std::uint8_t* Slot(int i) { return m_slots.get() + (static_cast<std::size_t>(m_half * kBatch + i)) * kSlotSize; }
  // Submits what the ring holds (the writes queued, then `reads` reads)
  // and reaps all of it.
  void SubmitAndReap(int reads, int* got, bool* gone);

  std::unique_ptr<io_uring> m_ring;
  std::string m_refusal;
  std::unique_ptr<std::uint8_t[]> m_slots;  // two halves of kBatch slots: one being read, one being written from
  int m_half = 0;
  bool m_queueWrites = false;  // the last Read took a batch, or Batch was called
  std::vector<std::uint8_t*> m_packets;
  std::vector<std::size_t> m_lengths;
  std::vector<int> m_readResults;
  std::vector<PendingWrite> m_writes;
  std::vector<std::unique_ptr<char[]>> m_kept;
};

}  // namespace nwemu
