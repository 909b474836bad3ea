/*
 * Turns number texts such as "1.5ms" or "12.5%" into values within limits, and values back into
 * text. The readers all start with Split, which cuts the text into views of digits and unit and
 * converts nothing. Durations, rates and sizes then share ReadWithUnit, which finds the unit and
 * leaves exact integer arithmetic to Scale; the other readers convert the digits themselves. A
 * reader sets the value only on success; otherwise it gives a problem text, and the invalid flag
 * tells a refused number from a malformed one. No state is kept between calls.
 */
#include "wanscript/units.h"

#include <array>
#include <charconv>
#include <system_error>

#include "wanscript/lexer.h"

namespace wanscript::detail {
namespace {

// The factor is the count of base units (us, bit or B) in one of this unit. Scale divides by it,
// so it must not be zero.
struct Unit {
  std::string_view name;
  std::uint64_t factor;
};

// A number as written: digits before and after the point, and the rest.
struct Number {
  // The three views point into the text given to Split, so a Number must not outlive that text.
  std::string_view whole;     // leading zeros removed ("" for zero)
  std::string_view fraction;  // trailing zeros removed
  std::string_view unit;
  bool negative = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "12.50ms" into 12, 5 and "ms". Fails unless at least one digit leads
// and any point is followed by a digit.
std::optional<Number> Split(std::string_view text) {
  Number n;
  std::size_t i = 0;
  // No '+': only a '-' is read, to say that the value must not be negative.
  if (i < text.size() && text[i] == '-') {
    // The sign is only recorded, so that a caller can say "must not be negative" rather than
    // "expected a duration". Since the flag is kept apart from the digits, "-0ms" counts as
    // negative too.
    n.negative = true;
    ++i;
  }
  const std::size_t wholeBegin = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  // A sign or a unit alone, as in "-ms" or "ms", is malformed, not negative.
  if (i == wholeBegin) return std::nullopt;
  n.whole = text.substr(wholeBegin, i - wholeBegin);
  if (i < text.size() && text[i] == '.') {
    const std::size_t fractionBegin = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == fractionBegin) return std::nullopt;
    n.fraction = text.substr(fractionBegin, i - fractionBegin);
  }
  // The unit is whatever remains, unchecked: "1.2.3" leaves ".3", which the callers refuse because
  // it matches none of their units.
  n.unit = text.substr(i);
  while (!n.whole.empty() && n.whole.front() == '0') n.whole.remove_prefix(1);
  while (!n.fraction.empty() && n.fraction.back() == '0') n.fraction.remove_suffix(1);
  return n;
}

// The common tail of the problem texts, naming the input as it was given.
std::string Got(std::string_view text) { return ", got '" + Quote(text) + "'"; }

// whole.fraction * factor exactly, if it is a whole number no larger than
// `max`; `tooFine` when the fraction leaves a remainder, `tooLarge` when the
// value passes `max` (never overflowing on the way).
struct Scaled {
  std::uint64_t value = 0;
  bool tooFine = false;
  bool tooLarge = false;
};

// The factor must divide into the arithmetic exactly. For "1.5ms" the whole part gives 1 * 1000,
// the fraction gives 5 * 1000 / 10 = 500, and the value is 1500. For "0.0005ms" the fraction gives
// 5 * 1000 = 5000, which 10000 does not divide, so it is too fine.
Scaled Scale(const Number& n, std::uint64_t factor, std::uint64_t max) {
  Scaled s;
  std::uint64_t whole = 0;
  // Zero arrives as an empty view, which from_chars would report as an error; whole then simply
  // stays 0.
  if (!n.whole.empty()) {
    const auto [end, ec] = std::from_chars(n.whole.data(), n.whole.data() + n.whole.size(), whole);
    // Dividing the limit instead of multiplying the number keeps the product below from
    // overflowing. With a limit of 60s, max / factor is 60: "61s" stops here, while "60.5s" goes
    // on and is caught by the last comparison, once its fraction has been added.
    if (ec != std::errc() || end != n.whole.data() + n.whole.size() || whole > max / factor) {
      s.tooLarge = true;
      return s;
    }
  }
  std::uint64_t part = 0;
  if (!n.fraction.empty()) {
    // Factors are at most 2^30 < 10^10, so a fraction of more than nine
    // significant digits never scales to a whole number (but for powers of
    // two, which nobody writes that way).
    if (n.fraction.size() > 9) {
      s.tooFine = true;
      return s;
    }
    std::uint64_t digits = 0;
    std::uint64_t scale = 1;
    std::from_chars(n.fraction.data(), n.fraction.data() + n.fraction.size(), digits);
    for (std::size_t i = 0; i < n.fraction.size(); ++i) scale *= 10;
    // At most nine digits times a factor of at most 2^30 stays below 1.1 * 10^18, so this product
    // fits in 64 bits. A larger factor or a higher digit limit needs this bound worked out again.
    if ((digits * factor) % scale != 0) {
      s.tooFine = true;
      return s;
    }
    part = digits * factor / scale;
  }
  s.value = whole * factor + part;
  if (s.value > max) s.tooLarge = true;
  return s;
}

// Names match exactly, case included, and an empty name matches nothing, so a bare "20" is refused
// where a unit is needed. The result points into the given table.
template <std::size_t N>
const Unit* FindUnit(const std::array<Unit, N>& units, std::string_view name) {
  for (const Unit& u : units)
    if (u.name == name) return &u;
  return nullptr;
}

// The shared path of the three readers with units. The order of the checks decides which problem
// is reported: sign, then unit, then too large, too fine and too small. The format function writes
// the limits in the same notation the user types, and must accept min, max and 1.
template <typename T, std::size_t N>
Read<T> ReadWithUnit(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max,
                     const std::array<Unit, N>& units, std::string_view kind, std::string_view example,
                     std::string_view unitList, std::string (*format)(std::uint64_t)) {
  Read<T> r;
  const std::optional<Number> n = Split(text);
  // This comes before the unit lookup, so "-5" is reported as negative even though its unit is
  // missing as well.
  if (n && n->negative) {
    r.problem = std::string(what) + " must not be negative" + Got(text);
    r.invalid = true;
    return r;
  }
  const Unit* unit = n ? FindUnit(units, n->unit) : nullptr;
  if (!unit) {
    r.problem = "expected " + std::string(kind) + " such as " + std::string(example) + Got(text) +
                " (units: " + std::string(unitList) + ")";
    return r;
  }
  const std::string range = std::string(what) + " must be " + format(min) + " to " + format(max);
  const Scaled s = Scale(*n, unit->factor, max);
  // Set early so that each refusal below carries it; the success path at the end has to clear it
  // again.
  r.invalid = true;  // from here on the number is well-formed
  if (s.tooLarge) {
    r.problem = range + Got(text);
    return r;
  }
  if (s.tooFine) {
    // format(1) names the smallest step of the kind: "1.5us" is reported as finer than 1us.
    r.problem = std::string(what) + " is finer than " + format(1) + Got(text);
    return r;
  }
  if (s.value < min) {
    r.problem = range + Got(text);
    return r;
  }
  r.value = static_cast<T>(s.value);
  r.invalid = false;
  return r;
}

constexpr std::array<Unit, 3> kDurationUnits{{{"us", 1}, {"ms", 1000}, {"s", 1000000}}};
// Both spellings of a prefix are read, but kRateFormat writes only the lower-case one.
constexpr std::array<Unit, 7> kRateUnits{{{"bit", 1},
                                          {"kbit", 1000},
                                          {"Kbit", 1000},
                                          {"mbit", 1000000},
                                          {"Mbit", 1000000},
                                          {"gbit", 1000000000},
                                          {"Gbit", 1000000000}}};
constexpr std::array<Unit, 7> kSizeUnits{{{"B", 1},
                                          {"kB", 1000},
                                          {"MB", 1000000},
                                          {"GB", 1000000000},
                                          {"KiB", 1024},
                                          {"MiB", 1024 * 1024},
                                          {"GiB", 1024 * 1024 * 1024}}};

// Largest first, as values are written back.
constexpr std::array<Unit, 3> kDurationFormat{{{"s", 1000000}, {"ms", 1000}, {"us", 1}}};
constexpr std::array<Unit, 4> kRateFormat{{{"gbit", 1000000000}, {"mbit", 1000000}, {"kbit", 1000}, {"bit", 1}}};
// Decimal and binary units are interleaved by size, so the order settles ties: 1024000 is written
// as "1024kB", not "1000KiB", while 65536 is no multiple of 1000 and becomes "64KiB".
constexpr std::array<Unit, 7> kSizeFormat{{{"GB", 1000000000},
                                           {"GiB", 1024 * 1024 * 1024},
                                           {"MB", 1000000},
                                           {"MiB", 1024 * 1024},
                                           {"kB", 1000},
                                           {"KiB", 1024},
                                           {"B", 1}}};

// The largest unit of the list that divides `value`.
template <std::size_t N>
std::string FormatExact(std::uint64_t value, const std::array<Unit, N>& preferred) {
  // Zero is divisible by every factor and would come out in the largest unit, so it skips the loop
  // and takes the last one, as in "0us". The last entry must have factor 1, so that every other
  // value finds a unit: 1500 us fails for s and ms and gives "1500us".
  for (const Unit& u : preferred)
    if (value != 0 && value % u.factor == 0) return std::to_string(value / u.factor) + std::string(u.name);
  return std::to_string(value) + std::string(preferred.back().name);
}

// Adapts FormatDuration to the unsigned signature that ReadWithUnit takes as its format pointer.
std::string FormatDurationUnsigned(std::uint64_t value) { return FormatDuration(static_cast<Micros>(value)); }

}  // namespace

// Both limits must be zero or more, since they are cast to unsigned and a negative one would turn
// into a huge number.
Read<Micros> ReadDuration(std::string_view text, std::string_view what, Micros min, Micros max) {
  return ReadWithUnit<Micros>(text, what, static_cast<std::uint64_t>(min), static_cast<std::uint64_t>(max),
                              kDurationUnits, "a duration", "20ms", "us, ms, s", FormatDurationUnsigned);
}

Read<std::uint64_t> ReadRate(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max) {
  return ReadWithUnit<std::uint64_t>(text, what, min, max, kRateUnits, "a rate", "8mbit",
                                     "bit, kbit, mbit, gbit per second", FormatRate);
}

Read<std::uint64_t> ReadSize(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max) {
  return ReadWithUnit<std::uint64_t>(text, what, min, max, kSizeUnits, "a size", "64kB", "B, kB, MB, GB, KiB, MiB, GiB",
                                     FormatSize);
}

Read<double> ReadPercent(std::string_view text, std::string_view what) {
  Read<double> r;
  const std::optional<Number> n = Split(text);
  if (!n || n->unit != "%") {
    r.problem = "expected a percentage such as 1%" + Got(text);
    return r;
  }
  // The limit is tested on the digits, before any rounding. Leading zeros are gone, so more than
  // three digits means over 100, and for three digits text order equals numeric order. "100.0%"
  // passes because its fraction was trimmed to nothing, while "100.01%" does not.
  const bool above = n->negative || n->whole.size() > 3 || (n->whole.size() == 3 && n->whole > "100") ||
                     (n->whole == "100" && !n->fraction.empty());
  if (above) {
    r.invalid = true;
    r.problem = std::string(what) + " must be 0% to 100%" + Got(text);
    return r;
  }
  // The share is the decimal as written, shifted by two places, rounded once.
  std::string digits = std::string(n->whole) + std::string(n->fraction);
  // "0%" leaves no digits at all, and from_chars needs at least one.
  if (digits.empty()) digits = "0";
  // The exponent undoes the joined fraction and divides by 100: "12.5%" becomes "125e-3", which is
  // 0.125. Converting 12.5 first and dividing afterwards could round twice.
  digits += "e-" + std::to_string(n->fraction.size() + 2);
  double share = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), share);
  r.value = share;
  return r;
}

