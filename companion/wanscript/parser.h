// Reading WAN emulation scripts, controller messages and route lines into the
// model of model.h. The grammar, its units, limits and error texts are
// described in wanscript.md beside this header.
//
// Every function here is pure: no file or OS access, no global state, safe to
// call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wanscript/model.h"

namespace wanscript {

// Largest texts the parser reads; anything longer is refused as a whole.
inline constexpr std::size_t kMaxScriptBytes = 1024 * 1024;
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Does not parse (the shape is wrong: an unknown keyword, a missing word, a
// stray byte), or parses but is invalid (a value out of range, an unknown or
// repeated name): the host channel's rejection statuses 1 and 2.
enum class ErrorKind { kSyntax, kInvalid };

struct ParseError {
  ErrorKind kind = ErrorKind::kSyntax;
  std::string file;  // empty for controller messages and route lines
  int line = 0;      // 1-based
  int column = 0;    // 1-based, in bytes (a tab counts as one column)
  std::string message;
  // "FILE:LINE:COLUMN: MESSAGE", or "line L, column C: MESSAGE" without a file.
  std::string Format() const;
};

// A whole script. On failure `out` is left unchanged and `error` (if not null)
// tells where and why.
bool ParseScript(std::string_view text, std::string_view fileName, Script* out, ParseError* error);

// One controller message, checked whole against the profiles the emulator
// knows; a profile defined earlier in the same message counts as known.
// On failure `out` is left unchanged.
bool ParseMessage(std::string_view text, const std::vector<Profile>& known, Message* out, ParseError* error);

// What a message is checked against when the emulator holds many profiles:
// a lookup instead of a list (so a message costs the same whatever their
// number), and how many more profiles and schedule entries it may take.
struct MessageContext {
  std::function<bool(std::string_view)> isKnown;
  // Every known name, asked for only to suggest one after an unknown name.
  std::function<std::vector<std::string_view>()> knownNames;
  std::size_t profileRoom = SIZE_MAX;   // new names it may define
  std::size_t scheduleRoom = SIZE_MAX;  // entries it may add
  std::size_t scheduleLimit = SIZE_MAX;  // entries it may add after `schedule clear`
};
bool ParseMessageWith(std::string_view text, const MessageContext& context, Message* out, ParseError* error);

// One `route ...` line, as given to the emulator with -nw_route or --route.
bool ParseRoute(std::string_view line, Route* out, ParseError* error);

// Where the script named by -usr lives. Backslashes are separators; a relative
// path is joined to `programDir` and normalised lexically ("bin/../dat/x" ->
// "dat/x"); an absolute one ("/x", "C:/x", "//host/x") is kept as it is, with
// forward slashes. The result always uses forward slashes. An empty argument
// gives an empty result.
std::string ResolveScriptPath(std::string_view programDir, std::string_view scriptArg);

// The profile of that name, or null.
const Profile* FindProfile(const std::vector<Profile>& profiles, std::string_view name);

// Adds `route`, or replaces the route of the same name (-nw_route's rule).
void AddOrReplaceRoute(std::vector<Route>* routes, Route route);

}  // namespace wanscript
