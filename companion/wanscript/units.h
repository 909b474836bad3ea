// Numbers with their units, read exactly: a decimal fraction is kept as digits
// until the unit is known, so "1.5ms" is 1500 us with no rounding, and no
// number, however long, can overflow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wanscript/model.h"

namespace wanscript::detail {

// The result of reading a value: the value, or the whole reason why not
// ("expected a duration such as 20ms, got 'x'", "delay must be 0us to 60s").
// `what` names the value in those reasons.
template <typename T>
struct Read {
  std::optional<T> value;
  std::string problem;
  bool invalid = false;  // well-formed, but out of range
};

// Durations: us ms s, from `min` to `max` (inclusive), never negative.
Read<Micros> ReadDuration(std::string_view text, std::string_view what, Micros min, Micros max);
// Rates: bit kbit mbit gbit per second, SI (1 kbit = 1000 bit).
Read<std::uint64_t> ReadRate(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max);
// Sizes: B kB MB GB (SI, 1 kB = 1000 B) and KiB MiB GiB (1 KiB = 1024 B).
Read<std::uint64_t> ReadSize(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max);
// A percentage 0% to 100%, as a share 0..1.
Read<double> ReadPercent(std::string_view text, std::string_view what);
// A plain decimal number without unit, from `min` to `max`.
Read<double> ReadPlainNumber(std::string_view text, std::string_view what, double min, double max);
// A plain whole number without unit, from `min` to `max`.
Read<std::uint64_t> ReadWhole(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max);

// The shortest texts that read back to the same value.
std::string FormatDuration(Micros value);
std::string FormatRate(std::uint64_t bitsPerSecond);
std::string FormatSize(std::uint64_t bytes);
std::string FormatPercent(double share);
std::string FormatPlainNumber(double value);

}  // namespace wanscript::detail
