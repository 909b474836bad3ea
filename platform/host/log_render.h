// Renders a catalog template with a log argument list.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace nwhost {

// Directives: %s (const char*), %ld (long), %% (a percent sign) and %F (a
// const char* that is itself a template, rendered with %s, %ld and %% from the
// arguments that follow it; a %F inside it is shown as it stands). Any other
// '%' sequence is shown as it stands.
//
// Argument lists end with a null word: a null text is taken as that end, and
// no argument is read after it (later directives render "(null)" or "?"), so a
// template asking for more than the list holds never reads past its end.
//
// `args` is read through a copy; the caller's list is left where it was. A
// null `args` is an empty list.
std::string RenderLogTemplate(std::string_view templ, va_list* args);

// The name the log shows for a class word ("note", "failure", ...), or the
// word in hex when it is not one of the plug-in's.
std::string ClassWordName(std::uint32_t classWord);

}  // namespace nwhost
