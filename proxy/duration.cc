#include "duration.h"

namespace vetra {
namespace {

constexpr std::uint64_t kMaxMagnitude = 9223372036854775807ULL;  // 2^63 - 1

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

// "\xC2\xB5s" is the micro sign U+00B5, "\xCE\xBCs" the Greek small mu U+03BC.
constexpr Unit kUnits[] = {
    {"ns", 1ULL},
    {"us", 1000ULL},
    {"\xC2\xB5s", 1000ULL},
    {"\xCE\xBCs", 1000ULL},
    {"ms", 1000000ULL},
    {"s", 1000000000ULL},
    {"m", 60000000000ULL},
    {"h", 3600000000000ULL},
};

// More fraction digits than this cannot change a nanosecond of any unit, and
// 10^18 still fits, so the rest are only skipped.
constexpr int kMaxFractionDigits = 18;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one "number unit" term from the front of `s` into `out` nanoseconds.
bool parseTerm(std::string_view& s, std::uint64_t& out) {
  if (!isDigit(s.front()) && s.front() != '.') return false;
  std::size_t i = 0;
  bool anyDigit = false;

  std::uint64_t whole = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    if (whole > (kMaxMagnitude - d) / 10) return false;
    whole = whole * 10 + d;
    anyDigit = true;
  }

  std::uint64_t fraction = 0;
  double scale = 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int kept = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      anyDigit = true;
      if (kept == kMaxFractionDigits) continue;
      fraction = fraction * 10 + static_cast<std::uint64_t>(s[i] - '0');
      scale *= 10;
      ++kept;
    }
  }
  if (!anyDigit) return false;

  std::size_t end = i;
  while (end < s.size() && !isDigit(s[end]) && s[end] != '.') ++end;
  std::string_view name = s.substr(i, end - i);
  const Unit* unit = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == name) unit = &u;
  }
  if (unit == nullptr) return false;  // also no unit at all

  if (whole > kMaxMagnitude / unit->ns) return false;
  std::uint64_t v = whole * unit->ns;
  if (fraction > 0) {
    // Below one unit, so at most 3.6e12: the cast cannot overflow and cuts toward zero.
    v += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                    (static_cast<double>(unit->ns) / scale));
    if (v > kMaxMagnitude) return false;
  }
  out = v;
  s.remove_prefix(end);
  return true;
}

// Appends `value` in decimal.
void appendUint(std::string& out, std::uint64_t value) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += buf[--n];
}

// Appends "whole[.fraction]" where `fraction` holds `digits` decimals; trailing
// zeros are dropped, and the point with them.
void appendDecimal(std::string& out, std::uint64_t whole, std::uint64_t fraction,
                   int digits) {
  appendUint(out, whole);
  while (digits > 0 && fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  if (digits == 0) return;
  char buf[9];
  for (int k = digits - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out += '.';
  out.append(buf, static_cast<std::size_t>(digits));
}

}  // namespace

std::optional<std::int64_t> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;

  std::uint64_t total = 0;
  while (!text.empty()) {
    std::uint64_t term = 0;
    if (!parseTerm(text, term)) return std::nullopt;
    total += term;  // both at most 2^63 - 1: no wrap
    if (total > kMaxMagnitude) return std::nullopt;
  }
  std::int64_t value = static_cast<std::int64_t>(total);
  return negative ? -value : value;
}

std::string formatDuration(std::int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  // INT64_MIN has no positive twin, so the magnitude is taken unsigned.
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (ns < 0) {
    out += '-';
    u = 0 - u;
  }

  if (u < 1000ULL) {
    appendUint(out, u);
    out += "ns";
  } else if (u < 1000000ULL) {
    appendDecimal(out, u / 1000, u % 1000, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    appendDecimal(out, u / 1000000, u % 1000000, 6);
    out += "ms";
  } else {
    std::uint64_t seconds = u / 1000000000ULL;
    if (seconds >= 3600) {
      appendUint(out, seconds / 3600);
      out += 'h';
    }
    if (seconds >= 60) {
      appendUint(out, seconds / 60 % 60);
      out += 'm';
    }
    appendDecimal(out, seconds % 60, u % 1000000000ULL, 9);
    out += 's';
  }
  return out;
}

}  // namespace vetra
