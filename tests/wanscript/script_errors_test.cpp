// Scripts that do not parse: where the error points and what it says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "wanscript/parser.h"

namespace wanscript {
namespace {

using test::ErrorCase;

std::string InProfile(const std::string& clause) { return "profile dsl\n  " + clause + "\nend\n"; }

// The fields of a case are the text, the line, the column and a part of the message. Columns count
// from 1: in InProfile("delay 20") the clause starts at 3 and 'delay ' takes six characters, so
// the value is at 9. When the value is missing the error sits just after the last word, at 8 for a
// bare 'delay'. A tab counts as one column, which puts the 0x0b in the last case at column 8.
// Texts holding a zero byte are built from std::string literals, since a plain literal would be
// cut at that byte.
const std::vector<ErrorCase>& Cases() {
  using namespace std::string_literals;
  // Many cases sit just beyond a limit, so changing a limit in the parser means changing both the
  // value and the message here. 60.000001s is one microsecond over 60s, and the 65 and 4097 byte
  // names are one byte too long. The largest loss for a burst of N fits N/(N+1): 3/4 gives 75% and
  // 1/2 gives 50%. In the loss state cases 60% and 50% add up to 110%, as do 70% and 40%. The very
  // long numbers must be reported as out of range, not wrap round into an accepted value.
  static const std::vector<ErrorCase> cases{
      // Statements and their place
      {"delay 20ms", 1, 1, "'delay' belongs inside a 'profile NAME' ... 'end' block"},
      {"end", 1, 1, "'end' without 'profile'"},
      {"sead 1", 1, 1,
       "unknown keyword 'sead' (did you mean 'seed'?): expected seed, stats, memory, route, profile, start or at"},
      {"use dsl", 1, 1, "unknown keyword 'use'"},
      {"\"seed\" 1", 1, 1, "unknown keyword 'seed'"},
      {InProfile("dealy 20ms"), 2, 3, "unknown keyword 'dealy' (did you mean 'delay'?)"},
      {InProfile("up dealy 20ms"), 2, 6, "unknown keyword 'dealy' (did you mean 'delay'?)"},
      {InProfile("up"), 2, 5, "expected a clause"},
      {"profile a\nend now", 2, 5, "unexpected 'now': expected the end of the line"},
      {"profile a b\nend", 1, 11, "unexpected 'b'"},
      {"profile\nend", 1, 8, "expected a profile name"},
      {"profile d$l\nend", 1, 9, "expected a profile name (letters, digits"},
      {"profile " + std::string(65, 'a') + "\nend", 1, 9, "at most 64 bytes"},
      // Unterminated and nested profiles
      {"seed 1\nprofile dsl\n  delay 1ms\n", 4, 1, "'end' missing for profile 'dsl' started at line 2"},
      {"profile dsl\n  delay 1ms", 2, 12, "'end' missing for profile 'dsl' started at line 1"},
      {"profile a\nprofile b\nend\nend", 2, 1, "'end' missing for profile 'a' started at line 1"},
      {"profile a\n  delay 1ms\nstart a\n", 3, 1, "'end' missing for profile 'a' started at line 1"},
      // Durations
      {InProfile("delay"), 2, 8, "expected a duration such as 20ms"},
      {InProfile("delay 20"), 2, 9, "expected a duration such as 20ms, got '20' (units: us, ms, s)"},
      {InProfile("delay 20 ms"), 2, 9, "expected a duration such as 20ms, got '20'"},
      {InProfile("delay 20MS"), 2, 9, "expected a duration such as 20ms"},
      {InProfile("delay fast"), 2, 9, "expected a duration such as 20ms, got 'fast'"},
      {InProfile("delay .5ms"), 2, 9, "expected a duration such as 20ms"},
      {InProfile("delay 5.ms"), 2, 9, "expected a duration such as 20ms"},
      {InProfile("delay 99999999999999999999ms"), 2, 9, "delay must be 0us to 60s"},
      {InProfile("delay 18446744073709551616us"), 2, 9, "delay must be 0us to 60s"},
      {InProfile("delay 9223372036854775807s"), 2, 9, "delay must be 0us to 60s"},
      {InProfile("delay 61s"), 2, 9, "delay must be 0us to 60s"},
      {InProfile("delay 60.000001s"), 2, 9, "delay must be 0us to 60s"},
      {InProfile("delay -5ms"), 2, 9, "delay must not be negative"},
      {InProfile("delay -0ms"), 2, 9, "delay must not be negative"},
      {InProfile("delay +5ms"), 2, 9, "expected a duration such as 20ms"},
      {InProfile("delay 1.5us"), 2, 9, "delay is finer than 1us"},
      {InProfile("delay 0.0000001s"), 2, 9, "delay is finer than 1us"},
      {InProfile("delay 20ms 30ms"), 2, 14, "unexpected '30ms': expected the end of the line"},
      {InProfile("delay \"20ms\""), 2, 9, "quotes are for file names only"},
      // Percentages
      {InProfile("loss 101%"), 2, 8, "loss must be 0% to 100%"},
      {InProfile("loss 100.5%"), 2, 8, "loss must be 0% to 100%"},
      {InProfile("loss 1000%"), 2, 8, "loss must be 0% to 100%"},
      {InProfile("loss 99999999999999999999999%"), 2, 8, "loss must be 0% to 100%"},
      {InProfile("loss -1%"), 2, 8, "loss must be 0% to 100%"},
      {InProfile("loss -0%"), 2, 8, "loss must be 0% to 100%"},
      {InProfile("loss +1%"), 2, 8, "expected a percentage such as 1%"},
      {InProfile("loss 1% burst -3"), 2, 17, "burst must be 1 to 10000"},
      {InProfile("loss 5"), 2, 8, "expected a percentage such as 1%, got '5'"},
      {InProfile("loss 0.05"), 2, 8, "expected a percentage such as 1%"},
      {InProfile("loss"), 2, 7, "expected a percentage such as 1%"},
      {InProfile("loss 80% burst 3"), 2, 8, "loss 80% with burst 3 cannot be: at most 75%"},
      {InProfile("loss 51% burst 1"), 2, 8, "at most 50%"},
      {InProfile("loss 1% burst 0.5"), 2, 17, "burst must be 1 to 10000"},
      {InProfile("loss 1% burst 10001"), 2, 17, "burst must be 1 to 10000"},
      // netem's four-state loss and slots
      {InProfile("loss state"), 2, 13, "expected a percentage such as 1%"},
      {InProfile("loss state 1% 2% 3% 4% 5% 6%"), 2, 29, "unexpected '6%': expected the end of the line"},
      {InProfile("loss state 101%"), 2, 14, "p13 must be 0% to 100%"},
      {InProfile("loss state 60% 10% 0% 100% 50%"), 2, 14, "p13 60% and p14 50% together pass 100 %"},
      {InProfile("loss state 1% 70% 40%"), 2, 14, "p31 70% and p32 40% together pass 100 %"},
      {InProfile("slot"), 2, 7, "expected a duration such as 20ms"},
      {InProfile("slot 5ms 2ms"), 2, 12, "is shorter than the shortest (5ms)"},
      {InProfile("slot 0ms"), 2, 8, "slots 0 apart are no slots"},
      {InProfile("slot 1ms packets 0"), 2, 20, "packets must be 1 to 1000000"},
      {InProfile("slot 1ms packets 2 packets 3"), 2, 22, "'packets' given twice"},
      {InProfile("slot 1ms bytes 0B"), 2, 18, "bytes must be 1B to"},
      {InProfile("slot 1ms every 2"), 2, 12, "expected 'packets N', 'bytes SIZE' or the end of the line"},
      {InProfile("slot off 1ms"), 2, 12, "unexpected '1ms'"},
      {InProfile("loss 1% burst 3ms"), 2, 17, "expected a number such as 3"},
      {InProfile("loss 1% burst"), 2, 16, "expected a mean burst length"},
      {InProfile("loss 1% bursts 3"), 2, 11, "unexpected 'bursts': expected 'burst N'"},
      {InProfile("duplicate 200%"), 2, 13, "duplicate must be 0% to 100%"},
      {InProfile("corrupt 101%"), 2, 11, "corrupt must be 0% to 100%"},
      {InProfile("rate 1mbit overhead 5000B"), 2, 23, "overhead must be"},
      {InProfile("rate 1mbit cell 0B"), 2, 19, "cell must be"},
      {InProfile("rate 1mbit overhead 1B overhead 2B"), 2, 26, "'overhead' given twice"},
      {InProfile("reorder 5% gap 61s"), 2, 18, "gap must be 0us to 60s"},
      {InProfile("reorder 5% after 2ms"), 2, 14, "expected 'gap DURATION', 'gap PACKETS'"},
      {InProfile("reorder 5% gap 0"), 2, 18, "gap must be"},
      {InProfile("rate 1mbit queue 0"), 2, 20, "queue must be"},
      {InProfile("reorder 5% gap 2000000"), 2, 18, "gap must be"},
      // Jitter
      {InProfile("jitter 5ms normal pareto"), 2, 21, "only one distribution may be given"},
      {InProfile("jitter 5ms correlation 101%"), 2, 26, "correlation must be 0% to 100%"},
      {InProfile("jitter 5ms correlation 0.5"), 2, 26, "expected a percentage such as 1%"},
      {InProfile("jitter 5ms reorder reorder"), 2, 22, "'reorder' given twice"},
      {InProfile("jitter 5ms gaussian"), 2, 14, "expected uniform, normal, pareto"},
      {InProfile("jitter 61s"), 2, 10, "jitter must be 0us to 60s"},
      // Rates and sizes
      {InProfile("rate 0mbit"), 2, 8, "rate must be 1bit to 100gbit"},
      {InProfile("rate 101gbit"), 2, 8, "rate must be 1bit to 100gbit"},
      {InProfile("rate 99999999999999999999gbit"), 2, 8, "rate must be 1bit to 100gbit"},
      {InProfile("rate 8mbps"), 2, 8,
       "expected a rate such as 8mbit, got '8mbps' (units: bit, kbit, mbit, gbit per second)"},
      {InProfile("rate 8"), 2, 8, "expected a rate such as 8mbit"},
      {InProfile("rate 1.5bit"), 2, 8, "rate is finer than 1bit"},
      {InProfile("rate"), 2, 7, "expected a rate such as 8mbit, or 'off'"},
      {InProfile("rate off 1mbit"), 2, 12, "unexpected '1mbit'"},
      {InProfile("rate 8mbit queue 0B"), 2, 20, "queue must be 1B to 1GiB"},
      {InProfile("rate 8mbit queue 2GB"), 2, 20, "queue must be 1B to 1GiB"},
      {InProfile("rate 8mbit queue 64KB"), 2, 20,
       "expected a size such as 64kB, got '64KB' (units: B, kB, MB, GB, KiB, MiB, GiB)"},
      {InProfile("rate 8mbit queue 0.5B"), 2, 20, "queue is finer than 1B"},
      {InProfile("rate 8mbit queue 64kB queue 1MB"), 2, 25, "'queue' given twice"},
      {InProfile("rate 8mbit shared shared"), 2, 21, "'shared' given twice"},
      {InProfile("rate 8mbit burst 3"), 2, 14, "expected 'queue SIZE', 'shared'"},
      // Names that must exist, be unique, or be given once
      {"profile dsl\nend\nstart dls", 3, 7, "unknown profile 'dls' (did you mean 'dsl'?)"},
      {"start nowhere", 1, 7, "unknown profile 'nowhere'"},
      {"profile dsl\nend\nat 5s use dls ramp 1s", 3, 11, "unknown profile 'dls' (did you mean 'dsl'?)"},
      {"profile dsl\nend\nprofile dsl\nend", 3, 9, "duplicate profile 'dsl' (first at line 1)"},
      {"profile a\nend\nstart a\nstart a", 4, 1, "duplicate 'start' (first at line 3)"},
      {"seed 1\nseed 2", 2, 1, "duplicate 'seed' (first at line 1)"},
      {"memory 64MiB\nmemory 1GiB", 2, 1, "duplicate 'memory' (first at line 1)"},
      {"memory", 1, 7, "expected a size such as 64MiB"},
      {"memory 1KiB", 1, 8, "memory must be"},
      {"memory 65GiB", 1, 8, "memory must be"},
      {"memory 64MiB extra", 1, 14, "unexpected 'extra'"},
      {"stats every 1s\n\nstats every 2s", 3, 1, "duplicate 'stats' (first at line 1)"},
      {"start", 1, 6, "expected a profile name"},
      // Schedule
      {"profile a\nend\nat 5s a", 3, 7, "expected 'use', got 'a'"},
      {"profile a\nend\nat 5s", 3, 6, "expected 'use PROFILE'"},
      {"profile a\nend\nat 2592001s use a", 3, 4, "schedule time must be 0us to 2592000s"},
      {"profile a\nend\nat 5s use a ramp 3601s", 3, 18, "ramp must be 0us to 3600s"},
      {"profile a\nend\nat 5s use a slowly", 3, 13, "expected 'ramp DURATION'"},
      // Seed and statistics
      {"seed -1", 1, 6, "seed must be 0 to 18446744073709551615"},
      {"seed -0", 1, 6, "seed must be 0 to 18446744073709551615"},
      {"seed +1", 1, 6, "expected a whole number such as 42"},
      {"seed 18446744073709551616", 1, 6, "seed must be 0 to 18446744073709551615"},
      {"seed 1.5", 1, 6, "expected a whole number such as 42"},
      {"seed 1s", 1, 6, "expected a whole number such as 42"},
      {"seed", 1, 5, "expected a whole number such as 42"},
      {"stats", 1, 6, "expected 'every DURATION' or 'file NAME' after 'stats'"},
      {"stats every 0s", 1, 13, "statistics interval must be 1ms to 3600s"},
      {"stats every 2h", 1, 13, "expected a duration such as 20ms"},
      {"stats every 1s every 2s", 1, 16, "'every' given twice"},
      {"stats file \"\"", 1, 12, "the file name is empty"},
      {"stats file \"abc", 1, 12, "quote not closed on its line"},
      {"stats file \"abc\ndef\"", 1, 12, "quote not closed on its line"},
      {"stats file a\"b", 1, 13, "unexpected '\"' inside a word"},
      {"stats file \"a\"b", 1, 15, "expected a blank after the closing quote"},
      {"stats file " + std::string(4097, 'f'), 1, 12, "longer than 4096 bytes"},
      {"stats every 1s often", 1, 16, "unexpected 'often'"},
      // Routes
      {"route web tcp", 1, 14, "route 'web' needs 'upstream ADDRESS:PORT'"},
      {"route web sctp upstream 127.0.0.1:80", 1, 11, "expected tcp or udp, got 'sctp'"},
      {"route", 1, 6, "expected a route name"},
      {"route w@b tcp upstream 127.0.0.1:80", 1, 7, "expected a route name"},
      {"route web tcp upstream localhost:80", 1, 24, "'localhost' is not a numeric IPv4 address"},
      {"route web tcp upstream 127.0.0.1:65536", 1, 24, "port must be 0 to 65535"},
      {"route web tcp upstream 127.0.0.1:99999999999999999999", 1, 24, "port must be 0 to 65535"},
      {"route web tcp upstream 127.0.0.1:-1", 1, 24, "port must be 0 to 65535"},
      {"route web tcp upstream 127.0.0.1:", 1, 24, "port must be 0 to 65535"},
      {"route web tcp upstream 127.0.0.1:080", 1, 24, "port must be 0 to 65535"},
      {"route web tcp upstream 127.0.0.1:0", 1, 24, "upstream port must be 1 to 65535"},
      {"route web tcp upstream 127.0.0.1", 1, 24, "expected a numeric address and port"},
      {"route web tcp upstream ::1:80", 1, 24, "an IPv6 address needs brackets"},
      {"route web tcp upstream [::1::2]:80", 1, 24, "'::1::2' is not a numeric IPv6 address"},
      {"route web tcp upstream [1:2:3:4:5:6:7:8:9]:80", 1, 24, "is not a numeric IPv6 address"},
      {"route web tcp upstream [12345::]:80", 1, 24, "is not a numeric IPv6 address"},
      {"route web tcp upstream [fe80::1%eth0]:80", 1, 24, "is not a numeric IPv6 address"},
      {"route web tcp upstream [::1]80", 1, 24, "expected a numeric address and port"},
      {"route web tcp upstream 256.1.1.1:80", 1, 24, "'256.1.1.1' is not a numeric IPv4 address"},
      {"route web tcp upstream 1.2.3:80", 1, 24, "is not a numeric IPv4 address"},
      {"route web tcp upstream 01.2.3.4:80", 1, 24, "is not a numeric IPv4 address"},
      {"route web tcp upstream 127.0.0.1:80 upstream 127.0.0.1:81", 1, 37, "'upstream' given twice"},
      {"route web tcp upstream 127.0.0.1:80 idle 0s", 1, 42, "idle must be 1ms to 86400s"},
      {"route web tcp upstream 127.0.0.1:80 via x", 1, 37, "expected 'listen ADDRESS:PORT'"},
      {"route web tcp upstream 127.0.0.1:80\nroute web udp upstream 127.0.0.1:81", 2, 7,
       "duplicate route 'web' (first at line 1)"},
      {"route a tcp listen 127.0.0.1:9000 upstream 127.0.0.1:80\n"
       "route b tcp listen 127.0.0.1:9000 upstream 127.0.0.1:81",
       2, 7, "route 'b' listens on 127.0.0.1:9000 as route 'a' does"},
      // Bytes the grammar has no place for
      {"seed 1\x01", 1, 7, "unexpected byte 0x01"},
      {"seed 1"s + '\0', 1, 7, "unexpected byte 0x00"},
      {"seed"s + '\0' + "1", 1, 5, "unexpected byte 0x00"},
      {"# a"s + '\0' + "b\nseed 1", 1, 4, "unexpected byte 0x00"},
      {"seed 1\x7f", 1, 7, "unexpected byte 0x7f"},
      {"seed 1\rseed 2", 1, 7, "carriage return without a line feed"},
      {"seed 1\r", 1, 7, "carriage return without a line feed"},
      {"\xff\xfe", 1, 1, "unknown keyword '\\xff\\xfe'"},
      {"seed 1\n\x1b[31m", 2, 1, "unexpected byte 0x1b"},
      {"profile dsl\n\tdelay\t\x0b", 2, 8, "unexpected byte 0x0b"},
  };
  // The table is a function-local static, built on the first call, so the reference stays valid
  // after the return.
  return cases;
}

TEST(WanScriptErrors, NameLineColumnAndWhatWasExpected) {
  for (const ErrorCase& c : Cases()) {
    // PrintToString quotes the text and escapes control bytes, so a failing case can be told apart
    // even when its script spans lines or holds a zero byte.
    SCOPED_TRACE(testing::PrintToString(c.text));
    Script script;
    ParseError error;
    // A script that is accepted by mistake ends the whole test here, because the error fields
    // would then mean nothing. The expectations below let the loop go on to the next case.
    ASSERT_FALSE(ParseScript(c.text, "gx_wan_emulation.usr", &script, &error));
    EXPECT_EQ(error.file, "gx_wan_emulation.usr");
    // Printing the formatted error shows the actual message too, which helps when a case fails on
    // another rule than the one it was written for.
    EXPECT_EQ(error.line, c.line) << error.Format();
    EXPECT_EQ(error.column, c.column) << error.Format();
    // A substring match lets a case give just the part that matters, so long lists of expected
    // words need not be repeated in the table.
    EXPECT_THAT(error.message, testing::HasSubstr(c.message));
  }
}

// kSyntax stands for text that does not have the expected form, kInvalid for text that is well
// formed but holds a value or name that cannot be used. Port 70000 is a number out of range and so
// invalid, while port x is no number and so a syntax error. In the same way 18446744073709551616
// is an invalid seed, one above the largest 64-bit value, and 'x' is a malformed one.
TEST(WanScriptErrors, RepeatedNamesAndBadPortsAreInvalidNotMalformed) {
  struct KindCase {
    std::string text;
    ErrorKind kind;
  };
  // A missing part counts as syntax, as in a route without upstream or a profile without 'end'. A
  // name that is well formed but unknown, such as in 'start nowhere', counts as invalid. Two
  // routes on one listen address and port are invalid too, even though each line would parse
  // alone.
  const std::vector<KindCase> cases{
      {"profile a\nend\nprofile a\nend", ErrorKind::kInvalid},
      {"seed 1\nseed 2", ErrorKind::kInvalid},
      {"start nowhere", ErrorKind::kInvalid},
      {"route a tcp upstream 127.0.0.1:1\nroute a tcp upstream 127.0.0.1:2", ErrorKind::kInvalid},
      {"route a tcp listen 127.0.0.1:5 upstream 127.0.0.1:1\nroute b tcp listen 127.0.0.1:5 upstream 127.0.0.1:2",
       ErrorKind::kInvalid},
      {"route a tcp upstream 127.0.0.1:0", ErrorKind::kInvalid},
      {"route a tcp upstream 127.0.0.1:70000", ErrorKind::kInvalid},
      {"seed 18446744073709551616", ErrorKind::kInvalid},
      {"stats every 0s", ErrorKind::kInvalid},
      {"route a tcp upstream 127.0.0.1:x", ErrorKind::kSyntax},
      {"route a tcp upstream localhost:80", ErrorKind::kSyntax},
      {"route a tcp", ErrorKind::kSyntax},
      {"seed x", ErrorKind::kSyntax},
      {"profile a\n", ErrorKind::kSyntax},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Script script;
    ParseError error;
    ASSERT_FALSE(ParseScript(c.text, "k.usr", &script, &error));
    // The message is not checked here, since the kind is a separate field that a caller can branch
    // on without reading the text.
    EXPECT_EQ(error.kind, c.kind) << error.Format();
  }
}

// The layout is file:line:column: message.
TEST(WanScriptErrors, FormatNamesFileLineAndColumn) {
  ParseError error;
  Script script;
  // The file name is used as a label and must come back unchanged, with its backslashes, unlike a
  // path that went through ResolveScriptPath.
  ASSERT_FALSE(ParseScript("profile dsl\n  dealy 20ms\nend\n", "..\\dat\\x.usr", &script, &error));
  // This is the whole text, not a part of it. A new clause keyword inside a profile changes the
  // list of expected words, so this string has to be updated with it.
  EXPECT_EQ(error.Format(),
            "..\\dat\\x.usr:2:3: unknown keyword 'dealy' (did you mean 'delay'?): expected delay, "
            "rate, jitter, loss, duplicate, reorder, corrupt, slot, reset, timeout, close, stall, up, down or 'end'");
}

// Editors may put the three bytes EF BB BF at the start of a UTF-8 file without showing them. If
// they were counted, the reported column would be three too high for whoever looks up the error.
TEST(WanScriptErrors, AByteOrderMarkDoesNotShiftColumns) {
  ParseError error;
  Script script;
  // A hex escape runs on for as long as hex digits follow. The 's' of seed ends \xBF here, but a
  // word starting with a letter from a to f would become part of the escape, so the literal would
  // have to be split.
  ASSERT_FALSE(ParseScript("\xEF\xBB\xBFseed x", "x.usr", &script, &error));
  EXPECT_EQ(error.line, 1);
  // 'seed ' takes five columns, so x is at 6. Counting the mark would give 9.
  EXPECT_EQ(error.column, 6);
}

// Error text quotes words from the script, which may hold any bytes and be very long. Bytes
// outside ASCII must appear as \x escapes, and a long word must be shortened.
TEST(WanScriptErrors, ErrorTextShowsGarbageEscapedAndCutShort) {
  ParseError error;
  Script script;
  // The two bytes of the accented letter are accepted as part of a word, so the parser reports an
  // unknown keyword and not an unexpected byte. Control bytes such as 0x01 get the other message.
  ASSERT_FALSE(ParseScript("sta\xc3\xa9ts " + std::string(100, 'x'), "x.usr", &script, &error));
  EXPECT_THAT(error.message, testing::HasSubstr("unknown keyword 'sta\\xc3\\xa9ts'"));
  // One hundred nines form a single number far beyond 64 bits, so the error quotes a word that has
  // to be cut, which the dots show.
  ASSERT_FALSE(ParseScript("seed " + std::string(100, '9'), "x.usr", &script, &error));
  EXPECT_THAT(error.message, testing::HasSubstr("..."));
  // The bound covers the whole message, so added wording counts against it as well as the quoted
  // word.
  EXPECT_LT(error.message.size(), 150u);
}

// The limit is inclusive: one text above it is refused, and the same text cut to exactly
// kMaxScriptBytes is read.
TEST(WanScriptErrors, TextLongerThanTheLimitIsRefusedWhole) {
  // The loop adds whole lines until the text first passes the limit. A line is 46 bytes, so with a
  // limit of 1048576 it stops after 22796 lines at 1048616 bytes, which is 40 over.
  std::string text;
  while (text.size() <= kMaxScriptBytes) text += "# filler line of a script that grows too long\n";
  Script script;
  ParseError error;
  // Every line is a comment, so nothing but the size can be the reason for the refusal.
  ASSERT_FALSE(ParseScript(text, "big.usr", &script, &error));
  // The number is written out, so a change to kMaxScriptBytes must be followed here, while the
  // loop and the resize adapt by themselves.
  EXPECT_THAT(error.message, testing::HasSubstr("longer than 1048576 bytes"));
  // The exact place is left open, but the error must still carry a usable line number, which
  // starts at 1.
  EXPECT_GE(error.line, 1);
  // A script just at the limit is read.
  text.resize(kMaxScriptBytes);
  // The cut falls inside a comment, leaving '# fill' as the last line. Overwriting its last byte
  // ends that line properly without changing the size, so the text stays exactly at the limit.
  text.back() = '\n';
  EXPECT_TRUE(ParseScript(text, "big.usr", &script, &error)) << error.Format();
}

}  // namespace
}  // namespace wanscript
