// What the host benchmarks share: the plug-in loaded beside them, and a
// reporter that keeps each benchmark's time so that pairs can print ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nwbench {

inline std::string ProgramDir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark: a run that other
    // work on the machine slowed down does not move it.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string& name = run.run_name.function_name;
      if (median || (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)) {
        realTime_[name] = run.GetAdjustedRealTime();
        cpuTime_[name] = run.GetAdjustedCPUTime();
        if (median) medians_.insert(name);
      }
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }
  // Prints measured/baseline for a pair; false when either did not run.
  bool PrintRatio(const std::string& measured, const std::string& baseline, double goal,
                  bool wallTime) const {
    const auto& times = wallTime ? realTime_ : cpuTime_;
    const auto m = times.find(measured);
    const auto b = times.find(baseline);
    if (m == times.end() || b == times.end() || b->second <= 0) return false;
    const double ratio = m->second / b->second;
    std::printf("ratio %s / %s = %.3f (%s time; goal at most %.2f: %s)\n", measured.c_str(),
                baseline.c_str(), ratio, wallTime ? "wall" : "cpu", goal,
                ratio <= goal ? "met" : "NOT met");
    return true;
  }

 private:
  std::map<std::string, double> realTime_;
  std::map<std::string, double> cpuTime_;
  std::set<std::string> medians_;
};

}  // namespace nwbench
