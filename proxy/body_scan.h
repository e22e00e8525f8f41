// A body as the probes judge it, on either path: counted up to the cap and searched for
// the marker as it passes; nothing of it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vetra {

// A judge page is a few kilobytes. Past this much body (decoded) the reading stops and
// what was read is judged: a gzip bomb must not keep a loop inflating for everyone else,
// and a large page with the marker near its start still works.
inline constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

struct BodyScan {
  std::uint64_t bytes = 0;   // decoded, up to the cap
  std::uint8_t matched = 0;  // marker bytes matched so far
  bool capped = false;       // the body reached the cap and is read no further

  // Takes the next decoded bytes; false once the cap is reached. Allocates nothing.
  bool pass(const char* data, std::size_t n) noexcept;
  bool markerSeen() const;
};

// Finds the marker across the chunks of a body: `matched` is the count of marker
// bytes matched at the end of the previous chunk; returns it for the end of `chunk`
// (the marker's length once found).
std::size_t searchMarker(std::size_t matched, std::string_view chunk);

}  // namespace vetra
