// The benchmark's one table: every figure beside its goal and a verdict, in
// sections, with notes under it. A missed goal shows by how much.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace nwbench {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

class ResultTable {
 public:
  void Section(const std::string& title);
  void Add(const std::string& figure, const std::string& measured, const std::string& goal,
           const std::string& verdict);
  // value <= goal: "met", else "MISSED by <shortfall><unit>".
  void AtMost(const std::string& figure, const std::string& measured, double value, double goal,
              const std::string& goalText, const std::string& unit);
  // value >= goal: "met", else "MISSED by <shortfall><unit>".
  void AtLeast(const std::string& figure, const std::string& measured, double value, double goal,
               const std::string& goalText, const std::string& unit);
  void Check(const std::string& figure, const std::string& measured, bool met, const std::string& goalText,
             const std::string& shortfall);
  void Info(const std::string& figure, const std::string& measured, const std::string& about = "printed");
  void NotMeasured(const std::string& figure, const std::string& goal, const std::string& why);
  void Note(const std::string& text);
  void Print(std::FILE* out) const;
  int Missed() const { return m_missed; }

 private:
  struct Row {
    bool section = false;
    std::string figure, measured, goal, verdict;
  };
  std::vector<Row> m_rows;
  std::vector<std::string> m_notes;
  int m_missed = 0;
};

}  // namespace nwbench
