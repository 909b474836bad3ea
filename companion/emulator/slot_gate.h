// Slotted delivery for the packet path, as on Wi-Fi, LTE or DOCSIS links
// that send in bursts when granted air time: a packet whose delay has passed
// still waits for the next slot boundary. Boundaries come a uniformly drawn
// MIN to MAX apart; at each, the packets due by then leave together, at most
// the slot's packets and bytes (the first of a slot always fits, so a packet
// larger than the byte budget still gets through, alone). The rest ride the
// next boundary. A boundary that passed with nothing due is not waited for:
// a packet due after it takes the next one, or one drawn from its own due
// time when the chain of boundaries fell behind (an idle link).
#pragma once

#include <cstddef>

#include "emulator/clock.h"
#include "emulator/random.h"
#include "wanscript/model.h"

namespace nwemu {

class SlotGate {
 public:
  // The boundary at which a packet of `bytes`, due at `due`, may leave under
  // `slot` (never before `due`). The same answer until Took(), so a caller
  // may ask again after waiting.
  Nanos When(Nanos due, std::size_t bytes, const wanscript::Slot& slot, Rng& rng);

  // The packet When() answered for leaves in the slot.
  void Took(std::size_t bytes) {
    ++m_packets;
    m_bytes += bytes;
  }

  // Slots are off: the next that are on start afresh.
  void Reset() { m_at = -1; }

 private:
  void Next(Nanos due, const wanscript::Slot& slot, Rng& rng);

  Nanos m_at = -1;  // the boundary being filled; -1: none yet
  std::size_t m_packets = 0;
  std::size_t m_bytes = 0;
};

}  // namespace nwemu
