/*
 * Keeps pending entries sorted by time with one timer set for the front one; each expiry hands
 * what is due to the callback, then arms for the next.
 */
#include "emulator/switch_timer.h"

#include <algorithm>

namespace nwemu {

SwitchTimer::SwitchTimer(asio::io_context& io, Nanos start, Fire fire)
    : m_timer(io), m_start(start), m_fire(std::move(fire)) {}

void SwitchTimer::Add(const wanscript::ScheduleEntry& entry) {
  const auto at = std::upper_bound(m_entries.begin(), m_entries.end(), entry.at,
                                   [](wanscript::Micros t, const wanscript::ScheduleEntry& e) { return t < e.at; });
  m_entries.insert(at, entry);
  Arm();
}

void SwitchTimer::Clear() {
  m_entries.clear();
  m_timer.cancel();
  m_armedFor = -1;
}

void SwitchTimer::Arm() {
  if (m_entries.empty()) return;
  const Nanos due = m_start + FromMicros(m_entries.front().at);
  if (m_armedFor == due) return;
  m_armedFor = due;
  // Cancels a wait still pending, whose handler returns on the error, so an earlier entry takes
  // the timer over.
  m_timer.expires_at(ToTimePoint(due));
  m_timer.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    m_armedFor = -1;
    const Nanos now = Now();
    // Everything due by now fires, in order, before anything else runs.
    while (!m_entries.empty() && m_start + FromMicros(m_entries.front().at) <= now) {
      // Copied and erased first, so the callback may itself call Add or Clear.
      const wanscript::ScheduleEntry entry = m_entries.front();
      m_entries.erase(m_entries.begin());
      m_fire(entry);
    }
    Arm();
  });
}

}  // namespace nwemu
