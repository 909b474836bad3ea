#include "emulator/slot_gate.h"

namespace nwemu {
namespace {

Nanos Draw(const wanscript::Slot& slot, Rng& rng) {
  const double min = static_cast<double>(slot.min) * 1000.0;
  const double spread = static_cast<double>(slot.max - slot.min) * 1000.0;
  return static_cast<Nanos>(min + spread * rng.Uniform());
}

}  // namespace

void SlotGate::Next(Nanos due, const wanscript::Slot& slot, Rng& rng) {
  Nanos next = m_at + Draw(slot, rng);
  if (next < due) next = due + Draw(slot, rng);
  m_at = next;
  m_packets = m_bytes = 0;
}

Nanos SlotGate::When(Nanos due, std::size_t bytes, const wanscript::Slot& slot, Rng& rng) {
  if (m_at < 0) {
    m_at = due + Draw(slot, rng);
    m_packets = m_bytes = 0;
  }
  for (;;) {
    if (due <= m_at) {
      const bool fits = m_packets == 0 || ((slot.packets == 0 || m_packets < slot.packets) &&
                                           (slot.bytes == 0 || m_bytes + bytes <= slot.bytes));
      if (fits) return m_at;
    }
    // A fresh boundary is at or after `due` and empty, so this ends at the
    // next turn.
    Next(due, slot, rng);
  }
}

}  // namespace nwemu
