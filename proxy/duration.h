// Durations as the user writes them (the time-limit argument) and as vetra shows
// them (the summary): both directions over one unit table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vetra {

// Reads a time limit such as "5s", "1.5s", "300ms", "1m30s", "-2h" or "0" into
// nanoseconds. Returns nullopt when the text is not a duration or overflows 64 bits.
std::optional<std::int64_t> parseDuration(std::string_view text);

// Shows nanoseconds the way parseDuration reads them back: "0s", "999ns", "1.5µs",
// "300ms", "1m30s", "72h3m0.5s", "-2s". Exact: nothing is rounded.
std::string formatDuration(std::int64_t ns);

}  // namespace vetra