Read<double> ReadPlainNumber(std::string_view text, std::string_view what, double min, double max) {
  Read<double> r;
  const std::optional<Number> n = Split(text);
  if (!n || !n->unit.empty()) {
    r.problem = "expected a number such as 3" + Got(text);
    return r;
  }
  // Split removes insignificant zeros and may leave either part empty, so zeros are put back to
  // give from_chars a complete number: "0.50" is read as "0.5".
  std::string digits =
      std::string(n->whole.empty() ? "0" : n->whole) + "." + std::string(n->fraction.empty() ? "0" : n->fraction);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Negative input is refused whatever min is. A number too large for a double sets ec and gets
  // the same range message.
  if (ec != std::errc() || n->negative || !(value >= min && value <= max)) {
    r.invalid = true;
    r.problem = std::string(what) + " must be " + FormatPlainNumber(min) + " to " + FormatPlainNumber(max) + Got(text);
    return r;
  }
  r.value = value;
  return r;
}

Read<std::uint64_t> ReadWhole(std::string_view text, std::string_view what, std::uint64_t min, std::uint64_t max) {
  Read<std::uint64_t> r;
  const std::optional<Number> n = Split(text);
  // The raw text is searched for a point because Split trims trailing zeros: "42.0" has an empty
  // fraction and would otherwise pass as 42.
  if (!n || !n->unit.empty() || text.find('.') != std::string_view::npos) {
    r.problem = "expected a whole number such as 42" + Got(text);
    return r;
  }
  const std::string range = std::string(what) + " must be " + std::to_string(min) + " to " + std::to_string(max);
  r.invalid = true;
  if (n->negative) {
    r.problem = range + Got(text);
    return r;
  }
  std::uint64_t value = 0;
  if (!n->whole.empty()) {
    const auto [end, ec] = std::from_chars(n->whole.data(), n->whole.data() + n->whole.size(), value);
    // The view holds digits only, so an error here means the number exceeds 64 bits.
    if (ec != std::errc()) {
      r.problem = range + Got(text);
      return r;
    }
  }
  if (value < min || value > max) {
    r.problem = range + Got(text);
    return r;
  }
  r.value = value;
  r.invalid = false;
  return r;
}

