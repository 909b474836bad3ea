// Splits a script or message into lines of tokens. A token is a run of
// printable characters up to a blank or '#', or a double-quoted text without
// escapes (so that Windows paths keep their backslashes). '#' starts a comment
// to the end of the line. CR LF ends a line as LF does.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "wanscript/parser.h"

namespace wanscript::detail {

struct Token {
  std::string_view text;  // without the quotes of a quoted token
  int line = 0;
  int column = 0;  // of the first byte (the opening quote of a quoted token)
  bool quoted = false;
};

struct Line {
  int number = 0;
  std::vector<Token> tokens;  // never empty
  int endColumn = 0;          // just past the last token: where a missing word is expected
};

struct Lexed {
  std::vector<Line> lines;  // lines with at least one token, in order
  int lastLine = 1;         // where the text ends
  int lastColumn = 1;
};

// Fails on a NUL or other control byte, a lone CR, an unterminated quote, a
// '"' inside a bare word, or a text longer than `maxBytes`.
bool Lex(std::string_view text, std::size_t maxBytes, Lexed* out, ParseError* error);

// A token as it may be shown inside an error message: bytes outside printable
// ASCII as \xNN, long ones cut short.
std::string Quote(std::string_view text);

}  // namespace wanscript::detail
