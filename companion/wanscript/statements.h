// Statements shared by scripts and messages: routes, schedule entries, and
// profile blocks, which span lines.
#pragma once

#include <cstddef>
#include <string>

#include "wanscript/cursor.h"
#include "wanscript/model.h"

namespace wanscript::detail {

// After `route`: NAME tcp|udp [listen ADDRESS:PORT] upstream ADDRESS:PORT [idle D].
bool ParseRouteRest(Cursor& cursor, Route* route);

// After `at`: D use NAME [ramp D]. `name` is the token naming the profile,
// for a later "unknown profile" error.
bool ParseScheduleRest(Cursor& cursor, ScheduleEntry* entry, const Token** name);

// After `use`: NAME [ramp D].
bool ParseUseRest(Cursor& cursor, std::string* profile, Micros* ramp, const Token** name);

// A `profile NAME` line at lines[*index] and its body, up to and including its
// `end` line; *index is left on the `end` line. `stopWords` are the first
// words that cannot be in a body (the statements of the surrounding text),
// which mean the `end` is missing.
bool ParseProfileBlock(const Lexed& lexed, std::size_t* index, const std::vector<std::string_view>& stopWords,
                       Profile* profile, const Token** name, ParseError* error);

// "unknown profile 'x'" at `at`, with a hint from the known names.
bool FailUnknownProfile(const Token& at, const std::vector<std::string_view>& known, ParseError* error);

}  // namespace wanscript::detail
