// The TCP connection faults' clauses: what each reads into, what it refuses
// and where, and that the writer gives them back.
#include <gtest/gtest.h>

#include "test_support.h"
#include "wanscript/parser.h"
#include "wanscript/writer.h"

namespace wanscript {
namespace {

using test::kMs;
using test::kS;

// Puts the clause on the second line of a small profile and returns the up direction, which a
// clause without a direction also sets. A refused clause yields a default Impairment, so the
// caller has to look at ok too.
Impairment Parsed(const std::string& clause, bool* ok, std::string* why) {
  Script script;
  ParseError error;
  *ok = ParseScript("profile p\n  " + clause + "\nend\n", "f.usr", &script, &error);
  *why = error.Format();
  return *ok ? script.profiles[0].up : Impairment{};
}

TEST(WanFaults, EachClauseReadsIntoItsFault) {
  struct Case {
    const char* clause;
    Impairment expected;
  };
  // Starts from a default Impairment and changes one fault, so that comparing the whole struct
  // also catches a clause that spills into another field.
  auto with = [](auto set) {
    Impairment i;
    set(i);
    return i;
  };
  // A clause without a percentage has probability 1. Sizes follow their unit, so 10kB is 10'000
  // and 2KiB is 2048, and a limit that is not given stays 0, as does the period of a stall without
  // 'every'.
  for (const auto& c : std::vector<Case>{
           {"reset", with([](Impairment& i) { i.reset = {1, 0, 0}; })},
           {"reset 25%", with([](Impairment& i) { i.reset = {0.25, 0, 0}; })},
           {"reset after 10kB", with([](Impairment& i) { i.reset = {1, 10'000, 0}; })},
           {"reset after 2KiB 50%", with([](Impairment& i) { i.reset = {0.5, 2048, 0}; })},
           {"reset after 1.5s 10%", with([](Impairment& i) { i.reset = {0.1, 0, 1500 * kMs}; })},
           {"timeout", with([](Impairment& i) { i.timeout = {1}; })},
           {"timeout 5%", with([](Impairment& i) { i.timeout = {0.05}; })},
           {"close after 1MB", with([](Impairment& i) { i.close = {1, 1'000'000}; })},
           {"close after 100B 30%", with([](Impairment& i) { i.close = {0.3, 100}; })},
           {"stall 500ms", with([](Impairment& i) { i.stall = {500 * kMs, 0}; })},
           {"stall 1s every 10s", with([](Impairment& i) { i.stall = {kS, 10 * kS}; })},
       }) {
    bool ok = false;
    std::string why;
    EXPECT_EQ(Parsed(c.clause, &ok, &why), c.expected) << c.clause;
    EXPECT_TRUE(ok) << c.clause << ": " << why;
  }
}

// The indent of two puts the clause at column 3. In "reset soon" the bad word starts at 3 + 6 = 9,
// and where a word is missing the column is the one just past the end: "reset after" fills 3 to 13
// and reports 14. Text that does not fit the grammar is kSyntax, while a well-formed value out of
// range is kInvalid.
TEST(WanFaults, RefusalsSayWhereAndWhetherMalformedOrInvalid) {
  struct Case {
    const char* clause;
    int column;
    ErrorKind kind;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"reset after", 14, ErrorKind::kSyntax, "a size such as 10kB or a duration"},
           {"reset after 10kB 20% now", 24, ErrorKind::kSyntax, "expected the end of the line"},
           {"reset soon", 9, ErrorKind::kSyntax, "expected 'after SIZE', 'after DURATION', a percentage"},
           {"reset 150%", 9, ErrorKind::kInvalid, "reset"},
           {"reset after 0B", 15, ErrorKind::kInvalid, "after"},
           {"timeout 2s", 11, ErrorKind::kSyntax, "expected a percentage"},
           {"close 10kB", 9, ErrorKind::kSyntax, "expected 'after SIZE'"},
           {"close", 8, ErrorKind::kSyntax, "expected 'after SIZE' after 'close'"},
           {"close after 2s", 15, ErrorKind::kSyntax, "size"},
           {"stall 1s every 1s", 18, ErrorKind::kInvalid, "the period must be longer than the stall"},
           {"stall 1s each 2s", 12, ErrorKind::kSyntax, "expected 'every DURATION'"},
       }) {
    Script script;
    ParseError error;
    EXPECT_FALSE(ParseScript(std::string("profile p\n  ") + c.clause + "\nend\n", "f.usr", &script, &error))
        << c.clause;
    // The clause is the second line of the script, whatever the case.
    EXPECT_EQ(error.line, 2) << c.clause;
    EXPECT_EQ(error.column, c.column) << c.clause << ": " << error.Format();
    EXPECT_EQ(error.kind, c.kind) << c.clause << ": " << error.Format();
    EXPECT_NE(error.message.find(c.text), std::string::npos) << c.clause << ": " << error.Format();
  }
}

TEST(WanFaults, ProfilesAndSetsWithFaultsReadBack) {
  const char* text =
      "profile flaky\n"
      "  reset after 10kB 20%\n"
      "  up reset after 2s\n"
      "  down timeout 5%\n"
      "  close after 1MiB 50%\n"
      "  up stall 200ms every 5s\n"
      "end\n";
  Script script;
  ParseError error;
  ASSERT_TRUE(ParseScript(text, "f.usr", &script, &error)) << error.Format();
  const std::string written = FormatScript(script);
  Script again;
  ASSERT_TRUE(ParseScript(written, "f.usr", &again, &error)) << error.Format() << "\n" << written;
  // Compares the parsed scripts and not the texts, so the writer is free to order or word the
  // clauses differently.
  EXPECT_EQ(again, script) << written;
  // The later 'up reset' replaces the whole fault in that direction: neither the 10kB nor the 20%
  // of the first line is left, and the probability is back at 1. The down direction keeps the
  // first line's values.
  EXPECT_EQ(script.profiles[0].up.reset, (Reset{1, 0, 2 * kS}));
  EXPECT_EQ(script.profiles[0].down.reset, (Reset{0.2, 10'000, 0}));

  Message message;
  // No profile is named by these commands, so the list of known ones can be empty. A reset of 0%
  // is accepted here and has to survive the writer, as does a fault set in one direction.
  ASSERT_TRUE(ParseMessage("set reset 0%\nset down stall 1s every 2s\nset timeout", {}, &message, &error))
      << error.Format();
  Message reread;
  ASSERT_TRUE(ParseMessage(FormatMessage(message), {}, &reread, &error)) << error.Format() << FormatMessage(message);
  EXPECT_EQ(reread, message) << FormatMessage(message);
}

}  // namespace
}  // namespace wanscript
