// A direction's departures, the same for streams and datagrams: a piece
// leaves once it is due within the engine's timer lead, the timer for the
// next one is set that much ahead, and each wake-up teaches the lead how late
// the loop really woke. Every departure's lateness goes to the statistics.
#pragma once

#include <utility>

#include "clock.h"
#include "engine.h"
#include "os/precise_timer.h"

namespace nwemu {

class DepartureTimer {
 public:
  explicit DepartureTimer(Engine& engine) : m_engine(engine), m_timer(engine.Io()) {}

  // Whether a piece planned for `due` must still wait at `now`: leaving
  // within the lead is on time, since a timer would wake no sooner anyway.
  bool Early(Nanos due, Nanos now) const { return due > now + m_engine.Lead().Lead(); }

  // A piece planned for `due` leaves at `now`.
  void Depart(Nanos due, Nanos now) { m_engine.Statistics().RecordDeparture(due, now); }

  bool ArmedFor(Nanos due) const { return m_due == due; }

  // Runs `wake` at the lead before `due`, replacing any earlier setting.
  // `closed` belongs to the owner, which `wake` keeps alive: a wake-up that
  // was already on its way when the owner closed does nothing.
  template <class Wake>
  void Arm(Nanos due, const bool& closed, Wake wake) {
    if (m_due == due) return;
    m_due = due;
    m_timer.expires_at(ToTimePoint(due - m_engine.Lead().Lead()));
    m_timer.async_wait([this, &closed, due, wake = std::move(wake)](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted || closed) return;
      m_due = -1;
      m_engine.Lead().Observe(due, Now());
      wake();
    });
  }

  void Cancel() { m_timer.cancel(); }

 private:
  Engine& m_engine;
  os::PreciseTimer m_timer;
  Nanos m_due = -1;
};

}  // namespace nwemu
