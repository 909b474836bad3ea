/*
 * The parts of the grammar that scripts, messages and single route lines share: the rest of a
 * route, use or schedule statement, and whole profile blocks. The line parsers expect a cursor
 * already past the leading keyword and succeed only when the line is used up. The block parser
 * works on the lexed lines instead and advances the caller's index. Output may be partly filled on
 * failure, so callers pass in fresh objects and drop them.
 */
#include "wanscript/statements.h"

#include "wanscript/address.h"
#include "wanscript/clauses.h"
#include "wanscript/ranges.h"
#include "wanscript/units.h"

namespace wanscript::detail {
namespace {

// 'what' names the quantity in range errors. *out is written only on success.
bool TakeDuration(Cursor& c, std::string_view what, Micros min, Micros max, Micros* out) {
  const Token* t = c.Word("a duration such as 20ms");
  if (!t) return false;
  Read<Micros> read = detail::ReadDuration(t->text, what, min, max);
  if (!read.value) return read.invalid ? c.Invalid(*t, std::move(read.problem)) : c.Fail(*t, std::move(read.problem));
  *out = *read.value;
  return true;
}

bool TakeEndpoint(Cursor& c, Endpoint* out, const Token** at) {
  const Token* t = c.Word("an address and port such as 127.0.0.1:8080");
  if (!t) return false;
  *at = t;
  // Set by the reader: invalid means the form was right but the value was not, which selects the
  // error kind.
  std::string problem;
  bool invalid = false;
  std::optional<Endpoint> endpoint = detail::ReadEndpoint(t->text, &problem, &invalid);
  if (!endpoint) return invalid ? c.Invalid(*t, std::move(problem)) : c.Fail(*t, std::move(problem));
  *out = std::move(*endpoint);
  return true;
}

}  // namespace

bool ParseRouteRest(Cursor& c, Route* route) {
  if (!ReadName(c, "a route name", &route->name)) return false;
  const Token* protocol = c.Word("tcp or udp");
  if (!protocol) return false;
  if (protocol->text == "tcp") {
    route->protocol = Protocol::kTcp;
  } else if (protocol->text == "udp") {
    route->protocol = Protocol::kUdp;
  } else {
    return c.Fail(*protocol, "expected tcp or udp, got '" + Quote(protocol->text) + "'");
  }
  bool listen = false, upstream = false, idle = false;
  while (const Token* option = c.Peek()) {
    const Token* at = nullptr;
    // Marks the option before its value is read. The error points at the repeated keyword, because
    // the option token was fetched before TakeIf.
    auto once = [&](bool* seen) {
      if (*seen) return c.Fail(*option, "'" + std::string(option->text) + "' given twice");
      *seen = true;
      return true;
    };
    if (c.TakeIf("listen")) {
      if (!once(&listen) || !TakeEndpoint(c, &route->listen, &at)) return false;
    } else if (c.TakeIf("upstream")) {
      if (!once(&upstream) || !TakeEndpoint(c, &route->upstream, &at)) return false;
      // Only upstream refuses port 0 here; a listen address with port 0 is let through.
      if (route->upstream.port == 0) return c.Invalid(*at, "upstream port must be 1 to 65535");
    } else if (c.TakeIf("idle")) {
      if (!once(&idle) || !TakeDuration(c, "idle", limits::kMinIdle, limits::kMaxIdle, &route->idleTimeout))
        return false;
    } else {
      return c.Fail(*option, "unexpected '" + Quote(option->text) +
                                 "': expected 'listen ADDRESS:PORT', 'upstream ADDRESS:PORT', 'idle DURATION' or "
                                 "the end of the line");
    }
  }
  if (!upstream) return c.FailAtEnd("route '" + route->name + "' needs 'upstream ADDRESS:PORT'");
  return true;
}

bool ParseUseRest(Cursor& c, std::string* profile, Micros* ramp, const Token** name) {
  if (!ReadName(c, "a profile name", profile, name)) return false;
  *ramp = 0;
  // 'ramp' is optional, and leaving it out gives the same result as a ramp of zero.
  if (const Token* option = c.Peek()) {
    if (!c.TakeIf("ramp"))
      return c.Fail(*option,
                    "unexpected '" + Quote(option->text) + "': expected 'ramp DURATION' or the end of the line");
    if (!TakeDuration(c, "ramp", 0, limits::kMaxRamp, ramp)) return false;
  }
  return c.End();
}

// For 'at 10s use lossy ramp 2s' the cursor starts at 10s, and the entry gets at 10,000,000,
// profile lossy and ramp 2,000,000, all in microseconds.
bool ParseScheduleRest(Cursor& c, ScheduleEntry* entry, const Token** name) {
  if (!TakeDuration(c, "schedule time", 0, limits::kMaxScheduleAt, &entry->at)) return false;
  if (!c.TakeIf("use")) {
    if (const Token* t = c.Peek()) return c.Fail(*t, "expected 'use', got '" + Quote(t->text) + "'");
    return c.FailAtEnd("expected 'use PROFILE'");
  }
  return ParseUseRest(c, &entry->profile, &entry->ramp, name);
}

// *index moves to the line of 'end' on success and stays put on failure. The profile should come
// in fresh, since clauses are applied on top of what it holds.
bool ParseProfileBlock(const Lexed& lexed, std::size_t* index, const std::vector<std::string_view>& stopWords,
                       Profile* profile, const Token** name, ParseError* error) {
  const Line& head = lexed.lines[*index];
  {
    Cursor c(head, error);
    // The result is ignored because callers have already matched the word.
    c.TakeIf("profile");
    if (!ReadName(c, "a profile name", &profile->name, name) || !c.End()) return false;
  }
  auto missingEnd = [&]() {
    return "'end' missing for profile '" + profile->name + "' started at line " + std::to_string(head.number);
  };
  for (std::size_t i = *index + 1; i < lexed.lines.size(); ++i) {
    const Line& line = lexed.lines[i];
    Cursor c(line, error);
    const Token& first = line.tokens.front();
    if (c.TakeIf("end")) {
      if (!c.End()) return false;
      *index = i;
      return true;
    }
    if (!first.quoted) {
      // A statement word inside the block means 'end' was forgotten: after 'profile a' and 'delay
      // 40ms', a 'route' line reports the missing 'end' and not an unknown keyword. A word in both
      // this list and the clause keywords could never start a clause.
      for (std::string_view stop : stopWords)
        if (first.text == stop) return c.Fail(first, missingEnd());
    }
    if (!IsClauseKeyword(first.text) && !first.quoted) {
      std::vector<std::string_view> words = ClauseKeywords();
      words.push_back("end");
      return c.Fail(first, "unknown keyword '" + Quote(first.text) + "'" + Suggest(first.text, words) +
                               ": expected delay, rate, jitter, loss, duplicate, reorder, corrupt, slot, reset, timeout, close, "
                               "stall, up, down or 'end'");
    }
    bool up = false, down = false;
    ImpairmentPatch patch;
    if (!ParseClause(c, &up, &down, &patch)) return false;
    // Clauses are applied in written order, and one that names both directions changes both.
    if (up) Apply(patch, &profile->up);
    if (down) Apply(patch, &profile->down);
  }
  // The lines ran out before 'end', so the error is placed at the end of the text.
  return FailAt(lexed.lastLine, lexed.lastColumn, missingEnd(), error);
}

// Marked invalid and not syntax: the statement is well formed, but its name matches nothing known.
bool FailUnknownProfile(const Token& at, const std::vector<std::string_view>& known, ParseError* error) {
  return FailAt(at.line, at.column, "unknown profile '" + Quote(at.text) + "'" + Suggest(at.text, known), error,
                ErrorKind::kInvalid);
}

}  // namespace wanscript::detail
