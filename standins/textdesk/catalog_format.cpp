#include "textdesk/catalog_format.h"

#include <charconv>
#include <limits>
#include <optional>

namespace textdesk_format {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// `token` is the id exactly as written: an optional sign, then digits only.
std::optional<int32_t> parse_id(std::string_view token) {
  std::string_view digits = token;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  // Accumulated as a magnitude so that INT32_MIN, whose magnitude int32_t
  // cannot hold, parses too.
  uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt; // a non-digit, or far too many digits
  }
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) {
    return std::nullopt;
  }
  const auto value = static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(negative ? -value : value);
}

std::optional<std::string> decode_escapes(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      text.push_back(raw[i]);
      continue;
    }
    if (++i == raw.size()) {
      return std::nullopt; // a lone backslash ends the line
    }
    switch (raw[i]) {
    case 'n': text.push_back('\n'); break;
    case 't': text.push_back('\t'); break;
    case '\\': text.push_back('\\'); break;
    default: return std::nullopt;
    }
  }
  return text;
}

} // namespace

bool is_valid_template(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      continue;
    }
    const std::string_view rest = text.substr(i + 1);
    if (rest.starts_with('s') || rest.starts_with('%') || rest.starts_with('F')) {
      i += 1;
    } else if (rest.starts_with("ld")) {
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

ParseOutcome parse_catalog(std::string_view content, Texts& texts) {
  texts.clear();
  if (content.size() > kMaxFileSize) {
    return {false, 1};
  }
  if (content.starts_with("\xEF\xBB\xBF")) {
    content.remove_prefix(3); // a UTF-8 byte order mark some editors write
  }
  bool marker_seen = false;
  size_t line_number = 0;
  while (!content.empty()) {
    ++line_number;
    const size_t newline = content.find('\n');
    std::string_view line = content.substr(0, newline);
    content.remove_prefix(newline == std::string_view::npos ? content.size() : newline + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Texts travel as zero-terminated strings; a NUL would cut one silently.
    if (line.find('\0') != std::string_view::npos) {
      return {false, line_number};
    }
    const std::string_view trimmed = trim_blanks(line);
    if (trimmed.empty() || trimmed.front() == '#') {
      continue;
    }
    if (!marker_seen) {
      if (trimmed != kMarker) {
        return {false, line_number};
      }
      marker_seen = true;
      continue;
    }
    // `<id><blanks><text>`: the text runs from its first non-blank character
    // to the end of the line, trailing blanks included.
    std::string_view rest = line;
    while (!rest.empty() && is_blank(rest.front())) {
      rest.remove_prefix(1);
    }
    size_t id_end = 0;
    while (id_end < rest.size() && !is_blank(rest[id_end])) {
      ++id_end;
    }
    const std::optional<int32_t> id = parse_id(rest.substr(0, id_end));
    if (!id) {
      return {false, line_number};
    }
    rest.remove_prefix(id_end);
    while (!rest.empty() && is_blank(rest.front())) {
      rest.remove_prefix(1);
    }
    if (rest.empty()) {
      return {false, line_number}; // an id without a text
    }
    std::optional<std::string> text = decode_escapes(rest);
    if (!text || !is_valid_template(*text)) {
      return {false, line_number};
    }
    if (!texts.emplace(*id, std::move(*text)).second) {
      return {false, line_number}; // the id is already in this file
    }
  }
  if (!marker_seen) {
    return {false, line_number + 1};
  }
  return {true, 0};
}

} // namespace textdesk_format
