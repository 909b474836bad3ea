// System calls counted by strace -c, for the rows that explain where a
// program's time goes (counts only: under strace the timings mean nothing).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nwbench {

// The strace program, or empty when there is none.
std::string FindStrace();

// strace's options for a summary this reads: counts per call, no times.
std::vector<std::string> StraceSummaryArgs(const std::string& strace, const std::string& outputFile);

struct SyscallSummary {
  std::uint64_t total = 0;
  std::vector<std::pair<std::uint64_t, std::string>> calls;  // most frequent first
  // "name count, name count, ..." of the first `top`, each count divided by `per`.
  std::string Top(std::size_t top, double per) const;
};

// Reads the summary strace -c -U calls,errors,name wrote; false when it has
// no total line.
bool ParseStraceSummary(const std::string& text, SyscallSummary* summary);

}  // namespace nwbench
