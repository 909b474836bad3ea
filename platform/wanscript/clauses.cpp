/*
 * Turns one clause line into an ImpairmentPatch. ParseClause reads an optional direction, then
 * picks a parser by keyword; the parsers here take their words from the shared Cursor in order and
 * put one value into the patch. Errors are reported through the cursor and come back as false. The
 * patch may already hold the value when trailing words make a clause fail, so it counts only after
 * true.
 */
#include "clauses.h"

#include "ranges.h"
#include "units.h"

namespace wanscript::detail {
namespace {

// Each option of a clause at most once.
bool Once(Cursor& cursor, const Token& at, bool* seen) {
  if (*seen) return cursor.Fail(at, "'" + std::string(at.text) + "' given twice");
  *seen = true;
  return true;
}

bool Duration(Cursor& cursor, std::string_view what, Micros max, Micros* out) {
  const Token* t = cursor.Word("a duration such as 20ms");
  return t && Take(cursor, *t, ReadDuration(t->text, what, 0, max), out);
}

bool Percent(Cursor& cursor, std::string_view what, double* out) {
  const Token* t = cursor.Word("a percentage such as 1%");
  return t && Take(cursor, *t, ReadPercent(t->text, what), out);
}

bool ParseDelay(Cursor& c, ImpairmentPatch* patch) {
  Micros delay = 0;
  if (!Duration(c, "delay", limits::kMaxDelay, &delay)) return false;
  patch->delay = delay;
  return c.End();
}

bool ParseRate(Cursor& c, ImpairmentPatch* patch) {
  Rate rate;
  const Token* t = c.Word("a rate such as 8mbit, or 'off'");
  if (!t) return false;
  if (t->text == "off") {
    // A default Rate is stored rather than none: Apply skips an empty field, so an earlier rate
    // would otherwise stay in force.
    patch->rate = rate;
    return c.End();
  }
  if (!Take(c, *t, ReadRate(t->text, "rate", limits::kMinRate, limits::kMaxRate), &rate.bitsPerSecond)) return false;
  bool queue = false, shared = false, overhead = false, cell = false;
  // Options come in any order. The loop ends only when the line has no word left or on an error,
  // so no End check follows.
  while (const Token* option = c.Peek()) {
    if (c.TakeIf("queue")) {
      if (!Once(c, *option, &queue)) return false;
      const Token* size = c.Word("a size such as 64kB, or a packet count such as 100");
      if (!size) return false;
      // Digits alone are a packet count and anything else is read as a size: '100' sets
      // queuePackets to 100, '64kB' sets queueBytes. As queue is allowed once, a clause never sets
      // both.
      if (!size->text.empty() && size->text.find_first_not_of("0123456789") == std::string_view::npos) {
        double packets = 0;
        if (!Take(c, *size, ReadPlainNumber(size->text, "queue", 1, limits::kMaxQueuePackets), &packets))
          return false;
        // The text is digits only, so the double holds no fraction for the cast to cut off.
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
  // The whole Rate replaces any earlier one; options not written here go back to their defaults
  // rather than keep earlier values.
  patch->rate = rate;
  return true;
}

bool ParseJitter(Cursor& c, ImpairmentPatch* patch) {
  Jitter jitter;
  if (!Duration(c, "jitter", limits::kMaxDelay, &jitter.amount)) return false;
  bool distribution = false, correlation = false, reorder = false;
  while (const Token* option = c.Peek()) {
    if (c.TakeIf("uniform") || c.TakeIf("normal") || c.TakeIf("pareto")) {
      // One flag covers all three words, so 'normal pareto' fails, and so does 'normal' given
      // twice.
      if (distribution) return c.Fail(*option, "only one distribution may be given");
      distribution = true;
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

bool ParseLoss(Cursor& c, ImpairmentPatch* patch) {
  Loss loss;
  // Peeked before Percent takes it, so that the burst check below can point at the loss figure.
  // With no word left Percent fails first and the null is never used.
  const Token* amount = c.Peek();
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
    // Solving p <= 1 for P gives P <= B / (B + 1). With B = 3 that is 0.75: a loss of 75% makes p
    // = 0.75 / (3 * 0.25) = 1 and passes, 80% makes it 1.33 and is refused. A loss of 100% is
    // refused for every B, where 1 - P would be zero.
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

bool ParseReorder(Cursor& c, ImpairmentPatch* patch) {
  Reorder reorder;
  if (!Percent(c, "reorder", &reorder.probability)) return false;
  if (const Token* option = c.Peek()) {
    if (!c.TakeIf("gap"))
      return c.Fail(*option, "unexpected '" + Quote(option->text) +
                                 "': expected 'gap DURATION', 'gap PACKETS' or the end of the line");
    const Token* gap = c.Peek();
    // The word is only peeked at, because Duration takes its own word when this is not a count.
    // 'gap 5' is five packets, 'gap 20ms' a duration; with no word after 'gap', Duration reports
    // the failure.
    const bool count = gap != nullptr && !gap->text.empty() &&
                       gap->text.find_first_not_of("0123456789") == std::string_view::npos;
    if (count) {
      double packets = 0;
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

// Has to match the keywords ParseClause dispatches on: a new clause needs an entry here, a branch
// there and a place in its two messages.
const std::vector<std::string_view>& ClauseKeywords() {
  static const std::vector<std::string_view> kKeywords{"delay", "rate",  "jitter",  "loss",  "duplicate", "reorder",
                                                       "corrupt", "reset", "timeout", "close", "stall"};
  return kKeywords;
}

bool IsClauseKeyword(std::string_view word) {
  for (std::string_view k : ClauseKeywords())
    if (k == word) return true;
  // A direction can open a clause line, so it counts here; it is kept out of the list, which feeds
  // the hints for unknown keywords.
  return word == "up" || word == "down";
}

// No direction means both: 'delay 20ms' leaves up and down true, 'up delay 20ms' clears down. Only
// one direction is taken, so 'up down delay 20ms' fails with 'down' as an unknown keyword.
bool ParseClause(Cursor& c, bool* up, bool* down, ImpairmentPatch* patch) {
  *up = *down = true;
  if (c.TakeIf("up")) {
    *down = false;
  } else if (c.TakeIf("down")) {
    *up = false;
  }
  const Token* keyword = c.Word("a clause: delay, rate, jitter, loss, duplicate, reorder, corrupt, reset, timeout, close or stall");
  if (!keyword) return false;
  const std::string_view k = keyword->text;
  if (k == "delay") return ParseDelay(c, patch);
  if (k == "rate") return ParseRate(c, patch);
  if (k == "jitter") return ParseJitter(c, patch);
  if (k == "loss") return ParseLoss(c, patch);
  if (k == "duplicate") return ParseDuplicate(c, patch);
  if (k == "reorder") return ParseReorder(c, patch);
  if (k == "corrupt") return ParseCorrupt(c, patch);
  if (k == "reset") return ParseReset(c, patch);
  if (k == "timeout") return ParseTimeout(c, patch);
  if (k == "close") return ParseClose(c, patch);
  if (k == "stall") return ParseStall(c, patch);
  return c.Fail(*keyword, "unknown keyword '" + Quote(k) + "'" + Suggest(k, ClauseKeywords()) +
                              ": expected delay, rate, jitter, loss, duplicate, reorder, corrupt, reset, timeout, close or stall");
}

}  // namespace wanscript::detail
