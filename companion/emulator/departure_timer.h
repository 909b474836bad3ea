// A direction's departures, the same for streams and datagrams: the timer
// for the next piece is set ahead by the engine's timer lead, and each
// wake-up teaches the lead how late the loop really woke. A piece never
// leaves before its time: one due within kMaxSpin of a wake-up is waited for
// by spinning (short, bounded, counted), one due later gets its timer again.
// Every departure's lateness goes to the statistics.
#pragma once

#include <algorithm>
#include <utility>

#include "emulator/clock.h"
#include "emulator/engine.h"
#include "emulator/os/precise_timer.h"

namespace nwemu {

class DepartureTimer {
 public:
  explicit DepartureTimer(Engine& engine) : m_engine(engine), m_timer(engine.Io()) {}

  // The longest wait for a due time by spinning instead of a timer.
  static constexpr Nanos kMaxSpin = 20'000;

  // Whether a piece planned for `due` must still wait at `now` for a timer:
  // within kMaxSpin it is cheaper to spin, since a timer would wake no
  // sooner anyway.
  bool Early(Nanos due, Nanos now) const { return due > now + std::min(kMaxSpin, m_engine.Lead().Lead()); }

  // A piece planned for `due` leaves, at `now` or, if that is before `due`,
  // once `due` has come.
  void Depart(Nanos due, Nanos now) {
    if (due > now) now = Now();
    if (due > now) {
      const Nanos start = now;
      while (now < due) now = Now();
      m_engine.Statistics().RecordSpin(now - start);
    }
    m_engine.Statistics().RecordDeparture(due, now);
  }

  bool ArmedFor(Nanos due) const { return m_due == due; }

  // Runs `wake` at the lead before `due`, replacing any earlier setting.
  // `closed` belongs to the owner, which `wake` keeps alive: a wake-up that
  // was already on its way when the owner closed does nothing.
  template <class Wake>
  void Arm(Nanos due, const bool& closed, Wake wake) {
    if (m_due == due) return;
    m_due = due;
    const Nanos now = Now();
    Nanos at = due - m_engine.Lead().Lead();
    // Woken too early to spin (the lead is longer than kMaxSpin): wake
    // again at the start of the spin, and learn nothing from that wake-up.
    const bool again = at <= now;
    if (again) at = due - kMaxSpin;
    m_timer.expires_at(ToTimePoint(at));
    m_timer.async_wait([this, &closed, due, again, wake = std::move(wake)](const asio::error_code& ec) {
      if (ec == asio::error::operation_aborted || closed) return;
      m_due = -1;
      if (!again) m_engine.Lead().Observe(due, Now());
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
