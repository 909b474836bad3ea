/*
 * Works out the impairments in force for one direction at a given instant. Use and Set change the
 * ends of a ramp; At picks this state or the one before it, and Own returns the target itself or,
 * during a ramp, a blend of both ends.
 */
#include "emulator/profile_state.h"

#include <algorithm>
#include <cmath>

namespace nwemu {
namespace {

template <typename T>
T Lerp(T from, T to, double fraction) {
  // Subtracting as doubles keeps a falling value from wrapping if T is unsigned; halves round away
  // from zero, so 10 to 15 at 0.5 gives 13.
  const double value =
      static_cast<double>(from) + (static_cast<double>(to) - static_cast<double>(from)) * fraction;
  return static_cast<T>(std::llround(value));
}

const wanscript::Impairment& Side(const wanscript::Profile& profile, wanscript::Direction direction) {
  return direction == wanscript::Direction::kUp ? profile.up : profile.down;
}

}  // namespace

wanscript::Impairment Interpolate(const wanscript::Impairment& from,
                                  const wanscript::Impairment& to, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  wanscript::Impairment result = to;
  result.delay = Lerp(from.delay, to.delay, fraction);
  result.jitter.amount = Lerp(from.jitter.amount, to.jitter.amount, fraction);
  // Zero means no cap, not a slow link, so with it at either end the target's rate stands
  // unblended.
  if (from.rate.bitsPerSecond != 0 && to.rate.bitsPerSecond != 0) {
    result.rate.bitsPerSecond = Lerp(from.rate.bitsPerSecond, to.rate.bitsPerSecond, fraction);
  }
  return result;
}

void ProfileState::Use(const wanscript::Profile& profile, Nanos now, Nanos ramp) {
  if (ramp > 0) {
    wanscript::Profile from = m_target;
    from.up = At(wanscript::Direction::kUp, now);
    from.down = At(wanscript::Direction::kDown, now);
    // Stored only after both At calls, which still read the old m_from when a ramp is already
    // running.
    m_from = std::move(from);
    m_rampStart = now;
    m_rampEnd = now + ramp;
  } else {
    m_rampStart = m_rampEnd = 0;
  }
  m_target = profile;
}

void ProfileState::Set(const wanscript::ProfilePatch& patch, Nanos now) {
  wanscript::Apply(patch, &m_target);
  if (Ramping(now)) wanscript::Apply(patch, &m_from);
}

const wanscript::Impairment& ProfileState::At(wanscript::Direction direction, Nanos now) {
  auto* scratch = &m_scratch[direction == wanscript::Direction::kUp ? 0 : 1];
  if (m_before && now < m_since) return m_before->Own(direction, now, scratch);
  return Own(direction, now, scratch);
}

const wanscript::Impairment& ProfileState::Own(wanscript::Direction direction, Nanos now,
                                               wanscript::Impairment* scratch) const {
  if (!Ramping(now)) return direction == wanscript::Direction::kUp ? m_target.up : m_target.down;
  // A ramp from 1000 to 5000 read at 2000 gives 0.25, so a delay going from 20 to 60 is 30 there.
  const double fraction =
      static_cast<double>(now - m_rampStart) / static_cast<double>(m_rampEnd - m_rampStart);
  *scratch = Interpolate(Side(m_from, direction), Side(m_target, direction), fraction);
  return *scratch;
}

Nanos ProfileState::RoundTrip(Nanos now) {
  const Nanos up = At(wanscript::Direction::kUp, now).delay;
  const Nanos down = At(wanscript::Direction::kDown, now).delay;
  return FromMicros(up + down);
}

}  // namespace nwemu
