// The time-limit grammar on arbitrary bytes, and the promise that whatever the summary
// shows reads back as the same duration.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "duration.h"

namespace {

// Every int64 but INT64_MIN must survive formatDuration then parseDuration. INT64_MIN
// is shown as "-2562047h47m16.854775808s", a magnitude of 2^63, and the grammar bounds
// the magnitude (not the value) by 2^63 - 1, so it alone does not read back.
void checkRoundTrip(std::int64_t v) {
  if (v == std::numeric_limits<std::int64_t>::min()) return;
  if (vetra::parseDuration(vetra::formatDuration(v)) != v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::int64_t> d = vetra::parseDuration(text);
  if (d) {
    checkRoundTrip(*d);
    // A sign in front negates any unsigned duration.
    if (!text.starts_with('-') && !text.starts_with('+') &&
        vetra::parseDuration("-" + std::string(text)) != -*d)
      std::abort();
  }

  // The first 8 bytes as a value, then shifted down by the 9th byte so that small
  // magnitudes (every unit range) come up as often as huge ones.
  if (size >= 8) {
    std::uint64_t u;
    std::memcpy(&u, data, sizeof u);
    checkRoundTrip(static_cast<std::int64_t>(u));
    if (size >= 9) {
      std::uint64_t small = u >> (data[8] % 64);
      checkRoundTrip(static_cast<std::int64_t>(small));
      checkRoundTrip(static_cast<std::int64_t>(0 - small));  // unsigned: no overflow
    }
  }
  return 0;
}
