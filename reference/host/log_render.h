// Renders a catalog template with a log argument list.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nwhost {

// One argument of a log list: a text or a long.
struct LogArgument {
  bool isText = false;
  const char* text = nullptr;
  long number = 0;
};

// What is shown for a directive whose argument the list does not hold.
inline constexpr char kMissingArgument[] = "<missing>";

// Reads the argument list of one of the plug-in's message ids as that id's
// list is laid out (frame/netwarp_abi.h): WAN_MSG_TEXT a text and a long for
// each %ld in it, WAN_MSG_OPERATION_FAILED a text and a long, the others
// nothing. Nothing is read past what the id's list holds, whatever the
// catalog's template asks for; an id that is not the plug-in's has no
// arguments. `args` is read through a copy; a null `args` is an empty list.
std::vector<LogArgument> ReadLogArguments(std::int32_t id, va_list* args);

// Directives: %s (a text), %ld (a long), %% (a percent sign) and %F (a text
// that is itself a template, rendered with %s, %ld and %% from the arguments
// that follow it; a %F inside it is shown as it stands). Any other '%'
// sequence is shown as it stands. A directive past the last argument, or of
// the other kind than its argument, renders kMissingArgument.
std::string RenderLogTemplate(std::string_view templ, const std::vector<LogArgument>& args);

// Both of the above.
std::string RenderLogMessage(std::int32_t id, std::string_view templ, va_list* args);

// The name the log shows for a class word ("note", "failure", ...), or the
// word in hex when it is not one of the plug-in's.
std::string ClassWordName(std::uint32_t classWord);

}  // namespace nwhost
