// Controller messages: parsed and checked whole against the known profiles,
// then applied at one instant (one `now` for every command, nothing else runs
// in between), in order. A message that does not parse or check changes
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emulator/engine.h"
#include "emulator/switch_timer.h"
#include "wanscript/model.h"

namespace nwemu {

struct Reply {
  // 0: applied; 1: does not parse; 2: parses but is invalid (an unknown
  // profile, a value out of range).
  std::int32_t status = 0;
  // The rejection's reason ("line L, column C: ..."), or the statistics
  // asked for (one JSON line per `stats`), else empty.
  std::string text;
  bool hasStats = false;
};

// The clauses of `impairment` that the proxy routes cannot apply (corrupt,
// rate overhead and cell: there are no packets on a proxy), named in one
// text such as "corrupt, overhead"; empty when there are none.
std::string PacketOnlyClauses(const wanscript::Impairment& impairment);
// The connection faults of `impairment` (reset, timeout, close, stall),
// which the packet path cannot apply: it breaks no connections. Named as
// PacketOnlyClauses names its clauses; empty when there are none.
std::string ConnectionFaultClauses(const wanscript::Impairment& impairment);

class MessageApplier {
 public:
  // `profiles` are the script's; `start` is the profile to begin with
  // (empty: none, no impairment).
  MessageApplier(Engine& engine, std::vector<wanscript::Profile> profiles, const std::string& start);

  Reply Handle(std::string_view text);
  // Applies a parsed message at `now`.
  Reply Apply(const wanscript::Message& message, Nanos now);

  // Schedule entries fire through here (and post the change at once).
  void Use(const std::string& profile, Nanos ramp, Nanos now);

  // With the packet path every clause applies; without it, a message with a
  // packet-only clause is refused (status 2) rather than ignored.
  void SetPacketPath(bool packetPath) { m_packetPath = packetPath; }

  SwitchTimer& Timetable() { return m_schedule; }
  const std::vector<wanscript::Profile>& Profiles() const { return m_profiles; }
  std::uint64_t Rejected() const { return m_rejected; }
  // The profile in force (the target of a running ramp); empty: none.
  const std::string& InForce() const { return m_profile.Name(); }

 private:
  const wanscript::Profile* Find(std::string_view name) const;
  // Posts the profile in force for every loop: in force from this instant.
  void Publish() { m_engine.Board().Publish(m_profile); }

  Engine& m_engine;
  // The profile in force as this controller has set it; the loops follow
  // it through the engine's board.
  ProfileState m_profile;
  std::vector<wanscript::Profile> m_profiles;
  // Where each profile is in m_profiles: a message's names are looked up,
  // not searched for, however many profiles messages have defined.
  std::unordered_map<std::string, std::size_t> m_index;
  SwitchTimer m_schedule;
  std::uint64_t m_rejected = 0;
  bool m_packetPath = false;
};

}  // namespace nwemu
