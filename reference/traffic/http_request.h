// What the own upstream's HTTP server reads of a request's head: the answer
// it asks for, the body to skip, whether the connection stays open.
#pragma once

#include <cstdint>
#include <string>

namespace nwtraffic {

// What a request's head asks for, or why it cannot be served.
struct HttpRequest {
  int status = 200;              // 200, or the error to answer with
  std::uint64_t bodyBytes = 0;   // of the answer
  std::uint64_t skipBytes = 0;   // the request's own body, read and dropped
  bool keepAlive = true;
};
// `head`: the request line and headers, without the blank line.
HttpRequest ParseHttpRequest(const std::string& head);

}  // namespace nwtraffic
