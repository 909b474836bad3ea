// The impairments of one direction of one flow, as a pure function of time:
// given a piece (a TCP read or a UDP datagram) arriving now, when does it
// leave, or is it dropped? No sockets, no clock of its own, so the tests
// drive it with made-up times.
//
// The pipeline, in order:
//   1. queue: with a rate cap, a datagram that finds more than the queue
//      limit waiting for the link is dropped (drop-tail). TCP never gets
//      here with a full queue: its proxy stops reading (back-pressure).
//   2. loss: random, or Gilbert-Elliott bursts. A lost datagram is dropped
//      before it takes link time. TCP cannot lose bytes through a proxy: a
//      lost piece is delivered one round trip late, as a retransmission
//      would be, and holds back what follows it.
//   3. rate: a serialisation clock; the piece leaves the link when its last
//      bit has been sent behind everything queued before it.
//   4. delay and jitter: added to the time the piece leaves the link. Unless
//      the profile allows reordering, no piece leaves before the one ahead
//      of it (a late piece holds back those after it, as on a real path).
//   5. UDP only: reordering (a datagram skips the delay line and leaves
//      `gap` after the link) and duplication (a second copy right after).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "emulator/clock.h"
#include "wanscript/model.h"
#include "emulator/random.h"

namespace nwemu {

// A link's serialisation clock: when it is free again. Shared by all flows
// of a direction when the profile's rate is `shared`, else one per flow. A
// shared one is taken by every event loop of the program at once: each
// admission moves the free time with one compare-and-swap, so no two pieces
// take the same link time whichever loop admits them.
class RateClock {
 public:
  RateClock() = default;
  RateClock(const RateClock&) = delete;
  RateClock& operator=(const RateClock&) = delete;

  // Bytes admitted and not yet sent at `now`, at `bitsPerSecond`.
  std::uint64_t Backlog(Nanos now, std::uint64_t bitsPerSecond) const;
  // Admits `bytes` at `now`; returns when its last bit leaves the link.
  Nanos Admit(Nanos now, std::size_t bytes, std::uint64_t bitsPerSecond);
  // When a backlog of at most `bytes` remains.
  Nanos WhenBacklogAtMost(std::uint64_t bytes, std::uint64_t bitsPerSecond) const;
  Nanos FreeAt() const { return m_free.load(std::memory_order_relaxed); }

 private:
  std::atomic<Nanos> m_free{0};
};

enum class PieceKind { kStream, kDatagram };

struct Verdict {
  bool dropped = false;    // datagrams only
  bool queueFull = false;  // dropped because the queue was full
  bool lost = false;       // the loss model took it (dropped, or late for a stream)
  Nanos due = 0;           // when it leaves, unless dropped
  bool duplicate = false;  // datagrams: a copy leaves at duplicateDue
  Nanos duplicateDue = 0;
  bool reordered = false;  // datagrams: leaves before one that arrived earlier
  Nanos linkExit = 0;      // when its last bit left the rate cap's link
};

// The extra delay of a lost stream piece: one round trip of the path, taken
// as the sum of both directions' fixed delays, and never less than this
// (a retransmission on loopback-speed paths still takes a timer's while).
inline constexpr Nanos kMinRetransmitDelay = 1'000'000;

class DirectionShaper {
 public:
  explicit DirectionShaper(std::uint64_t seed = 0) : m_rng(seed) {}

  // The fate of `bytes` arriving at `now` under `impairment`; `roundTrip` is
  // the path's round trip for the stream loss model.
  Verdict Admit(Nanos now, std::size_t bytes, PieceKind kind,
                const wanscript::Impairment& impairment, RateClock* clock, Nanos roundTrip);

  // Whether a stream's next read would find the queue full.
  static bool QueueFull(Nanos now, const wanscript::Impairment& impairment, const RateClock& clock);

  // The jitter offset of the next piece (exposed for the distribution tests).
  Nanos SampleJitter(const wanscript::Jitter& jitter);
  // One step of the loss model.
  bool SampleLoss(const wanscript::Loss& loss);

  Nanos LastDue() const { return m_lastDue; }

 private:
  Rng m_rng;
  Nanos m_lastDue = 0;      // the latest due time of an in-order piece
  double m_lastJitter = 0;  // the normal behind the previous correlated draw
  bool m_burstBad = false;  // Gilbert-Elliott: in the bad (losing) state
  std::uint32_t m_sinceAhead = 0;  // datagrams since the last one sent ahead by count
};

}  // namespace nwemu