std::string FormatDuration(Micros value) {
  // Negative values stay in microseconds; cast to unsigned they would print as huge positive ones.
  // ReadDuration does not accept the result.
  if (value < 0) return std::to_string(value) + "us";
  return FormatExact(static_cast<std::uint64_t>(value), kDurationFormat);
}

std::string FormatRate(std::uint64_t bitsPerSecond) { return FormatExact(bitsPerSecond, kRateFormat); }

std::string FormatSize(std::uint64_t bytes) { return FormatExact(bytes, kSizeFormat); }

// Shifts the decimal digits instead of multiplying by 100, which could add rounding noise. For
// 0.125, "1.25e-01" gives digits "125" and shift -1, so the point goes after two digits: "12.5%".
std::string FormatPercent(double share) {
  // Written as a negated comparison so that NaN ends here too, along with zero and negative
  // shares.
  if (!(share > 0)) return "0%";
  // The shortest digits that read back to `share`, moved two places.
  std::array<char, 64> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), share, std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (IsDigit(c)) digits += c;
  int exponent = 0;
  std::string_view exponentText = text.substr(e + 1);
  // to_chars writes "e+00" for a share of 1, but from_chars does not accept a plus sign.
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // value = digits * 10^shift, in percent
  const int shift = exponent + 2 - static_cast<int>(digits.size() - 1);
  std::string out;
  if (shift >= 0) {
    // The digits end at or before the units place: 0.5 has digits "5" and shift 1, giving "50%".
    out = digits + std::string(static_cast<std::size_t>(shift), '0');
  } else {
    const int before = static_cast<int>(digits.size()) + shift;
    if (before > 0) {
      out = digits.substr(0, static_cast<std::size_t>(before)) + "." + digits.substr(static_cast<std::size_t>(before));
    } else {
      // All digits lie behind the point: 0.0005 has digits "5" and shift -2, so before is -1 and
      // one zero is inserted, giving "0.05%".
      out = "0." + std::string(static_cast<std::size_t>(-before), '0') + digits;
    }
  }
  return out + "%";
}

std::string FormatPlainNumber(double value) {
  // Fixed notation can need over 300 characters for very large or very small doubles, hence the
  // size.
  std::array<char, 400> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

}  // namespace wanscript::detail
