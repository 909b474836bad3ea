// A command-line option's value, read as the script reads the same quantity:
// "1.5ms", "64KiB", "8mbit" and "1%" mean one thing on every program's
// command line and in every script, and a value that does not read is one
// line naming the option and the form it takes:
//   --kill-timeout: expected a duration such as 20ms, got '5' (units: us, ms, s)
//   --loops must be 1 to 256, got '0'
// Plain counts (threads, loops, ports, seeds) are whole numbers, read as the
// script reads its `seed`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wanscript/model.h"

namespace wanscript {

bool ReadOptionDuration(std::string_view option, std::string_view text, Micros min, Micros max, Micros* out,
                        std::string* error);
// Sizes in bytes: B kB MB GB KiB MiB GiB.
bool ReadOptionSize(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max,
                    std::uint64_t* out, std::string* error);
// Rates in bit/s: bit kbit mbit gbit (SI).
bool ReadOptionRate(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max,
                    std::uint64_t* out, std::string* error);
// A percentage 0% to 100%, as the number of percent written ("12.5%": 12.5).
bool ReadOptionPercent(std::string_view option, std::string_view text, double* percent, std::string* error);
// A plain decimal number without unit ("200", "0.5").
bool ReadOptionNumber(std::string_view option, std::string_view text, double min, double max, double* out,
                      std::string* error);
// A whole number without unit: every count an option takes.
bool ReadOptionCount(std::string_view option, std::string_view text, std::uint64_t min, std::uint64_t max,
                     std::uint64_t* out, std::string* error);

}  // namespace wanscript
