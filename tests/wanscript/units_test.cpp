// Numbers with units, read exactly, and written back to the same value.
#include "wanscript/units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "wanscript/ranges.h"

namespace wanscript::detail {
namespace {

TEST(WanUnits, DurationsAreExactInMicroseconds) {
  // The rows compare whole microseconds with no tolerance. 0.000001s is exactly one microsecond,
  // and neither leading zeros (007ms is 7000) nor trailing ones (1.500000ms is 1500) may change a
  // value.
  const std::vector<std::pair<std::string, Micros>> cases{
      {"0us", 0},
      {"0s", 0},
      {"250us", 250},
      {"1ms", 1000},
      {"1.5ms", 1500},
      {"2s", 2000000},
      {"0.25s", 250000},
      {"0.000001s", 1},
      {"007ms", 7000},
      {"1.500000ms", 1500},
      {"60s", 60000000},
      {"60000ms", 60000000},
      {"59.999999s", 59999999},
  };
  for (const auto& [text, micros] : cases) {
    SCOPED_TRACE(text);
    const Read<Micros> r = ReadDuration(text, "delay", 0, limits::kMaxDelay);
    // A refused text ends the whole test here, before the absent value is dereferenced, so the
    // rows after it do not run.
    ASSERT_TRUE(r.value) << r.problem;
    EXPECT_EQ(*r.value, micros);
  }
}

TEST(WanUnits, RatesAreBitsPerSecondSi) {
  // Prefixes count in thousands in either case: 2.5Gbit is 2.5 * 1000^3 bits, which no longer fits
  // in 32 bits. 0.001kbit is a fraction of its unit but a whole bit, so it must be accepted.
  const std::vector<std::pair<std::string, std::uint64_t>> cases{
      {"1bit", 1},        {"512kbit", 512000},          {"1.5mbit", 1500000},
      {"2Mbit", 2000000}, {"1gbit", 1000000000},        {"1Kbit", 1000},
      {"0.001kbit", 1},   {"100gbit", 100000000000ULL}, {"2.5Gbit", 2500000000ULL},
  };
  for (const auto& [text, bits] : cases) {
    SCOPED_TRACE(text);
    const Read<std::uint64_t> r = ReadRate(text, "rate", limits::kMinRate, limits::kMaxRate);
    ASSERT_TRUE(r.value) << r.problem;
    EXPECT_EQ(*r.value, bits);
  }
}

TEST(WanUnits, SizesSiAndBinary) {
  // The "i" alone decides the base: 64kB is 64 * 1000 = 64000, 64KiB is 64 * 1024 = 65536, and
  // 1.5MiB is 1.5 * 1048576 = 1572864.
  const std::vector<std::pair<std::string, std::uint64_t>> cases{
      {"1B", 1},           {"100B", 100},        {"64kB", 64000},     {"64KiB", 65536}, {"1MB", 1000000},
      {"1.5MiB", 1572864}, {"1GiB", 1073741824}, {"1GB", 1000000000}, {"0.5KiB", 512},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    const Read<std::uint64_t> r = ReadSize(text, "queue", limits::kMinQueue, limits::kMaxQueue);
    ASSERT_TRUE(r.value) << r.problem;
    EXPECT_EQ(*r.value, bytes);
  }
}

TEST(WanUnits, PercentagesAreShares) {
  const std::vector<std::pair<std::string, double>> cases{
      {"0%", 0}, {"100%", 1}, {"100.000%", 1}, {"1%", 0.01}, {"0.1%", 0.001}, {"12.5%", 0.125}, {"050%", 0.5},
  };
  for (const auto& [text, share] : cases) {
    SCOPED_TRACE(text);
    const Read<double> r = ReadPercent(text, "loss");
    ASSERT_TRUE(r.value) << r.problem;
    EXPECT_EQ(*r.value, share);  // the nearest double to the decimal written
  }
}

TEST(WanUnits, WrittenValuesReadBackExactly) {
  for (Micros d :
       {Micros{0}, Micros{1}, Micros{999}, Micros{1000}, Micros{1500}, Micros{60000000}, Micros{123456789}}) {
    // The upper bound is as wide as the type, so no script limit can refuse a value that the
    // writer got right.
    const Read<Micros> r = ReadDuration(FormatDuration(d), "d", 0, INT64_MAX);
    ASSERT_TRUE(r.value) << FormatDuration(d) << ": " << r.problem;
    EXPECT_EQ(*r.value, d);
  }
  EXPECT_EQ(FormatDuration(20000), "20ms");
  EXPECT_EQ(FormatDuration(2000000), "2s");
  EXPECT_EQ(FormatRate(16000000), "16mbit");
  EXPECT_EQ(FormatRate(512000), "512kbit");
  // 65536 is no whole number of kB, so it is written in KiB. 256000 would be whole in both
  // (250KiB), and there the decimal form is expected.
  EXPECT_EQ(FormatSize(65536), "64KiB");
  EXPECT_EQ(FormatSize(256000), "256kB");
  EXPECT_EQ(FormatPercent(0.001), "0.1%");
  EXPECT_EQ(FormatPercent(0.75), "75%");
  EXPECT_EQ(FormatPercent(1), "100%");
  EXPECT_EQ(FormatPercent(1e-9), "0.0000001%");
  // 1.0 / 3 has no finite decimal, so the writer must give enough digits to lead back to the same
  // double. 5e-324 is the smallest positive double and must not come back as zero.
  for (double share : {0.0, 1.0, 0.001, 0.05, 1.0 / 3, 0.123456789012345, 1e-9, 0.999999999999, 5e-324}) {
    const std::string text = FormatPercent(share);
    const Read<double> r = ReadPercent(text, "p");
    ASSERT_TRUE(r.value) << text << ": " << r.problem;
    EXPECT_EQ(*r.value, share) << text;
  }
  for (double n : {1.0, 3.0, 2.5, 4.0 / 3, 9999.999}) {
    const Read<double> r = ReadPlainNumber(FormatPlainNumber(n), "n", 1, 10000);
    ASSERT_TRUE(r.value) << FormatPlainNumber(n);
    EXPECT_EQ(*r.value, n);
  }
}

TEST(WanUnits, ReasonsForRefusal) {
  EXPECT_THAT(ReadDuration("5", "delay", 0, 10).problem, testing::HasSubstr("expected a duration such as 20ms"));
  // This is 1000.0000001 bits, which must be refused and not rounded to 1000.
  EXPECT_THAT(ReadRate("1.0000000001kbit", "rate", 1, 1000000).problem, testing::HasSubstr("rate is finer than 1bit"));
  EXPECT_THAT(ReadSize("1.00000000001B", "queue", 1, 100).problem, testing::HasSubstr("queue is finer than 1B"));
  EXPECT_THAT(ReadWhole("+5", "seed", 0, 10).problem, testing::HasSubstr("expected a whole number"));
  EXPECT_THAT(ReadWhole("11", "n", 0, 10).problem, testing::HasSubstr("n must be 0 to 10"));
  // 1e3 would be 1000 and within the range, so it is the exponent notation itself that is refused.
  EXPECT_THAT(ReadPlainNumber("1e3", "burst", 1, 10000).problem, testing::HasSubstr("expected a number such as 3"));
  // 400 nines exceed the largest double, about 1.8e308, yet the answer must still be the range
  // message.
  EXPECT_THAT(ReadPlainNumber(std::string(400, '9'), "burst", 1, 10000).problem,
              testing::HasSubstr("burst must be 1 to 10000"));
}

}  // namespace
}  // namespace wanscript::detail
