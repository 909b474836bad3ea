/*
 * Turns script text, controller messages and single route lines into model values. Each entry
 * point lexes the text into lines of tokens, walks those lines with cursors and moves a locally
 * built result to the caller once everything has passed. Names used as keys are views, so the text
 * and the lexed lines must outlive the last check. Scripts check profile names after the last
 * line, messages check them line by line while counting down the room left. A helper that returns
 * false has filled in the error, and its callers stop at once, so the first problem found is the
 * one reported.
 */
#include "wanscript/parser.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "wanscript/address.h"
#include "wanscript/clauses.h"
#include "wanscript/cursor.h"
#include "wanscript/lexer.h"
#include "wanscript/ranges.h"
#include "wanscript/statements.h"
#include "wanscript/units.h"

namespace wanscript {

std::string ParseError::Format() const {
  const std::string where = std::to_string(line) + ":" + std::to_string(column);
  if (!file.empty()) return file + ":" + where + ": " + message;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
}

namespace {

using detail::Cursor;
using detail::Lexed;
using detail::Line;
using detail::Token;

// Both lists do two jobs: they feed the suggestion for a misspelt keyword, and they are the words
// that tell ParseProfileBlock an 'end' is missing. A new statement needs its word here as well as
// a branch in the matching parse loop.
const std::vector<std::string_view> kScriptWords{"seed", "stats", "memory", "route", "profile", "start", "at"};
const std::vector<std::string_view> kMessageWords{"use", "set", "profile", "schedule", "stats"};

// A statement that may be written once; remembers where, for the error.
struct Once {
  // Lines count from 1, so 0 can stand for "not seen yet".
  int line = 0;
  // Called before the statement's value is read, so a repeated statement is reported as a
  // duplicate even if its value is bad too, and the first value is not overwritten.
  bool Claim(Cursor& c, const Token& at) {
    if (line != 0)
      return c.Invalid(at, "duplicate '" + std::string(at.text) + "' (first at line " + std::to_string(line) + ")");
    line = at.line;
    return true;
  }
};

bool FailUnknownStatement(Cursor& c, const Token& first, const std::vector<std::string_view>& words,
                          std::string_view list) {
  // Quoting takes away a word's keyword meaning, so only an unquoted clause word or 'end' gets the
  // hint about blocks. Anything else falls through to the general error with a suggestion.
  if (!first.quoted && detail::IsClauseKeyword(first.text))
    return c.Fail(first, "'" + std::string(first.text) + "' belongs inside a 'profile NAME' ... 'end' block");
  if (!first.quoted && first.text == "end") return c.Fail(first, "'end' without 'profile'");
  return c.Fail(first, "unknown keyword '" + detail::Quote(first.text) + "'" + detail::Suggest(first.text, words) +
                           ": expected " + std::string(list));
}

// Takes the two options in either order, each at most once and at least one of them. Values go
// straight into the script, which is harmless on failure because ParseScript then drops the whole
// local Script.
bool ParseStats(Cursor& c, Script* script) {
  bool every = false, file = false;
  // The option token is fetched before TakeIf moves the cursor, so errors about a repeated option
  // still point at the keyword. Each turn must consume a token or return, or the loop would not
  // end.
  while (const Token* option = c.Peek()) {
    if (c.TakeIf("every")) {
      if (every) return c.Fail(*option, "'every' given twice");
      every = true;
      const Token* t = c.Word("a duration such as 1s");
      if (!t) return false;
      // The bounds are in microseconds, 1000 to 3,600,000,000, so an interval may be 1ms to 1h.
      // The invalid flag decides whether a refusal counts as a wrong value or as wrong syntax.
      auto read =
          detail::ReadDuration(t->text, "statistics interval", limits::kMinStatsInterval, limits::kMaxStatsInterval);
      if (!read.value)
        return read.invalid ? c.Invalid(*t, std::move(read.problem)) : c.Fail(*t, std::move(read.problem));
      script->statsInterval = *read.value;
    } else if (c.TakeIf("file")) {
      if (file) return c.Fail(*option, "'file' given twice");
      file = true;
      const Token* t = c.Text("a file name");
      if (!t) return false;
      if (t->text.empty()) return c.Invalid(*t, "the file name is empty");
      // A name of exactly 4096 bytes still passes.
      if (t->text.size() > limits::kMaxFileNameLength)
        return c.Invalid(*t, "the file name is longer than " + std::to_string(limits::kMaxFileNameLength) + " bytes");
      script->statsFile = std::string(t->text);
    } else {
      return c.Fail(*option, "unexpected '" + detail::Quote(option->text) +
                                 "': expected 'every DURATION', 'file NAME' or the end of the line");
    }
  }
  // A bare 'stats' is an error in a script, though in a message it is a complete command.
  if (!every && !file) return c.FailAtEnd("expected 'every DURATION' or 'file NAME' after 'stats'");
  return true;
}

// Names are keyed by their text in the input, which outlives the parse.
bool CheckRoutes(const std::vector<Route>& routes, const std::vector<const Token*>& names, ParseError* error) {
  std::map<std::string_view, std::size_t> byName;
  // The protocol is part of the key, so a tcp and a udp route may share an address and port. Hosts
  // are compared as text, through views into the routes, which therefore must not change during
  // the check.
  std::map<std::tuple<Protocol, std::string_view, std::uint16_t>, std::size_t> byListen;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // names[i] must be the token of routes[i]. A failed emplace keeps the older entry, so a third
    // use of a name is also reported against the first.
    const auto [named, fresh] = byName.emplace(names[i]->text, i);
    if (!fresh)
      return detail::FailAt(
          names[i]->line, names[i]->column,
          "duplicate route '" + routes[i].name + "' (first at line " + std::to_string(names[named->second]->line) + ")",
          error, ErrorKind::kInvalid);
    // Port 0 is no fixed port, so routes that carry it cannot clash here.
    if (routes[i].listen.port == 0) continue;
    const auto [listening, first] = byListen.emplace(
        std::make_tuple(routes[i].protocol, std::string_view(routes[i].listen.host), routes[i].listen.port), i);
    if (!first)
      return detail::FailAt(names[i]->line, names[i]->column,
                            "route '" + routes[i].name + "' listens on " + detail::FormatEndpoint(routes[i].listen) +
                                " as route '" + routes[listening->second].name + "' does",
                            error, ErrorKind::kInvalid);
  }
  return true;
}

// Goes over the text once to collect, then checks what needs the whole script. A syntax error on a
// late line is therefore reported before a duplicate route or an unknown profile on an earlier
// one.
bool ParseScriptLines(const Lexed& lexed, Script* script, ParseError* error) {
  Once seed, stats, start, memory;
  const Token* startName = nullptr;
  std::vector<const Token*> routeNames, scheduleNames;
  std::map<std::string_view, int> profileLines;  // name -> line of its definition
  for (std::size_t i = 0; i < lexed.lines.size(); ++i) {
    const Line& line = lexed.lines[i];
    Cursor c(line, error);
    // Relies on the lexer handing over only lines with at least one token; front() on an empty
    // line would be undefined.
    const Token& first = line.tokens.front();
    if (c.TakeIf("seed")) {
      if (!seed.Claim(c, first)) return false;
      const Token* t = c.Word("a whole number such as 42");
      if (!t) return false;
      // The bounds cover the full 64-bit range, so 0 is a valid seed.
      auto read = detail::ReadWhole(t->text, "seed", 0, UINT64_MAX);
      if (!read.value)
        return read.invalid ? c.Invalid(*t, std::move(read.problem)) : c.Fail(*t, std::move(read.problem));
      script->seed = *read.value;
      if (!c.End()) return false;
    } else if (c.TakeIf("memory")) {
      if (!memory.Claim(c, first)) return false;
      const Token* t = c.Word("a size such as 64MiB");
      if (!t) return false;
      auto read = detail::ReadSize(t->text, "memory", limits::kMinMemory, limits::kMaxMemory);
      if (!read.value)
        return read.invalid ? c.Invalid(*t, std::move(read.problem)) : c.Fail(*t, std::move(read.problem));
      script->memory = *read.value;
      if (!c.End()) return false;
    } else if (c.TakeIf("stats")) {
      if (!stats.Claim(c, first) || !ParseStats(c, script)) return false;
    } else if (c.TakeIf("route")) {
      Route route;
      // Must come before ParseRouteRest consumes the name. For a bare 'route' there is no token to
      // keep, and the parse has to fail before CheckRoutes would use the pointer.
      routeNames.push_back(c.Peek());
      if (!detail::ParseRouteRest(c, &route)) return false;
      script->routes.push_back(std::move(route));
    } else if (!first.quoted && first.text == "profile") {
      Profile profile;
      const Token* name = nullptr;
      // The block reader takes the 'profile' word itself, hence no TakeIf in this branch. It moves
      // i to the line of 'end', and the loop's ++i then steps past the block.
      if (!detail::ParseProfileBlock(lexed, &i, kScriptWords, &profile, &name, error)) return false;
      // A second definition is an error in a script, whereas a message may define a known name
      // again.
      const auto [earlier, fresh] = profileLines.emplace(name->text, name->line);
      if (!fresh)
        return detail::FailAt(
            name->line, name->column,
            "duplicate profile '" + profile.name + "' (first at line " + std::to_string(earlier->second) + ")", error,
            ErrorKind::kInvalid);
      script->profiles.push_back(std::move(profile));
    } else if (c.TakeIf("start")) {
      if (!start.Claim(c, first) || !ReadName(c, "a profile name", &script->startProfile, &startName) || !c.End())
        return false;
    } else if (c.TakeIf("at")) {
      ScheduleEntry entry;
      const Token* name = nullptr;
      if (!detail::ParseScheduleRest(c, &entry, &name)) return false;
      // Only the token is kept for now; whether the profile exists is known after the last line.
      scheduleNames.push_back(name);
      script->schedule.push_back(std::move(entry));
    } else {
      return FailUnknownStatement(c, first, kScriptWords, "seed, stats, memory, route, profile, start or at");
    }
  }
  if (!CheckRoutes(script->routes, routeNames, error)) return false;
  // Profiles may be named before they are defined.
  auto unknown = [&](const Token& at) {
    std::vector<std::string_view> known;
    for (const auto& [name, line] : profileLines) known.push_back(name);
    return detail::FailUnknownProfile(at, known, error);
  };
  // A script without 'start' passes, and a bad start name is reported before a bad schedule name
  // whatever their lines.
  if (startName && !profileLines.count(startName->text)) return unknown(*startName);
  for (const Token* name : scheduleNames)
    if (!profileLines.count(name->text)) return unknown(*name);
  // Entries may be written in any time order; they are put in order only once their names have
  // passed.
  OrderByTime(script->schedule, [](const ScheduleEntry& entry) { return entry.at; });
  return true;
}

// Commands are collected in written order, and a name must be known by the line that uses it: a
// 'use' above the 'profile' that defines it is refused unless the context already knows the name.
bool ParseMessageLines(const Lexed& lexed, const MessageContext& context, Message* message, ParseError* error) {
  std::set<std::string_view> names;  // defined by this message: views into its text
  // context.isKnown must be set, since calling an empty std::function throws. knownNames may be
  // left empty, which only makes suggestions poorer.
  auto isKnown = [&](std::string_view name) { return names.count(name) != 0 || context.isKnown(name); };
  auto unknown = [&](const Token& at) {
    std::vector<std::string_view> all = context.knownNames ? context.knownNames() : std::vector<std::string_view>();
    all.insert(all.end(), names.begin(), names.end());
    return detail::FailUnknownProfile(at, all, error);
  };
  // Working copies: the context stays untouched, so a refused message uses up no room.
  std::size_t profileRoom = context.profileRoom;
  std::size_t scheduleRoom = context.scheduleRoom;
  for (std::size_t i = 0; i < lexed.lines.size(); ++i) {
    const Line& line = lexed.lines[i];
    Cursor c(line, error);
    const Token& first = line.tokens.front();
    Command command;
    if (c.TakeIf("use")) {
      command.kind = Command::Kind::kUse;
      const Token* name = nullptr;
      if (!detail::ParseUseRest(c, &command.profile, &command.ramp, &name)) return false;
      if (!isKnown(command.profile)) return unknown(*name);
    } else if (c.TakeIf("set")) {
      command.kind = Command::Kind::kSet;
      bool up = false, down = false;
      ImpairmentPatch patch;
      if (c.AtEnd()) return c.FailAtEnd("expected a clause such as 'delay 40ms' after 'set'");
      if (!detail::ParseClause(c, &up, &down, &patch)) return false;
      // One patch serves both directions. With only 'up' flagged, command.patch.down keeps its
      // default.
      if (up) command.patch.up = patch;
      if (down) command.patch.down = patch;
    } else if (!first.quoted && first.text == "profile") {
      command.kind = Command::Kind::kDefine;
      const Token* name = nullptr;
      if (!detail::ParseProfileBlock(lexed, &i, kMessageWords, &command.definition, &name, error)) return false;
      // Only a new name takes room. With room for one, defining a and then a again passes, because
      // the second is already known, but a following b is refused.
      if (!isKnown(name->text)) {
        if (profileRoom == 0) {
          return detail::FailAt(name->line, name->column,
                                "more profiles than the " + std::to_string(limits::kMaxProfiles) + " an emulator holds",
                                error, ErrorKind::kInvalid);
        }
        --profileRoom;
      }
      names.insert(name->text);
    } else if (c.TakeIf("schedule")) {
      const Token* what = c.Word("'clear' or 'at DURATION use PROFILE'");
      if (!what) return false;
      if (what->text == "clear") {
        command.kind = Command::Kind::kScheduleClear;
        if (!c.End()) return false;
        // Clearing frees the entries held so far, so the room becomes the full limit. With no room
        // left and a limit of 10000, 'clear' followed by one 'at' leaves 9999, while the same 'at'
        // placed before 'clear' is refused.
        scheduleRoom = context.scheduleLimit;
      } else if (what->text == "at") {
        command.kind = Command::Kind::kScheduleAdd;
        const Token* name = nullptr;
        if (!detail::ParseScheduleRest(c, &command.entry, &name)) return false;
        // The name is checked before the room, so an unknown profile is reported as such even when
        // the schedule is full.
        if (!isKnown(command.entry.profile)) return unknown(*name);
        if (scheduleRoom == 0) {
          return c.Invalid(*what, "more schedule entries than the " + std::to_string(limits::kMaxScheduleEntries) +
                                   " an emulator holds");
        }
        --scheduleRoom;
      } else {
        return c.Fail(*what, "expected 'clear' or 'at DURATION use PROFILE', got '" + detail::Quote(what->text) + "'");
      }
    } else if (c.TakeIf("stats")) {
      command.kind = Command::Kind::kStats;
      if (c.TakeIf("reset")) command.kind = Command::Kind::kStatsReset;
      if (!c.End()) return false;
    } else {
      return FailUnknownStatement(c, first, kMessageWords, "use, set, profile, schedule or stats");
    }
    message->commands.push_back(std::move(command));
  }
  return true;
}

}  // namespace

