// The catalog file format (see textdesk.md): parsing and template checks.
// Internal to textdesk; the tests link it directly to see which line a
// malformed file fails on.
#ifndef TEXTDESK_CATALOG_FORMAT_H
#define TEXTDESK_CATALOG_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace textdesk_format {

// The first non-comment line of every catalog.
inline constexpr std::string_view kMarker = "textdesk-catalog 1";

// Larger files are refused as malformed: the longest text must fit the
// int32_t length that textdesk_find_text returns, with room to spare.
inline constexpr size_t kMaxFileSize = size_t{16} * 1024 * 1024;

using Texts = std::unordered_map<int32_t, std::string>;

struct ParseOutcome {
  bool ok = false;
  // 1-based line the file was rejected on; for a file that ends before its
  // marker, the line after the last one. 0 when ok.
  size_t bad_line = 0;
};

// Parses a whole catalog file. On success `texts` holds every message with
// its escapes decoded; on failure its contents are unspecified.
ParseOutcome parse_catalog(std::string_view content, Texts& texts);

// True when `text` uses only the directives %s, %ld, %% and %F.
bool is_valid_template(std::string_view text);

} // namespace textdesk_format

#endif // TEXTDESK_CATALOG_FORMAT_H
