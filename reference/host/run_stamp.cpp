/*
 * Turns a time point into UTC text with milliseconds and asks the system for the machine's name;
 * both functions give an empty string when the system call behind them fails.
 */
#include "host/run_stamp.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>

namespace nwhost {

std::string Rfc3339Utc(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Floored, so that an instant before 1970 keeps its milliseconds positive.
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  // One millisecond before 1970 gives second -1 and 999 here, so the text ends in 59.999Z.
  const int milli = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);  // 0 to 999
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
  return text;
}

std::string HostName() {
  // The last byte is not offered to gethostname and stays zero, which keeps the name terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace nwhost
