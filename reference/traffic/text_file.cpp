/*
 * Writes a whole text to a path, replacing what was there, and reports failure.
 */
#include "traffic/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nwtraffic {

bool WriteTextFile(const std::string& text, const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose is tested first so that it runs even after a short write; buffered bytes may fail only
  // there.
  if (std::fclose(file) != 0 || !written) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace nwtraffic
