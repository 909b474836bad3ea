// When and where a run took place, as its JSON states them: the start in
// RFC 3339 (UTC, milliseconds) and the machine's host name.
#pragma once

#include <chrono>
#include <string>

namespace nwhost {

// "2026-12-22T14:00:50.123Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point when);
// The host name, "" when the system will not tell.
std::string HostName();

}  // namespace nwhost
