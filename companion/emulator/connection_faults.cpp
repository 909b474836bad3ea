/*
 * Decides a TCP connection's faults once and then applies them to its traffic. Begin sets the
 * start time and fills one Side per direction, so it has to run before the other calls. Limit then
 * caps a read by the bytes that Pass has counted so far, and Pass moves a piece's due time.
 */
#include "emulator/connection_faults.h"

#include <algorithm>
#include <limits>

#include "emulator/engine.h"
#include "emulator/random.h"

namespace nwemu {
namespace {

using wanscript::Direction;

// Far enough never to come, near enough that a timer set for it is sound.
constexpr Nanos kNever = std::numeric_limits<Nanos>::max() / 4;

bool AnyFault(const wanscript::Impairment& i) {
  return i.reset.probability > 0 || i.timeout.probability > 0 || i.close.probability > 0 || i.stall.length > 0;
}

}  // namespace

bool ConnectionFaults::Begin(Engine& engine, Nanos now, RouteCounters& counters, std::function<void()> reset) {
  m_start = now;
  const auto& up = engine.Profile().At(Direction::kUp, now);
  const auto& down = engine.Profile().At(Direction::kDown, now);
  if (!AnyFault(up) && !AnyFault(down)) return true;
  // A seed is taken only when there is something to draw, so that runs
  // without faults keep the seeds they always had.
  Rng rng(engine.NextSeed());
  // All three draws are made whichever clauses exist, so adding a close clause does not change the
  // reset or timeout draw of the same seed.
  const double resetDraw = rng.Uniform();
  const double timeoutDraw = rng.Uniform();
  const double closeDraw = rng.Uniform();
  bool resetNow = false;
  Nanos resetAt = kNever;
  bool stalled = false, timedOut = false, closes = false, resets = false;
  for (Direction d : {Direction::kUp, Direction::kDown}) {
    const auto& i = d == Direction::kUp ? up : down;
    Side& s = Of(d);
    if (resetDraw < i.reset.probability) {
      resets = true;
      if (i.reset.afterBytes != 0) {
        s.limit = i.reset.afterBytes;
        s.resetAtLimit = true;
      } else if (i.reset.afterTime != 0) {
        // Both directions may name a time; the earlier one wins, as there is one timer.
        resetAt = std::min(resetAt, now + FromMicros(i.reset.afterTime));
      } else {
        resetNow = true;
      }
    }
    if (timeoutDraw < i.timeout.probability) s.never = timedOut = true;
    // The nearer limit wins: with a reset after 5000 bytes, a close after 2000 replaces it, while
    // a close after 8000 is dropped and not counted.
    if (closeDraw < i.close.probability && (s.limit == 0 || i.close.afterBytes < s.limit)) {
      s.limit = i.close.afterBytes;
      s.resetAtLimit = false;
      closes = true;
    }
    if (i.stall.length > 0) {
      s.stall = i.stall;
      stalled = true;
    }
  }
  counters.faults.reset += resets ? 1 : 0;
  counters.faults.timeout += timedOut ? 1 : 0;
  counters.faults.close += closes ? 1 : 0;
  counters.faults.stall += stalled ? 1 : 0;
  if (resetNow) return false;
  if (resetAt != kNever) {
    m_timer.expires_at(ToTimePoint(resetAt));
    // A cancelled wait comes back with an error, and `reset` is then not called.
    m_timer.async_wait([reset = std::move(reset)](const asio::error_code& ec) {
      if (!ec) reset();
    });
  }
  return true;
}

ConnectionFaults::Cut ConnectionFaults::Limit(Direction direction, std::size_t* want) const {
  const Side& s = Of(direction);
  if (s.limit == 0) return Cut::kNone;
  // With a limit of 1000 and 900 taken, a `*want` of 4096 becomes 100; once those are counted, the
  // next call lands here.
  if (s.taken >= s.limit) return s.resetAtLimit ? Cut::kReset : Cut::kEnd;
  *want = static_cast<std::size_t>(std::min<std::uint64_t>(*want, s.limit - s.taken));
  return Cut::kNone;
}

bool ConnectionFaults::Pass(Direction direction, std::size_t n, bool end, Nanos* due) {
  Side& s = Of(direction);
  s.taken += n;
  if (s.never) {
    if (end) return false;
    *due = kNever;
    return true;
  }
  const auto& stall = s.stall;
  if (stall.length > 0) {
    const Nanos length = FromMicros(stall.length);
    const Nanos since = *due - m_start;
    if (stall.every == 0) {
      if (since < length) *due = m_start + length;
    } else {
      const Nanos period = FromMicros(stall.every);
      const Nanos into = since % period;
      // With 200 ms every 1 s, a piece due at 1050 ms is 50 ms into a stall and moves to 1200 ms;
      // one due at 1300 ms stays. A negative `since` would give a negative remainder, hence the
      // first test.
      if (since >= 0 && into < length) *due += length - into;
    }
  }
  return true;
}

}  // namespace nwemu