bool ParseScript(std::string_view text, std::string_view fileName, Script* out, ParseError* error) {
  ParseError local;
  // Callers may pass null, so the helpers get a local error and can write to it without checking.
  ParseError* e = error ? error : &local;
  Lexed lexed;
  Script script;
  if (!detail::Lex(text, kMaxScriptBytes, &lexed, e) || !ParseScriptLines(lexed, &script, e)) {
    e->file = std::string(fileName);
    return false;
  }
  *out = std::move(script);
  return true;
}

bool ParseMessage(std::string_view text, const std::vector<Profile>& known, Message* out, ParseError* error) {
  MessageContext context;
  // The lambdas hold references and the names are views into the profiles, which is fine because
  // the context does not outlive this call. The room fields keep their SIZE_MAX defaults, so no
  // limit applies on this path.
  context.isKnown = [&](std::string_view name) { return FindProfile(known, name) != nullptr; };
  context.knownNames = [&] {
    std::vector<std::string_view> names;
    for (const Profile& p : known) names.push_back(p.name);
    return names;
  };
  return ParseMessageWith(text, context, out, error);
}

bool ParseMessageWith(std::string_view text, const MessageContext& context, Message* out, ParseError* error) {
  ParseError local;
  ParseError* e = error ? error : &local;
  Lexed lexed;
  Message message;
  if (!detail::Lex(text, kMaxMessageBytes, &lexed, e) || !ParseMessageLines(lexed, context, &message, e)) {
    // The caller may reuse an error object that still holds a script's file name, which would
    // change what Format prints.
    e->file.clear();
    return false;
  }
  *out = std::move(message);
  return true;
}

