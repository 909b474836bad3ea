/*
 * Finds strace, builds its command line and turns the summary it writes into call counts, most
 * frequent first. The column list given to strace and the parser belong together: the count has to
 * come first and the name last.
 */
#include "syscall_count.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "result_table.h"

namespace nwbench {

std::string FindStrace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

std::vector<std::string> StraceSummaryArgs(const std::string& strace, const std::string& outputFile) {
  return {strace, "-c", "-f", "-U", "calls,errors,name", "-o", outputFile};
}

std::string SyscallSummary::Top(std::size_t top, double per) const {
  std::string text;
  for (std::size_t i = 0; i < calls.size() && i < top; ++i)
    text += Format("%s%s %.2f", i == 0 ? "" : ", ", calls[i].second.c_str(), static_cast<double>(calls[i].first) / per);
  return text;
}

bool ParseStraceSummary(const std::string& text, SyscallSummary* summary) {
  std::istringstream lines(text);
  std::string line;
  bool total = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> word;
    std::string w;
    while (words >> w) word.push_back(w);
    // Headings and dashed rules do not start with a plain number and are skipped. The name is read
    // from the back because a blank errors column leaves one word fewer.
    if (word.size() < 2 || word[0].find_first_not_of("0123456789") != std::string::npos) continue;
    const std::uint64_t count = std::stoull(word[0]);
    if (word.back() == "total") {
      summary->total = count;
      total = true;
    } else {
      summary->calls.emplace_back(count, word.back());
    }
  }
  std::sort(summary->calls.rbegin(), summary->calls.rend());
  return total;
}

}  // namespace nwbench
