#include "probe_result.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace nwbench {

double ProbeResult::Number(const std::string& key) const {
  const auto found = values.find(key);
  return found == values.end() ? 0.0 : std::strtod(found->second.c_str(), nullptr);
}

std::vector<double> ProbeResult::List(const std::string& key) const {
  std::vector<double> list;
  const auto found = values.find(key);
  if (found == values.end()) return list;
  std::istringstream in(found->second);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) list.push_back(std::strtod(item.c_str(), nullptr));
  return list;
}

bool ParseProbeLine(const std::string& line, ProbeResult* result) {
  static const std::string kHead = "probe ";
  if (line.rfind(kHead, 0) != 0) return false;
  std::istringstream words(line.substr(kHead.size()));
  std::string word;
  while (words >> word) {
    const auto equals = word.find('=');
    if (equals != std::string::npos && equals > 0) result->values[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double CleanRate(const std::vector<FloodStep>& steps, std::string* text) {
  double clean = 0;
  char line[160];
  for (const FloodStep& step : steps) {
    if (!step.error.empty()) {
      std::snprintf(line, sizeof line, "no drop up to %.0fk/s; stopped: ", clean / 1e3);
      *text = line + step.error;
      return clean;
    }
    if (step.received < step.count) {
      std::snprintf(line, sizeof line, "first drop at %.0fk/s (%llu of %u)", step.rate / 1e3,
                    static_cast<unsigned long long>(step.count - step.received), step.count);
      *text = line;
      return clean;
    }
    clean = step.rate;
  }
  std::snprintf(line, sizeof line, "no drop up to %.0fk/s", clean / 1e3);
  *text = line;
  return clean;
}

}  // namespace nwbench
