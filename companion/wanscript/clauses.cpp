/*
 * Reads one clause at a cursor and stores its settings in an ImpairmentPatch. ParseClause takes an
 * optional direction, then the keyword chooses the parser for the rest of the line. The parsers
 * share the cursor, so each word taken is gone for the next step, and words are peeked first where
 * an error must point at them or their form decides how they are read. Clauses with several
 * options gather them in a local value and assign it to the patch once all of them have been read.
 * Fail reports words that do not fit the grammar, Invalid reports values that read well but
 * contradict each other.
 */
#include "wanscript/clauses.h"

#include "wanscript/ranges.h"
#include "wanscript/units.h"

namespace wanscript::detail {
namespace {

// Each option of a clause at most once.
bool Once(Cursor& cursor, const Token& at, bool* seen) {
  // `seen` is the caller's flag for one option and lives as long as the clause is being parsed;
  // `at` is the repeated word, so the error points at the second mention.
  if (*seen) return cursor.Fail(at, "'" + std::string(at.text) + "' given twice");
  *seen = true;
  return true;
}

bool Duration(Cursor& cursor, std::string_view what, Micros max, Micros* out) {
  const Token* t = cursor.Word("a duration such as 20ms");
  // The token is tested first, so Take is not reached when the line has ended. The lower bound of
  // 0 lets a zero duration through; a clause that cannot use one must refuse it itself, as
  // ParseSlot does.
  return t && Take(cursor, *t, ReadDuration(t->text, what, 0, max), out);
}

bool Percent(Cursor& cursor, std::string_view what, double* out) {
  const Token* t = cursor.Word("a percentage such as 1%");
  return t && Take(cursor, *t, ReadPercent(t->text, what), out);
}

bool ParseDelay(Cursor& c, ImpairmentPatch* patch) {
  Micros delay = 0;
  if (!Duration(c, "delay", limits::kMaxDelay, &delay)) return false;
  // The patch is assigned before the end of the line is checked, so the caller must go by the
  // returned value, not by what the patch holds.
  patch->delay = delay;
  return c.End();
}

bool ParseRate(Cursor& c, ImpairmentPatch* patch) {
  Rate rate;
  const Token* t = c.Word("a rate such as 8mbit, or 'off'");
  if (!t) return false;
  if (t->text == "off") {
    // 'off' stores a default Rate instead of leaving the patch untouched, so the clause still has
    // something to say about the rate. No options may follow it.
    patch->rate = rate;
    return c.End();
  }
  if (!Take(c, *t, ReadRate(t->text, "rate", limits::kMinRate, limits::kMaxRate), &rate.bitsPerSecond)) return false;
  bool queue = false, shared = false, overhead = false, cell = false;
  // Options may come in any order. The word is peeked before TakeIf consumes it, which keeps it at
  // hand for the errors about repeated or unknown options.
  while (const Token* option = c.Peek()) {
    if (c.TakeIf("queue")) {
      if (!Once(c, *option, &queue)) return false;
      const Token* size = c.Word("a size such as 64kB, or a packet count such as 100");
      if (!size) return false;
      // Digits alone are a packet count and anything else must be a size with its unit: "queue
      // 100" sets queuePackets to 100, while "queue 64kB" sets queueBytes.
      if (!size->text.empty() && size->text.find_first_not_of("0123456789") == std::string_view::npos) {
        double packets = 0;
        if (!Take(c, *size, ReadPlainNumber(size->text, "queue", 1, limits::kMaxQueuePackets), &packets))
          return false;
        // The text is all digits and within the limit, so the conversion from double loses no
        // fraction.
        rate.queuePackets = static_cast<std::uint32_t>(packets);
      } else if (!Take(c, *size, ReadSize(size->text, "queue", limits::kMinQueue, limits::kMaxQueue),
                       &rate.queueBytes)) {
        return false;
      }
    } else if (c.TakeIf("shared")) {
      if (!Once(c, *option, &shared)) return false;
      rate.scope = RateScope::kShared;
    } else if (c.TakeIf("overhead")) {
      if (!Once(c, *option, &overhead)) return false;
      const Token* size = c.Word("a size such as 38B");
      if (!size || !Take(c, *size, ReadSize(size->text, "overhead", 0, limits::kMaxOverhead), &rate.overheadBytes))
        return false;
    } else if (c.TakeIf("cell")) {
      if (!Once(c, *option, &cell)) return false;
      const Token* size = c.Word("a size such as 53B");
      if (!size ||
          !Take(c, *size, ReadSize(size->text, "cell", limits::kMinCell, limits::kMaxCell), &rate.cellBytes))
        return false;
    } else {
      return c.Fail(*option, "unexpected '" + Quote(option->text) +
                                 "': expected 'queue SIZE', 'shared', 'overhead SIZE', 'cell SIZE' or the end of "
                                 "the line");
    }
  }
  patch->rate = rate;
  return true;
}

bool ParseJitter(Cursor& c, ImpairmentPatch* patch) {
  Jitter jitter;
  if (!Duration(c, "jitter", limits::kMaxDelay, &jitter.amount)) return false;
  bool distribution = false, correlation = false, reorder = false;
  while (const Token* option = c.Peek()) {
    if (c.TakeIf("uniform") || c.TakeIf("normal") || c.TakeIf("pareto")) {
      // One flag serves all three words, so "normal pareto" is refused and so is "normal normal".
      if (distribution) return c.Fail(*option, "only one distribution may be given");
      distribution = true;
      // `option` still refers to the word just taken. The condition above admits three words only,
      // so the last case can be nothing but pareto.
      jitter.distribution = option->text == "uniform"  ? Distribution::kUniform
                            : option->text == "normal" ? Distribution::kNormal
                                                       : Distribution::kPareto;
    } else if (c.TakeIf("correlation")) {
      if (!Once(c, *option, &correlation) || !Percent(c, "correlation", &jitter.correlation)) return false;
    } else if (c.TakeIf("reorder")) {
      if (!Once(c, *option, &reorder)) return false;
      jitter.reorder = true;
    } else {
      return c.Fail(*option, "unexpected '" + Quote(option->text) +
                                 "': expected uniform, normal, pareto, 'correlation PERCENT', 'reorder' or the end "
                                 "of the line");
    }
  }
  patch->jitter = jitter;
  return true;
}

// netem's four-state model: `loss state P13 [P31 [P32 [P23 [P14]]]]`.
bool ParseLossState(Cursor& c, ImpairmentPatch* patch) {
  Loss loss;
  loss.model = LossModel::kState;
  // Kept for the two checks at the end, which concern sums of several values and so point at the
  // first one.
  const Token* first = c.Peek();
  if (!Percent(c, "p13", &loss.p13)) return false;
  loss.given = 1;
  // With p13 = 5 %, p31 becomes 95 %: a packet after a lost one is then lost with 5 % again, the
  // same as after a delivered one. A p31 in the script overwrites this.
  loss.p31 = 1 - loss.p13;  // alone, p13 is the chance of each packet on its own (Bernoulli)
  // The two arrays run in parallel in the order the script writes the values, so they must be
  // changed together. The values are positional: p23 cannot be given without p31 and p32 before
  // it.
  double* const rest[] = {&loss.p31, &loss.p32, &loss.p23, &loss.p14};
  const char* const names[] = {"p31", "p32", "p23", "p14"};
  for (int i = 0; i < 4 && c.Peek() != nullptr; ++i) {
    if (!Percent(c, names[i], rest[i])) return false;
    ++loss.given;
  }
  // The loop takes four values at most, so a sixth percentage on the line is caught here.
  if (!c.End()) return false;
  // From each state the chances of leaving it cannot pass 1 together.
  if (loss.p13 + loss.p14 > 1)
    return c.Invalid(*first, "loss state: p13 " + FormatPercent(loss.p13) + " and p14 " + FormatPercent(loss.p14) +
                                 " together pass 100 %: both leave state 1");
  // For example, "loss state 10% 70% 40%" is refused because 0.7 + 0.4 passes 1. This also covers
  // the p31 derived from p13, though no p32 can be given beside that one.
  if (loss.p31 + loss.p32 > 1)
    return c.Invalid(*first, "loss state: p31 " + FormatPercent(loss.p31) + " and p32 " + FormatPercent(loss.p32) +
                                 " together pass 100 %: both leave state 3");
  patch->loss = loss;
  return true;
}

bool ParseLoss(Cursor& c, ImpairmentPatch* patch) {
  Loss loss;
  const Token* amount = c.Peek();
  // 'state' has to be tried before the percentage, which would otherwise take the word and reject
  // it.
  if (c.TakeIf("state")) return ParseLossState(c, patch);
  if (!Percent(c, "loss", &loss.probability)) return false;
  if (const Token* option = c.Peek()) {
    if (!c.TakeIf("burst"))
      return c.Fail(*option, "unexpected '" + Quote(option->text) + "': expected 'burst N' or the end of the line");
    const Token* n = c.Word("a mean burst length such as 3");
    if (!n || !Take(c, *n, ReadPlainNumber(n->text, "burst", limits::kMinBurst, limits::kMaxBurst), &loss.meanBurst))
      return false;
    loss.model = LossModel::kBurst;
    // Gilbert-Elliott with every piece lost in the bad state: entering it has
    // probability p = P / (B (1 - P)), which must not pass 1.
    const double most = loss.meanBurst / (loss.meanBurst + 1);
    // p <= 1 solved for P gives P <= B / (B + 1). A burst of 3 allows 75 %; at 80 % p would be 0.8
    // / (3 * 0.2) = 1.33. The bound stays below 1, so a loss of 100 % cannot be combined with a
    // burst.
    if (loss.probability > most)
      return c.Invalid(*amount, "loss " + FormatPercent(loss.probability) + " with burst " +
                                    FormatPlainNumber(loss.meanBurst) + " cannot be: at most " + FormatPercent(most) +
                                    " of pieces can be lost in bursts of that mean length");
    if (!c.End()) return false;
  }
  patch->loss = loss;
  return true;
}

bool ParseDuplicate(Cursor& c, ImpairmentPatch* patch) {
  double share = 0;
  if (!Percent(c, "duplicate", &share)) return false;
  patch->duplicate = share;
  return c.End();
}

bool ParseCorrupt(Cursor& c, ImpairmentPatch* patch) {
  double share = 0;
  if (!Percent(c, "corrupt", &share)) return false;
  patch->corrupt = share;
  return c.End();
}

// `slot off`, or `slot MIN [MAX] [packets N] [bytes SIZE]`.
bool ParseSlot(Cursor& c, ImpairmentPatch* patch) {
  Slot slot;
  if (c.TakeIf("off")) {
    patch->slot = slot;
    return c.End();
  }
  const Token* first = c.Peek();
  if (!Duration(c, "slot", limits::kMaxDelay, &slot.min)) return false;
  // With a single time the slots are evenly spaced; a second time replaces the maximum.
  slot.max = slot.min;
  const Token* next = c.Peek();
  // A second time starts with a digit; a word is an option (or a mistake the option loop names).
  if (next != nullptr && !next->text.empty() && next->text.front() >= '0' && next->text.front() <= '9') {
    if (!Duration(c, "slot", limits::kMaxDelay, &slot.max)) return false;
    if (slot.max < slot.min)
      return c.Invalid(*next, "slot: the longest time between slots (" + FormatDuration(slot.max) +
                                  ") is shorter than the shortest (" + FormatDuration(slot.min) + ")");
  }
  // Testing the maximum is enough, because it is not below the minimum here. A minimum of 0 with a
  // larger maximum is allowed.
  if (slot.max == 0) return c.Invalid(*first, "slot: slots 0 apart are no slots (write 'slot off')");
  bool packets = false, bytes = false;
  while (const Token* option = c.Peek()) {
    if (c.TakeIf("packets")) {
      if (!Once(c, *option, &packets)) return false;
      const Token* n = c.Word("a packet count such as 10");
      double count = 0;
      if (!n || !Take(c, *n, ReadPlainNumber(n->text, "packets", 1, limits::kMaxQueuePackets), &count)) return false;
      slot.packets = static_cast<std::uint32_t>(count);
    } else if (c.TakeIf("bytes")) {
      if (!Once(c, *option, &bytes)) return false;
      const Token* size = c.Word("a size such as 16kB");
      if (!size || !Take(c, *size, ReadSize(size->text, "bytes", limits::kMinQueue, limits::kMaxQueue), &slot.bytes))
        return false;
    } else {
      return c.Fail(*option, "unexpected '" + Quote(option->text) +
                                 "': expected 'packets N', 'bytes SIZE' or the end of the line");
    }
  }
  patch->slot = slot;
  return true;
}

bool ParseReorder(Cursor& c, ImpairmentPatch* patch) {
  Reorder reorder;
  if (!Percent(c, "reorder", &reorder.probability)) return false;
  if (const Token* option = c.Peek()) {
    if (!c.TakeIf("gap"))
      return c.Fail(*option, "unexpected '" + Quote(option->text) +
                                 "': expected 'gap DURATION', 'gap PACKETS' or the end of the line");
    const Token* gap = c.Peek();
    // The word is only peeked at, because its form decides who reads it: "gap 5" is five packets,
    // "gap 5ms" is a time that Duration takes from the cursor itself. A missing word also goes to
    // Duration, which then fails.
    const bool count = gap != nullptr && !gap->text.empty() &&
                       gap->text.find_first_not_of("0123456789") == std::string_view::npos;
    if (count) {
      double packets = 0;
      // This only moves the cursor past the word; `gap` already refers to it, so the result is not
      // needed.
      c.Word("a packet count such as 5");
      if (!Take(c, *gap, ReadPlainNumber(gap->text, "gap", 1, limits::kMaxGapPackets), &packets)) return false;
      reorder.gapPackets = static_cast<std::uint32_t>(packets);
      if (!c.End()) return false;
    } else if (!Duration(c, "gap", limits::kMaxDelay, &reorder.gap) || !c.End()) {
      return false;
    }
  }
  patch->reorder = reorder;
  return true;
}

}  // namespace

const std::vector<std::string_view>& ClauseKeywords() {
  // A new clause needs its keyword here, a branch in ParseClause and a place in the two messages
  // there. The views point at string literals, so they stay valid for the whole run.
  static const std::vector<std::string_view> kKeywords{"delay",   "rate",  "jitter",  "loss",  "duplicate", "reorder",
                                                       "corrupt", "slot",  "reset",   "timeout", "close",   "stall"};
  return kKeywords;
}

bool IsClauseKeyword(std::string_view word) {
  for (std::string_view k : ClauseKeywords())
    if (k == word) return true;
  // A clause may begin with its direction, so these count as well. They stay out of ClauseKeywords
  // because that list also feeds the suggestions for a mistyped keyword, where a direction would
  // not fit.
  return word == "up" || word == "down";
}

bool ParseClause(Cursor& c, bool* up, bool* down, ImpairmentPatch* patch) {
  *up = *down = true;
  // Without a direction the clause applies both ways. At most one is taken: in "up down delay
  // 20ms" the second word is read as the keyword and refused.
  if (c.TakeIf("up")) {
    *down = false;
  } else if (c.TakeIf("down")) {
    *up = false;
  }
  const Token* keyword = c.Word("a clause: delay, rate, jitter, loss, duplicate, reorder, corrupt, slot, reset, timeout, close or stall");
  if (!keyword) return false;
  const std::string_view k = keyword->text;
  if (k == "delay") return ParseDelay(c, patch);
  if (k == "rate") return ParseRate(c, patch);
  if (k == "jitter") return ParseJitter(c, patch);
  if (k == "loss") return ParseLoss(c, patch);
  if (k == "duplicate") return ParseDuplicate(c, patch);
  if (k == "reorder") return ParseReorder(c, patch);
  if (k == "corrupt") return ParseCorrupt(c, patch);
  if (k == "slot") return ParseSlot(c, patch);
  if (k == "reset") return ParseReset(c, patch);
  if (k == "timeout") return ParseTimeout(c, patch);
  if (k == "close") return ParseClose(c, patch);
  if (k == "stall") return ParseStall(c, patch);
  return c.Fail(*keyword, "unknown keyword '" + Quote(k) + "'" + Suggest(k, ClauseKeywords()) +
                              ": expected delay, rate, jitter, loss, duplicate, reorder, corrupt, slot, reset, timeout, close or stall");
}

}  // namespace wanscript::detail
