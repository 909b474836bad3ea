// A piece on its way through a direction: a TCP read or a UDP datagram,
// copied to its exact size, with the time it is due to leave. A stream's
// end travels as a piece of no size: its sender's FIN, or its reset.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "emulator/clock.h"

namespace nwemu {

struct Piece {
  Nanos due = 0;
  std::unique_ptr<char[]> data;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;  // streams: bytes already written
  bool started = false;      // its departure has been recorded
  std::uint64_t sequence = 0;  // datagrams: the order in which the sender sent it
  bool reset = false;        // streams, size 0: the sender's end was a reset, not a FIN

  static Piece Copy(Nanos due, const char* bytes, std::size_t size) {
    Piece piece;
    piece.due = due;
    piece.size = static_cast<std::uint32_t>(size);
    if (size != 0) {
      piece.data = std::make_unique_for_overwrite<char[]>(size);
      std::memcpy(piece.data.get(), bytes, size);
    }
    return piece;
  }
};

// Inserts `piece` after every piece due no later than it: order of arrival
// among equal times, and cheap when (as almost always) it goes at the end.
inline void InsertByDue(std::deque<Piece>* queue, Piece piece) {
  auto at = queue->end();
  while (at != queue->begin() && std::prev(at)->due > piece.due) --at;
  queue->insert(at, std::move(piece));
}

}  // namespace nwemu
