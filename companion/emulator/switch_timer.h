// Timed profile switches: entries due at a time from the program's start,
// each a `use` with an optional ramp, fired in order on the event loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <vector>

#include "emulator/clock.h"
#include "wanscript/model.h"

namespace nwemu {

class SwitchTimer {
 public:
  using Fire = std::function<void(const wanscript::ScheduleEntry&)>;

  SwitchTimer(asio::io_context& io, Nanos start, Fire fire);

  // Adds an entry; one whose time has passed fires on the next turn of the loop.
  void Add(const wanscript::ScheduleEntry& entry);
  // Drops every entry not yet reached.
  void Clear();
  std::size_t Pending() const { return m_entries.size(); }

 private:
  void Arm();

  asio::steady_timer m_timer;
  Nanos m_start;
  Fire m_fire;
  std::vector<wanscript::ScheduleEntry> m_entries;  // by time, then by order of adding
  Nanos m_armedFor = -1;
};

}  // namespace nwemu
