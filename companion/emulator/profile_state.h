// The profile in force, shared by every flow of the program: a switch or a
// set takes effect for all of them at one instant. During a ramp the fixed
// delay, the jitter amount and the rate move linearly from where they were
// to the new profile's values; everything else is the new profile's from the
// ramp's start. A rate ramp from or to "no cap" switches at once (there is
// no rate to move from).
#pragma once

#include <memory>
#include <string>

#include "emulator/clock.h"
#include "wanscript/model.h"

namespace nwemu {

class ProfileState {
 public:
  ProfileState() = default;

  // Switches to `profile`, moving there over `ramp` from `now`.
  void Use(const wanscript::Profile& profile, Nanos now, Nanos ramp);
  // Applies single values to the profile in force (and to where a running
  // ramp started from, so that the change holds throughout).
  void Set(const wanscript::ProfilePatch& patch, Nanos now);

  // One direction's impairments at `now`. The reference stays valid until
  // the next call.
  const wanscript::Impairment& At(wanscript::Direction direction, Nanos now);
  // The path's round trip from its fixed delays, for the stream loss model.
  Nanos RoundTrip(Nanos now);

  const std::string& Name() const { return m_target.name; }
  const wanscript::Profile& Target() const { return m_target; }
  bool Ramping(Nanos now) const { return now < m_rampEnd; }

  // This state holds from `since`; a piece that arrived before then still
  // gets `before` (a loop that reads its pieces late sees a switch at the
  // same instant as one that reads them at once).
  void Since(Nanos since, std::shared_ptr<const ProfileState> before) {
    m_since = since;
    m_before = std::move(before);
  }

 private:
  wanscript::Profile m_from;
  wanscript::Profile m_target;
  Nanos m_rampStart = 0;
  Nanos m_rampEnd = 0;
  Nanos m_since = 0;
  std::shared_ptr<const ProfileState> m_before;  // not itself followed further back
  wanscript::Impairment m_scratch[2];

  // This state's own impairments at `now`, a ramp's worked out in `scratch`
  // (the caller's: `m_before` is shared by every loop's copy).
  const wanscript::Impairment& Own(wanscript::Direction direction, Nanos now,
                                   wanscript::Impairment* scratch) const;
};

// `from` moved a `fraction` (0..1) of the way to `to`.
wanscript::Impairment Interpolate(const wanscript::Impairment& from,
                                  const wanscript::Impairment& to, double fraction);

}  // namespace nwemu
