// Writing a finished document (JSON, the HTML page) to its file in one go.
#pragma once

#include <string>

namespace nwtraffic {

// Replaces the file at `path` with `text`; on failure says why in `error`.
bool WriteTextFile(const std::string& text, const std::string& path, std::string* error);

}  // namespace nwtraffic
