/*
 * Collects the benchmark's figures as rows and prints them as one aligned text table. Rows stay in
 * the order they were added, and a section is a row whose title sits in the figure field.
 * Threshold checks turn a value into a verdict through Check, which counts the misses; a figure
 * that could not be measured counts as a miss too. Print belongs after the last row, because the
 * column widths depend on all of them.
 */
#include "result_table.h"

#include <algorithm>
#include <cstdarg>

namespace nwbench {

// The result is cut at 1023 characters, which also bounds any row text built with it.
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

void ResultTable::Section(const std::string& title) { m_rows.push_back({true, title, "", "", ""}); }

void ResultTable::Add(const std::string& figure, const std::string& measured, const std::string& goal,
                      const std::string& verdict) {
  m_rows.push_back({false, figure, measured, goal, verdict});
}

void ResultTable::AtMost(const std::string& figure, const std::string& measured, double value, double goal,
                         const std::string& goalText, const std::string& unit) {
  Check(figure, measured, value <= goal, goalText, Format("%.3g%s", value - goal, unit.c_str()));
}

void ResultTable::AtLeast(const std::string& figure, const std::string& measured, double value, double goal,
                          const std::string& goalText, const std::string& unit) {
  Check(figure, measured, value >= goal, goalText, Format("%.3g%s", goal - value, unit.c_str()));
}

void ResultTable::Check(const std::string& figure, const std::string& measured, bool met,
                        const std::string& goalText, const std::string& shortfall) {
  if (!met) ++m_missed;
  Add(figure, measured, goalText, met ? "met" : "MISSED by " + shortfall);
}

void ResultTable::Info(const std::string& figure, const std::string& measured, const std::string& about) {
  Add(figure, measured, "-", about);
}

void ResultTable::NotMeasured(const std::string& figure, const std::string& goal, const std::string& why) {
  ++m_missed;
  Add(figure, "-", goal, "NOT MEASURED: " + why);
}

void ResultTable::Note(const std::string& text) { m_notes.push_back(text); }

void ResultTable::Print(std::FILE* out) const {
  // The starting widths are the lengths of the three headings, so short rows cannot push the
  // header out of line.
  std::size_t figure = 6, measured = 8, goal = 4;
  for (const Row& row : m_rows) {
    // Titles span the whole table, so their length must not widen the figure column.
    if (row.section) continue;
    figure = std::max(figure, row.figure.size());
    measured = std::max(measured, row.measured.size());
    goal = std::max(goal, row.goal.size());
  }
  const auto line = [&] {
    std::fprintf(out, "%s\n", std::string(figure + measured + goal + 20, '-').c_str());
  };
  const int fw = static_cast<int>(figure), mw = static_cast<int>(measured), gw = static_cast<int>(goal);
  line();
  std::fprintf(out, "%-*s | %-*s | %-*s | %s\n", fw, "figure", mw, "measured", gw, "goal", "verdict");
  for (const Row& row : m_rows) {
    if (row.section) {
      line();
      std::fprintf(out, "%s\n", row.figure.c_str());
      continue;
    }
    std::fprintf(out, "%-*s | %-*s | %-*s | %s\n", fw, row.figure.c_str(), mw, row.measured.c_str(), gw,
                 row.goal.c_str(), row.verdict.c_str());
  }
  line();
  for (const std::string& note : m_notes) std::fprintf(out, "note: %s\n", note.c_str());
}

}  // namespace nwbench
