// Reading one line's tokens in order, with the error helpers every statement
// uses: each failure records where (the offending token, or the end of the
// line when a word is missing) and returns false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wanscript/lexer.h"

namespace wanscript::detail {

class Cursor {
 public:
  Cursor(const Line& line, ParseError* error) : line_(line), error_(error) {}

  bool AtEnd() const { return next_ == line_.tokens.size(); }
  const Token* Peek() const { return AtEnd() ? nullptr : &line_.tokens[next_]; }
  // True (and takes the token) when the next token is exactly `word`, unquoted.
  bool TakeIf(std::string_view word);
  // The next token, unquoted; on a missing or quoted token fails with
  // "expected WHAT".
  const Token* Word(std::string_view what);
  // The next token, quoted or not (file names).
  const Token* Text(std::string_view what);
  // The line must end here.
  bool End();

  bool Fail(const Token& at, std::string message) const;
  // A well-formed value or name that is not acceptable here.
  bool Invalid(const Token& at, std::string message) const;
  bool FailAtEnd(std::string message) const;
  const Line& line() const { return line_; }

 private:
  const Line& line_;
  ParseError* error_;
  std::size_t next_ = 0;
};

bool FailAt(int line, int column, std::string message, ParseError* error, ErrorKind kind = ErrorKind::kSyntax);

// A profile or route name: letters, digits, '_', '-', '.', starting with a
// letter or digit, at most 64 bytes.
bool ReadName(Cursor& cursor, std::string_view what, std::string* name, const Token** at = nullptr);

// " (did you mean 'x'?)" for the closest candidate within two edits, else "".
std::string Suggest(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace wanscript::detail