bool ParseRoute(std::string_view line, Route* out, ParseError* error) {
  ParseError local;
  ParseError* e = error ? error : &local;
  e->file.clear();
  Lexed lexed;
  if (!detail::Lex(line, kMaxMessageBytes, &lexed, e)) return false;
  // With no token to point at, the error is placed at the start of the text.
  if (lexed.lines.empty())
    return detail::FailAt(1, 1, "expected a route such as 'route web tcp upstream 127.0.0.1:8080'", e);
  if (lexed.lines.size() > 1) {
    const Token& extra = lexed.lines[1].tokens.front();
    return detail::FailAt(extra.line, extra.column, "expected one route line", e);
  }
  Cursor c(lexed.lines.front(), e);
  if (!c.TakeIf("route")) {
    const Token& first = lexed.lines.front().tokens.front();
    return c.Fail(first, "expected 'route', got '" + detail::Quote(first.text) + "'");
  }
  Route route;
  // No End() check is needed, because ParseRouteRest succeeds only after reading to the end of the
  // line.
  if (!detail::ParseRouteRest(c, &route)) return false;
  *out = std::move(route);
  return true;
}

// Returns the first match by linear search. The pointer goes into the caller's vector and is no
// longer valid once that vector reallocates.
const Profile* FindProfile(const std::vector<Profile>& profiles, std::string_view name) {
  for (const Profile& p : profiles)
    if (p.name == name) return &p;
  return nullptr;
}

// A replaced route keeps its place in the list; a new one goes to the end.
void AddOrReplaceRoute(std::vector<Route>* routes, Route route) {
  for (Route& r : *routes) {
    if (r.name == route.name) {
      r = std::move(route);
      return;
    }
  }
  routes->push_back(std::move(route));
}

}  // namespace wanscript
