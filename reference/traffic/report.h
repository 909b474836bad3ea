// The results as one self-contained HTML page: the data inline as JSON, a
// small inline script that draws it as SVG when the page opens, no file or
// network access beyond the page itself. Pictures: round trip over time with
// the profile switches marked, percentile bands per phase, goodput over
// time, and the load threads' timeline.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "traffic/results.h"

namespace nwtraffic {

// The data the page draws (exposed for tests).
nlohmann::json ReportData(const Results& results, const std::string& title);
std::string RenderReport(const Results& results, const std::string& title);
bool WriteReport(const Results& results, const std::string& title, const std::string& path, std::string* error);

}  // namespace nwtraffic
