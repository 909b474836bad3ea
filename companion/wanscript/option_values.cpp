/*
 * Thin wrappers that let command-line options use the same readers as scripts. Each function
 * passes the text, the option name and, where it takes them, the bounds to a detail reader. Take
 * then turns the result into a bool with either a value or a one-line error. The percentage reader
 * is the exception, since it goes back to the text for the number as written.
 */
#include "wanscript/option_values.h"

#include <charconv>

#include "wanscript/units.h"

namespace wanscript {
namespace {

// The reader names the option itself in a range problem ("--loops must be
// ..."); a text of the wrong form gets the option put before it.
template <typename T, typename Out>
bool Take(std::string_view option, const detail::Read<T>& read, Out* out, std::string* error) {
  // A failed read writes only the error, so the caller's default in *out survives.
  if (!read.value) {
    *error = read.invalid ? read.problem : std::string(option) + ": " + read.problem;
    return false;
  }
  *out = static_cast<Out>(*read.value);
  return true;
}

}  // namespace

bool ReadOptionDuration(std::string_view option, std::string_view text, Micros min, Micros max, Micros* out,
                        std::string* error) {
  return Take(option, detail::ReadDuration(text, option, min, max), out, error);
}

bool ReadOptionSize(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max,
                    std::uint64_t* out, std::string* error) {
  return Take(option, detail::ReadSize(text, option, min, max), out, error);
}

bool ReadOptionRate(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max,
                    std::uint64_t* out, std::string* error) {
  return Take(option, detail::ReadRate(text, option, min, max), out, error);
}

bool ReadOptionPercent(std::string_view option, std::string_view text, double* percent, std::string* error) {
  double share = 0;
  // The share goes into a local first, so a bad percentage leaves *percent as it was.
  if (!Take(option, detail::ReadPercent(text, option), &share, error)) return false;
  // The number as written, not the share times 100: 30% is 30, not
  // 30.000000000000004.
  const std::string_view number = text.substr(0, text.size() - 1);
  // Dropping the last byte, the percent sign, turns "12.5%" into "12.5", which must be consumed to
  // its end. If from_chars stops early, for instance at a leading plus, the share times 100
  // replaces whatever it stored.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *percent);
  if (ec != std::errc() || end != number.data() + number.size()) *percent = share * 100;
  return true;
}

bool ReadOptionNumber(std::string_view option, std::string_view text, double min, double max, double* out,
                      std::string* error) {
  return Take(option, detail::ReadPlainNumber(text, option, min, max), out, error);
}

bool ReadOptionCount(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max,
                     std::uint64_t* out, std::string* error) {
  return Take(option, detail::ReadWhole(text, option, min, max), out, error);
}

}  // namespace wanscript
