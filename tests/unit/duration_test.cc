/*
 * Checks parseDuration and formatDuration against tables of text and nanosecond counts, then
 * checks that formatting a value and parsing the result gives the same value back. The parse table
 * fixes the accepted grammar: an optional sign, then one or more number-and-unit terms that are
 * added up, with a bare zero the only input allowed without a unit. The format table fixes the
 * output shape. Under a second, one unit is used with a trimmed fraction; from a minute up, the
 * output is h/m/s with zero parts kept. The round-trip test ties the two functions together over
 * fixed edge values and random magnitudes.
 */
#include "duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace vetra {
namespace {

// These bound the int64 nanosecond range; kMax is 9223372036854775807 ns, which both tables spell
// as 2562047h47m16.854775807s.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// One second in nanoseconds; kHour is 3.6e12 ns, far inside the int64 range.
constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kHour = 3600 * kSecond;

// One parse expectation: the input text and the count parseDuration must return, or nullopt where
// the text must be rejected.
struct ParseCase {
  const char* text;
  std::optional<std::int64_t> ns;
};

// Sub-nanosecond fractions are cut, not rounded. For example, "1.0000000001s" gives exactly
// kSecond, and "0.9999999999ns" gives 0. kMin itself cannot be parsed, although formatDuration
// prints it.
TEST(ParseDuration, Table) {
  const ParseCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"-0s", 0},
      {"5s", 5 * kSecond},
      {"+10s", 10 * kSecond},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5 * kSecond},
      {"300ms", 300000000},
      {"1m30s", 90 * kSecond},
      {"2h45m", 2 * kHour + 45 * 60 * kSecond},
      {"-1.5h", -(kHour + kHour / 2)},
      {"1h1h", 2 * kHour},  // terms just add up
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"1.0000000001s", kSecond},  // below a nanosecond: cut
      {"0.9999999999ns", 0},
      {"1.000000001s", kSecond + 1},
      {"0.1h", 360 * kSecond},
      {"1.23456789ms", 1234567},
      // Fraction digits beyond the 18th are read and add nothing.
      {"1.0000000000000000009s", kSecond},
      {"1.5000000000000000000000000000000s", 1500000000},
      {"00s", 0},
      {"007ms", 7000000},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775807ns", -kMax},
      {"9223372036.854775807s", kMax},
      {"2562047h47m16.854775807s", kMax},
      // Rejected.
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1s", std::nullopt},
      {"+-1s", std::nullopt},
      {".", std::nullopt},
      {".s", std::nullopt},
      {"-.s", std::nullopt},
      {"5", std::nullopt},
      {"5.", std::nullopt},
      {"00", std::nullopt},
      {"-00", std::nullopt},
      {"1s5", std::nullopt},
      {"5sec", std::nullopt},
      {"5S", std::nullopt},
      {"1d", std::nullopt},
      {"5s ", std::nullopt},
      {" 5s", std::nullopt},
      {"s", std::nullopt},
      {"1s-1s", std::nullopt},
      {"1..5s", std::nullopt},  // "1." has no unit
      {"1\xC2s", std::nullopt},
      {"1\xB5s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"-9223372036854775808ns", std::nullopt},  // the magnitude is bounded, not the value
      {"99999999999999999999ns", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      {"9223372036.854775808s", std::nullopt},
      {"2562048h", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing optionals means a nullopt case fails if any value comes back, and a value case
    // fails on nullopt or a different count.
    EXPECT_EQ(parseDuration(c.text), c.ns);
  }
}

// In this table, 120 s plus 250 ms shows as "2m0.25s": the minute part appears once the value
// reaches 60 s, and the seconds part keeps its zero. The fraction is trimmed to its last
// significant digit.
TEST(FormatDuration, Table) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {1001, "1.001\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {1000000, "1ms"},
      {300000000, "300ms"},
      {1234567, "1.234567ms"},
      {999999999, "999.999999ms"},
      {kSecond, "1s"},
      {1500000000, "1.5s"},
      {kSecond + 1, "1.000000001s"},
      {59 * kSecond, "59s"},
      {60 * kSecond, "1m0s"},
      {90 * kSecond, "1m30s"},
      {120 * kSecond + 250000000, "2m0.25s"},
      {kHour, "1h0m0s"},
      {kHour + 1, "1h0m0.000000001s"},
      {2 * kHour + 45 * 60 * kSecond, "2h45m0s"},
      {72 * kHour + 3 * 60 * kSecond + 500000000, "72h3m0.5s"},
      {-1, "-1ns"},
      {-1500, "-1.5\xC2\xB5s"},
      {-2 * kSecond, "-2s"},
      {-(kHour + kHour / 2), "-1h30m0s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(formatDuration(c.ns), c.text);
  }
}

// What the summary shows must read back as the same duration, over every unit
// range and both signs.
TEST(Duration, FormatReadsBack) {
  // kMin is left out because its formatted text needs the magnitude 9223372036854775808, which
  // parseDuration rejects; -kMax is the lowest value that reads back.
  std::vector<std::int64_t> values = {0,    1,     -1,     999,      1000,     1001,
                                      kMax, -kMax, kHour,  -kHour,   kSecond,  59999999999,
                                      60 * kSecond, 999999999, 1000000000, 123456789012345};
  // A fixed seed makes the random values the same on every run, so a failure repeats.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 2000; ++i) {
    // Spread over magnitudes: shift a random value right by a random amount.
    std::int64_t v = static_cast<std::int64_t>(rng() >> (1 + rng() % 63));
    // Negating is always in range because v is at most kMax; odd iterations give negative values,
    // so the two signs get 1000 values each.
    values.push_back(i % 2 ? -v : v);
  }
  for (std::int64_t v : values) {
    SCOPED_TRACE(v);
    // The round trip must be exact to the nanosecond, so a formatted fraction must never drop a
    // digit.
    EXPECT_EQ(parseDuration(formatDuration(v)), v);
  }
}

}  // namespace
}  // namespace vetra
