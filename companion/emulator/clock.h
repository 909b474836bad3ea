// The emulator's one notion of time: nanoseconds on the monotonic clock, the
// same clock the event loop's timers run on.
#pragma once

#include <chrono>
#include <cstdint>

namespace nwemu {

using Nanos = std::int64_t;
using SteadyClock = std::chrono::steady_clock;

inline constexpr Nanos kNanosPerMicro = 1'000;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;

inline Nanos Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

inline SteadyClock::time_point ToTimePoint(Nanos t) {
  return SteadyClock::time_point(
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(t)));
}

inline constexpr Nanos FromMicros(std::int64_t us) { return us * kNanosPerMicro; }

}  // namespace nwemu
