// The clauses of a TCP connection's faults: reset, timeout, close after a
// size, and stalls. A share, when given, is the chance per connection
// (default 100 %).
#include "wanscript/clauses.h"
#include "wanscript/ranges.h"
#include "wanscript/units.h"

namespace wanscript::detail {
namespace {

// An optional last word "P%": the chance per connection.
bool Chance(Cursor& c, std::string_view what, std::string_view expected, double* out) {
  *out = 1;
  // With nothing left on the line the 1 stored above stands, so a bare `timeout` hits every
  // connection.
  const Token* t = c.Peek();
  if (!t) return true;
  // A word without '%' cannot be a share, so the error lists what the calling clause would still
  // have accepted here.
  if (t->text.empty() || t->text.back() != '%') {
    return c.Fail(*t, "unexpected '" + Quote(t->text) + "': expected " + std::string(expected));
  }
  c.Word("a percentage");
  return Take(c, *t, ReadPercent(t->text, what), out) && c.End();
}

// The range starts at 1 because a reset with both `after` fields 0 means "at once"; a written size
// must stay distinct from that.
bool Bytes(Cursor& c, const Token& t, std::uint64_t* out) {
  return Take(c, t, ReadSize(t.text, "after", 1, limits::kMaxFaultBytes), out);
}

}  // namespace

// The patch is set only once the whole clause has been read, so a failed clause leaves it
// untouched. `reset after 2s 5%` gives afterTime 2000000, afterBytes 0 and probability 0.05.
bool ParseReset(Cursor& c, ImpairmentPatch* patch) {
  Reset reset;
  if (c.TakeIf("after")) {
    // Sizes end in B (kB, KiB, ...), durations in s (us, ms, s).
    const Token* t = c.Word("a size such as 10kB or a duration such as 2s");
    if (!t) return false;
    // The last letter alone picks the reader: `10kB` goes to the size reader, while `2s` and
    // anything else not ending in B goes to the duration reader.
    if (!t->text.empty() && t->text.back() == 'B') {
      if (!Bytes(c, *t, &reset.afterBytes)) return false;
    } else if (!Take(c, *t, ReadDuration(t->text, "after", 1, limits::kMaxFaultTime), &reset.afterTime)) {
      return false;
    }
  }
  if (!Chance(c, "reset", "'after SIZE', 'after DURATION', a percentage or the end of the line",
              &reset.probability)) {
    return false;
  }
  patch->reset = reset;
  return true;
}

bool ParseTimeout(Cursor& c, ImpairmentPatch* patch) {
  Timeout timeout;
  if (!Chance(c, "timeout", "a percentage or the end of the line", &timeout.probability)) return false;
  patch->timeout = timeout;
  return true;
}

bool ParseClose(Cursor& c, ImpairmentPatch* patch) {
  CloseAfter close;
  // Peeked before TakeIf so that a wrong word can be reported at its own position, and a missing
  // one at the end of the line.
  const Token* after = c.Peek();
  if (!after || !c.TakeIf("after")) {
    return after ? c.Fail(*after, "expected 'after SIZE', got '" + Quote(after->text) + "'")
                 : c.FailAtEnd("expected 'after SIZE' after 'close'");
  }
  const Token* t = c.Word("a size such as 10kB");
  if (!t || !Bytes(c, *t, &close.afterBytes)) return false;
  if (!Chance(c, "close", "a percentage or the end of the line", &close.probability)) return false;
  patch->close = close;
  return true;
}

bool ParseStall(Cursor& c, ImpairmentPatch* patch) {
  Stall stall;
  const Token* length = c.Word("a duration such as 500ms");
  // Zero is within the range here, unlike for `every`: a length of 0 means no stall, so `stall 0s`
  // can switch off one set earlier.
  if (!length || !Take(c, *length, ReadDuration(length->text, "stall", 0, limits::kMaxStall), &stall.length)) {
    return false;
  }
  if (const Token* option = c.Peek()) {
    if (!c.TakeIf("every")) {
      return c.Fail(*option, "unexpected '" + Quote(option->text) + "': expected 'every DURATION' or the end of the line");
    }
    const Token* every = c.Word("a duration such as 10s");
    if (!every || !Take(c, *every, ReadDuration(every->text, "every", 1, limits::kMaxStall), &stall.every)) {
      return false;
    }
    // Equal values are refused too, as the stall would then never lift: `stall 2s every 2s` fails,
    // while `stall 2s every 3s` leaves one second open in each period. Both values are well
    // formed, hence Invalid and not Fail.
    if (stall.every <= stall.length) {
      return c.Invalid(*every, "a stall of " + FormatDuration(stall.length) + " every " + FormatDuration(stall.every) +
                                   " cannot be: the period must be longer than the stall");
    }
    if (!c.End()) return false;
  }
  patch->stall = stall;
  return true;
}

}  // namespace wanscript::detail
