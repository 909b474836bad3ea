// The traffic results on the terminal: one row per profile phase, what was
// configured next to what the traffic met, within 100 columns; a phase with
// failures is marked with "!" and explained below the table.
#pragma once

#include <cstdio>
#include <string>

#include "traffic/results.h"

namespace nwtraffic {

inline constexpr std::size_t kSummaryColumns = 100;

std::string FormatSummary(const Results& results);
void PrintSummary(const Results& results, std::FILE* out);

// Compact figures as the table shows them (exposed for tests).
std::string FormatMicros(double us, int width);  // "850us", "1.25ms", "12.5ms", "125ms", "1.25s"
std::string FormatKbit(double kbit);             // "950k", "1.5M", "16M", "1.2G" (a cap in the table)
std::string FormatRate(double bitsPerSecond);    // "0 bit/s", "950 kbit/s", "16.0 Mbit/s", "1.20 Gbit/s"

}  // namespace nwtraffic
