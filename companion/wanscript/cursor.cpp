/*
 * Walks the tokens of one lexed line from left to right and turns a mismatch into a located error.
 * Readers peek at, take or demand tokens through a position that only moves forward. Failures all
 * end in FailAt, whose false result a reader can return directly. Tokens are handed out as
 * pointers into the line, so the line must outlive them.
 */
#include "wanscript/cursor.h"

#include <algorithm>

#include "wanscript/ranges.h"

namespace wanscript::detail {

// A null `error` is allowed: the result is still false and only the details are lost. A second
// failure overwrites the first, so callers should return at the first false.
bool FailAt(int line, int column, std::string message, ParseError* error, ErrorKind kind) {
  if (error) {
    error->kind = kind;
    error->line = line;
    error->column = column;
    error->message = std::move(message);
  }
  return false;
}

// A mismatch takes nothing and records no error, so a caller can try one keyword after another.
bool Cursor::TakeIf(std::string_view word) {
  const Token* t = Peek();
  if (!t || t->quoted || t->text != word) return false;
  ++next_;
  return true;
}

const Token* Cursor::Word(std::string_view what) {
  const Token* t = Peek();
  if (t && t->quoted) {
    Fail(*t, "expected " + std::string(what) + " (quotes are for file names only)");
    return nullptr;
  }
  // A missing token is left to Text, which reports it at the end of the line.
  return Text(what);
}

const Token* Cursor::Text(std::string_view what) {
  const Token* t = Peek();
  if (!t) {
    FailAtEnd("expected " + std::string(what));
    return nullptr;
  }
  ++next_;
  return t;
}

bool Cursor::End() {
  const Token* t = Peek();
  if (!t) return true;
  return Fail(*t, "unexpected '" + Quote(t->text) + "': expected the end of the line");
}

bool Cursor::Fail(const Token& at, std::string message) const {
  return FailAt(at.line, at.column, std::move(message), error_);
}

bool Cursor::Invalid(const Token& at, std::string message) const {
  return FailAt(at.line, at.column, std::move(message), error_, ErrorKind::kInvalid);
}

bool Cursor::FailAtEnd(std::string message) const {
  return FailAt(line_.number, line_.endColumn, std::move(message), error_);
}

bool ReadName(Cursor& cursor, std::string_view what, std::string* name, const Token** at) {
  const Token* t = cursor.Word(what);
  if (!t) return false;
  // Set before the name is checked, so a caller has the position even of a name that is refused.
  if (at) *at = t;
  const std::string_view text = t->text;
  auto isAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  bool ok = !text.empty() && text.size() <= limits::kMaxNameLength && isAlnum(text.front());
  for (char c : text) ok = ok && (isAlnum(c) || c == '_' || c == '-' || c == '.');
  if (!ok)
    return cursor.Fail(*t, "expected " + std::string(what) +
                               " (letters, digits, '_', '-', '.', starting with a letter or digit, at most " +
                               std::to_string(limits::kMaxNameLength) + " bytes), got '" + Quote(text) + "'");
  *name = std::string(text);
  return true;
}

namespace {

// Edit distance, or a number above `bound` once it is certain to pass it.
std::size_t Distance(std::string_view a, std::string_view b, std::size_t bound) {
  // Each edit changes the length by at most one, so the difference in length is a lower bound.
  // Adding `bound` instead of subtracting sizes avoids unsigned wraparound.
  if (a.size() > b.size() + bound || b.size() > a.size() + bound) return bound + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // One row serves as the whole table, so the old value is saved before it is overwritten; it
      // is the diagonal neighbour of the next column.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string Suggest(std::string_view word, const std::vector<std::string_view>& candidates) {
  constexpr std::size_t kMaxEdits = 2;
  if (word.size() > 32) return "";
  std::string_view best;
  std::size_t bestDistance = kMaxEdits + 1;
  for (std::string_view c : candidates) {
    const std::size_t d = Distance(word, c, kMaxEdits);
    // A suggestion must keep more of the word than it changes.
    if (d < bestDistance && d < c.size()) {
      // Only a strictly smaller distance gets here, so the earlier of two equally close candidates
      // stays. 'dely' is 1 edit from 'delay' and qualifies; a two-letter candidate at distance 2
      // does not.
      best = c;
      bestDistance = d;
    }
  }
  if (best.empty()) return "";
  return " (did you mean '" + std::string(best) + "'?)";
}

}  // namespace wanscript::detail
