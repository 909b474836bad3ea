// Command-line values read as the script reads the same quantity: the value,
// or one line naming the option and the accepted form.
#include "wanscript/option_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "wanscript/parser.h"

namespace wanscript {
namespace {

using ::testing::HasSubstr;

// The readers store into different types. The lambdas below bring them to one signature by
// converting to double, which holds the values in this table exactly, so one loop can run them.
struct Case {
  std::function<bool(std::string_view, double*, std::string*)> read;
  const char* text;
  double value;        // when read
  const char* error;   // empty: read
};

TEST(OptionValues, ReadAsTheScriptReadsOrOneLineNamingTheForm) {
  auto duration = [](std::string_view t, double* v, std::string* e) {
    Micros us = 0;
    // The bounds are in microseconds, and the error prints them in script units, as "0us to 60s".
    const bool ok = ReadOptionDuration("--wait", t, 0, 60'000'000, &us, e);
    *v = static_cast<double>(us);
    return ok;
  };
  auto size = [](std::string_view t, double* v, std::string* e) {
    std::uint64_t bytes = 0;
    // The lower bound of 1 is what refuses "0B"; the rate reader below is given 0 as its lower
    // bound.
    const bool ok = ReadOptionSize("--size", t, 1, 64'000'000, &bytes, e);
    *v = static_cast<double>(bytes);
    return ok;
  };
  auto rate = [](std::string_view t, double* v, std::string* e) {
    std::uint64_t bits = 0;
    const bool ok = ReadOptionRate("--cap", t, 0, 10'000'000'000, &bits, e);
    *v = static_cast<double>(bits);
    return ok;
  };
  auto percent = [](std::string_view t, double* v, std::string* e) { return ReadOptionPercent("--loss", t, v, e); };
  auto number = [](std::string_view t, double* v, std::string* e) {
    return ReadOptionNumber("--rate", t, 1, 100000, v, e);
  };
  auto count = [](std::string_view t, double* v, std::string* e) {
    std::uint64_t n = 0;
    const bool ok = ReadOptionCount("--loops", t, 1, 256, &n, e);
    *v = static_cast<double>(n);
    return ok;
  };
  // A missing unit is an error, not a default. Units are matched by case for sizes, where kB is
  // 1000 and "12KB" is refused, while "8Mbit" is accepted as a rate. A value finer than the unit
  // kept, such as 0.5us, is refused and not rounded. Counts are decimal even with leading zeros,
  // and one beyond 64 bits is reported as out of range.
  const Case cases[] = {
      {duration, "1.5ms", 1500, ""},
      {duration, "60s", 60'000'000, ""},
      {duration, "5", 0, "--wait: expected a duration such as 20ms, got '5' (units: us, ms, s)"},
      {duration, "61s", 0, "--wait must be 0us to 60s, got '61s'"},
      {duration, "-1s", 0, "--wait must not be negative, got '-1s'"},
      {duration, "0.5us", 0, "--wait is finer than 1us, got '0.5us'"},
      {size, "64KiB", 65536, ""},
      {size, "16kB", 16000, ""},
      {size, "12KB", 0, "--size: expected a size such as 64kB, got '12KB' (units: B, kB, MB, GB, KiB, MiB, GiB)"},
      {size, "0B", 0, "--size must be 1B to 64MB, got '0B'"},
      {rate, "1.5mbit", 1'500'000, ""},
      {rate, "8Mbit", 8'000'000, ""},
      {rate, "8", 0, "--cap: expected a rate such as 8mbit, got '8'"},
      {percent, "12.5%", 12.5, ""},
      {percent, "30%", 30, ""},
      {percent, "0.3%", 0.3, ""},
      {percent, "30", 0, "--loss: expected a percentage such as 1%, got '30'"},
      {percent, "100.5%", 0, "--loss must be 0% to 100%, got '100.5%'"},
      {number, "200", 200, ""},
      {number, "0.5", 0, "--rate must be 1 to 100000, got '0.5'"},
      {number, "1e3", 0, "--rate: expected a number such as 3, got '1e3'"},
      {count, "007", 7, ""},
      {count, "256", 256, ""},
      {count, "0", 0, "--loops must be 1 to 256, got '0'"},
      {count, "2.0", 0, "--loops: expected a whole number such as 42, got '2.0'"},
      {count, "+2", 0, "--loops: expected a whole number such as 42, got '+2'"},
      {count, "", 0, "--loops: expected a whole number such as 42, got ''"},
      {count, "99999999999999999999", 0, "--loops must be 1 to 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double value = -1;
    std::string error;
    const bool read = c.read(c.text, &value, &error);
    // The value is compared only when the reader accepted the text, because the lambdas store a
    // number on failure too.
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << error;
      EXPECT_DOUBLE_EQ(value, c.value);
    } else {
      EXPECT_FALSE(read);
      EXPECT_THAT(error, HasSubstr(c.error));
      // The problem is meant to be shown as one line, whatever text was given.
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
}

// Guards against the two readers drifting apart: the same text goes through a script and through
// the option reader, and the results must match.
TEST(OptionValues, TheSameTextMeansWhatTheScriptMakesOfIt) {
  // A profile line and the option reader, on the same texts.
  const char* const delays[] = {"1.5ms", "250us", "2s", "0.000001s", "007ms"};
  // The texts include the smallest step, 0.000001s being 1 us, and leading zeros, where 007ms is 7
  // ms.
  for (const char* text : delays) {
    SCOPED_TRACE(text);
    Script script;
    ParseError error;
    ASSERT_TRUE(ParseScript(std::string("profile p\n  delay ") + text + "\nend\n", "t.usr", &script, &error))
        << error.Format();
    // Starts at -1, which no valid text gives, so a reader that reports success without storing
    // anything is caught.
    Micros us = -1;
    std::string problem;
    // Uses the range the script allows for a delay, 0 to 60 s, so a limit cannot cause a
    // difference.
    ASSERT_TRUE(ReadOptionDuration("--delay", text, 0, 60'000'000, &us, &problem)) << problem;
    EXPECT_EQ(us, script.profiles.at(0).up.delay);
  }
  const char* const losses[] = {"1%", "0.3%", "12.5%", "100%"};
  for (const char* text : losses) {
    SCOPED_TRACE(text);
    Script script;
    ParseError error;
    ASSERT_TRUE(ParseScript(std::string("profile p\n  loss ") + text + "\nend\n", "t.usr", &script, &error))
        << error.Format();
    double percent = -1;
    std::string problem;
    ASSERT_TRUE(ReadOptionPercent("--loss", text, &percent, &problem)) << problem;
    // The option gives percent and the script a fraction, so 12.5 is compared with 0.125. The
    // division may round differently in the last bit, hence a tolerance where the durations above
    // are compared exactly.
    EXPECT_NEAR(percent / 100, script.profiles.at(0).up.loss.probability, 1e-15);
  }
}

}  // namespace
}  // namespace wanscript
