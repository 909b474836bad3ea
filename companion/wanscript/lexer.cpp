/*
 * Cuts a text into lines of tokens in a single forward pass and stops at the first byte that does
 * not fit. The pass tracks the line number and where the line starts, from which token and error
 * positions are computed. Tokens are views into the input, not copies, so the text must outlive
 * the result. The output is written only on success. Quote renders token text for error messages.
 */
#include "wanscript/lexer.h"

#include <string>

namespace wanscript::detail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Control bytes other than tab, and DEL; bytes from 0x80 are allowed, so that
// a quoted file name may be UTF-8.
bool IsControl(char c) {
  // A plain char may be signed, and a byte from 0x80 up would then be negative and pass for a
  // control byte.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

std::string Hex(char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto u = static_cast<unsigned char>(c);
  return std::string("0x") + kDigits[u >> 4] + kDigits[u & 0xf];
}

bool Fail(int line, int column, std::string message, ParseError* error) {
  if (error) {
    error->kind = ErrorKind::kSyntax;
    error->line = line;
    error->column = column;
    error->message = std::move(message);
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::string out;
  // The limit counts input bytes, not output: 40 escaped bytes give 160 characters before the
  // dots.
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      out += Hex(c).substr(2);
    } else {
      out += c;
    }
  }
  if (text.size() > kShown) out += "...";
  return out;
}

bool Lex(std::string_view text, std::size_t maxBytes, Lexed* out, ParseError* error) {
  Lexed lexed;
  int line = 1;
  std::size_t lineStart = 0;
  Line current;
  current.number = 1;
  // Columns count bytes from 1, so a two-byte UTF-8 character takes two. `lineStart` is captured
  // by reference and must be updated at each line break.
  auto column = [&](std::size_t at) { return static_cast<int>(at - lineStart) + 1; };
  auto endLine = [&](std::size_t at) {
    // Blank and comment-only lines are dropped but still counted, so kept lines hold at least one
    // token and their numbers match the text.
    if (!current.tokens.empty()) lexed.lines.push_back(std::move(current));
    current = Line{};
    ++line;
    current.number = line;
    lineStart = at;
  };

  if (text.size() > maxBytes) {
    // Point at the first byte past the limit, so the position lies in the text.
    int l = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < maxBytes; ++i) {
      if (text[i] == '\n') {
        ++l;
        start = i + 1;
      }
    }
    return Fail(l, static_cast<int>(maxBytes - start) + 1, "text longer than " + std::to_string(maxBytes) + " bytes",
                error);
  }

  std::size_t i = 0;
  // Windows editors may start a file with a UTF-8 byte order mark; columns
  // count from after it, as those editors show them.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") i = lineStart = 3;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      // The index passed is already past the line feed, since it becomes the start of the next
      // line.
      endLine(++i);
      continue;
    }
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        i += 2;
        endLine(i);
        continue;
      }
      return Fail(line, column(i), "carriage return without a line feed", error);
    }
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '#') {
      // A comment may hold any text but control bytes.
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') {
        if (text[i] != '\t' && IsControl(text[i]))
          return Fail(line, column(i), "unexpected byte " + Hex(text[i]), error);
        ++i;
      }
      // The line break is left for the outer loop, which ends the line or refuses a lone CR.
      continue;
    }
    if (IsControl(c)) return Fail(line, column(i), "unexpected byte " + Hex(c), error);

    Token token;
    token.line = line;
    token.column = column(i);
    if (c == '"') {
      const std::size_t begin = ++i;
      while (i < text.size() && text[i] != '"') {
        // An open quote is reported at its opening, not where the line ran out.
        if (text[i] == '\n' || text[i] == '\r') return Fail(line, token.column, "quote not closed on its line", error);
        if (IsControl(text[i])) return Fail(line, column(i), "unexpected byte " + Hex(text[i]), error);
        ++i;
      }
      if (i == text.size()) return Fail(line, token.column, "quote not closed on its line", error);
      token.text = text.substr(begin, i - begin);
      token.quoted = true;
      ++i;  // the closing quote
      // `"a"b` is refused instead of being read as two tokens, but a comment may follow the quote
      // directly.
      if (i < text.size() && !IsBlank(text[i]) && text[i] != '\n' && text[i] != '\r' && text[i] != '#')
        return Fail(line, column(i), "expected a blank after the closing quote", error);
    } else {
      // The first byte has passed the checks above, so a bare token is never empty; only `""`
      // gives an empty one.
      const std::size_t begin = i;
      while (i < text.size() && !IsBlank(text[i]) && text[i] != '\n' && text[i] != '\r' && text[i] != '#') {
        if (text[i] == '"') return Fail(line, column(i), "unexpected '\"' inside a word", error);
        if (IsControl(text[i])) return Fail(line, column(i), "unexpected byte " + Hex(text[i]), error);
        ++i;
      }
      token.text = text.substr(begin, i - begin);
    }
    current.tokens.push_back(token);
    // Overwritten by each token, so the last one's end remains.
    current.endColumn = column(i);
  }
  lexed.lastLine = line;
  lexed.lastColumn = column(i);
  // A last line without a line break never reaches endLine and is stored here.
  if (!current.tokens.empty()) lexed.lines.push_back(std::move(current));
  *out = std::move(lexed);
  return true;
}

}  // namespace wanscript::detail
