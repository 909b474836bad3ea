// What the generators and the upstream servers put on the wire, and the clock
// both sides read. The UDP echo and its client share one machine, so both
// read CLOCK_MONOTONIC and a one-way delay is a difference of two readings,
// not an estimate from a round trip.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nwtraffic {

inline std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The head of every UDP datagram of the udp generator; the rest of the
// datagram is padding up to --size. Host byte order: both ends are this
// machine.
struct DatagramHead {
  std::uint32_t magic = 0;
  std::uint32_t phase = 0;  // the sender's phase when it left
  std::uint64_t sequence = 0;
  std::int64_t sentNs = 0;      // client's monotonic clock at sending
  std::int64_t echoedNs = 0;    // upstream's monotonic clock at receipt (0 on the way up)
};

inline constexpr std::uint32_t kDatagramMagic = 0x6e775544;  // "nwUD"
inline constexpr std::size_t kDatagramHeadBytes = sizeof(DatagramHead);
static_assert(kDatagramHeadBytes == 32);

inline bool ReadHead(const void* data, std::size_t length, DatagramHead* head) {
  if (length < kDatagramHeadBytes) return false;
  std::memcpy(head, data, kDatagramHeadBytes);
  return head->magic == kDatagramMagic;
}

inline void WriteHead(const DatagramHead& head, void* data) { std::memcpy(data, &head, kDatagramHeadBytes); }

// The head of every tcp-rr request of at least kStreamHeadBytes: the echo
// finds each request by its length, stamps its receive time into the head
// and returns it with the rest, so that the round trip splits into the way
// up (with the time the request waited in the upstream) and the way down.
struct StreamHead {
  std::uint32_t magic = 0;
  std::uint32_t length = 0;  // of the whole request, head included
  std::int64_t sentNs = 0;   // client's monotonic clock at sending
  std::int64_t echoedNs = 0; // upstream's monotonic clock at receipt (0 on the way up)
};

inline constexpr std::uint32_t kStreamMagic = 0x6e775452;  // "nwTR"
inline constexpr std::size_t kStreamHeadBytes = sizeof(StreamHead);
static_assert(kStreamHeadBytes == 24);

inline bool ReadStreamHead(const void* data, std::size_t length, StreamHead* head) {
  if (length < kStreamHeadBytes) return false;
  std::memcpy(head, data, kStreamHeadBytes);
  return head->magic == kStreamMagic && head->length >= kStreamHeadBytes;
}

}  // namespace nwtraffic
