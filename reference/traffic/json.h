// The traffic results as JSON, with the keys reference/host/netwarp-host.md documents: the host
// adds them to its own --json object.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "traffic/results.h"

namespace nwtraffic {

// {"kind", "size_bytes", "connections", "threads", "duration_s", "errors",
//  "messages_refused", "failed"}
nlohmann::json TrafficJson(const Results& results);
// One object per phase: "profile", "start_s", "end_s", "failed",
// "configured" {...}, "measured" {...}, "controller" {...}, "emulator" {...}.
nlohmann::json PhasesJson(const Results& results);
// Each --threshold: {"expression", "passed", "measured" (the worst phase's
// figure in the threshold's unit: us, bit/s, %, count; null: none had it),
// "phase"}.
nlohmann::json ThresholdsJson(const Results& results);
// Adds "traffic", "phases" (with exports.h's additions) and "thresholds" to `object`.
void AppendJson(const Results& results, nlohmann::json* object);

// Writes `object` to `path` ("-": standard output), one document and a new line.
bool WriteJson(const nlohmann::json& object, const std::string& path, std::string* error);

}  // namespace nwtraffic
