/*
 * Turns a probe's printed line into a map of strings and works figures out of it. ParseProbeLine
 * fills the map, and Number and List convert a value to double only when it is asked for.
 * CombineUploadRounds reads its rounds through them and writes the results back as text under the
 * same keys, so a combined result is read just like a single one. CleanRate and UploadUnmeasured
 * put an outcome into words.
 */
#include "probe_result.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace nwbench {

double ProbeResult::Number(const std::string& key) const {
  const auto found = values.find(key);
  // Text that does not start with a number also gives 0, so a caller cannot tell it from a missing
  // key or a real 0.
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
    // Splits at the first '=': "a=1 b =2 c=x=y" stores a as "1" and c as "x=y", and skips the
    // other two words. A repeated key keeps its last value.
    if (equals != std::string::npos && equals > 0) result->values[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // An even count takes the mean of the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and
  // gives 2.5. The sort works on a copy, so rounds_bps can still list the rounds in their own
  // order.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

ProbeResult CombineUploadRounds(const std::vector<ProbeResult>& rounds) {
  ProbeResult combined;
  if (rounds.empty()) {
    combined.error = "no rounds";
    return combined;
  }
  // Every round is checked before any is added up, so a failed result carries no partial sums.
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    if (!rounds[i].Ok()) {
      combined.error = "round " + std::to_string(i + 1) + " of " + std::to_string(rounds.size()) + ": " + rounds[i].error;
      return combined;
    }
  }
  const auto text = [](double value) {
    char number[32];
    // 17 significant digits let strtod restore the same double in Number.
    std::snprintf(number, sizeof number, "%.17g", value);
    return std::string(number);
  };
  const auto join = [&text](const std::vector<double>& values) {
    std::string list;
    for (const double value : values) list += (list.empty() ? "" : ",") + text(value);
    return list;
  };
  static const char* const kSummed[] = {"bytes",           "connections",     "out_segs",     "retrans_segs", "in_segs",
                                        "timeouts",        "loss_probes",     "sack_recoveries",
                                        "dsacks_received", "spurious_rtos"};
  std::vector<double> goodput, each;
  double rttSum = 0, mss = 0;
  for (const ProbeResult& round : rounds) {
    goodput.push_back(round.Number("goodput_bps"));
    rttSum += round.Number("rtt_us");
    const double roundMss = round.Number("mss");
    // A round without an mss reads as 0 and must not win as the least: 1448, 0, 1400 gives 1400.
    if (roundMss > 0 && (mss == 0 || roundMss < mss)) mss = roundMss;
    for (const double one : round.List("each_bps")) each.push_back(one);
  }
  for (const char* key : kSummed) {
    double sum = 0;
    for (const ProbeResult& round : rounds) sum += round.Number(key);
    combined.values[key] = text(sum);
  }
  combined.values["goodput_bps"] = text(Median(goodput));
  combined.values["rounds_bps"] = join(goodput);
  combined.values["rtt_us"] = text(rttSum / static_cast<double>(rounds.size()));
  combined.values["mss"] = text(mss);
  combined.values["each_bps"] = join(each);
  return combined;
}

double CleanRate(const std::vector<FloodStep>& steps, std::string* text) {
  double clean = 0;
  char line[160];
  for (const FloodStep& step : steps) {
    // Tested before the counts, so a step that did not run is taken neither for a drop nor for a
    // clean rate.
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

std::string UploadUnmeasured(const ProbeResult& upload) {
  if (!upload.Ok()) return upload.error;
  if (upload.Number("bytes") <= 0) return "no byte arrived in its time";
  return "";
}

}  // namespace nwbench
