// Splits a Windows-style command line into its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nwhost {

// The command line holds arguments only (no program name), so every word is
// split by the rules the C runtime applies to arguments:
//   - spaces and tabs outside quotes separate arguments;
//   - a quote toggles quoting; inside quotes, two quotes in a row give one
//     literal quote and quoting goes on;
//   - 2n backslashes before a quote give n backslashes and the quote acts as
//     above; 2n+1 backslashes before a quote give n backslashes and a literal
//     quote;
//   - backslashes not followed by a quote are taken as they are.
// A quoted empty text ("") is an empty argument.
std::vector<std::string> SplitWindowsCommandLine(std::string_view line);

}  // namespace nwhost
