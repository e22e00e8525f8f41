#include "body_scan.h"

#include <array>
#include <cstring>

#include "proxy.h"

namespace vetra {
namespace {

// The body is searched as it streams in, so no probe keeps its body. The search
// state between chunks is the number of marker bytes matched so far (a KMP
// automaton), which also catches a marker split across two chunks.
constexpr std::size_t kMarkerLen = kMarker.size();
constexpr auto kFallback = [] {
  std::array<std::uint8_t, kMarkerLen> f{};
  for (std::size_t i = 1, k = 0; i < kMarkerLen; ++i) {
    while (k > 0 && kMarker[i] != kMarker[k]) k = f[k - 1];
    if (kMarker[i] == kMarker[k]) ++k;
    f[i] = static_cast<std::uint8_t>(k);
  }
  return f;
}();

std::size_t advance(std::size_t matched, std::string_view text) {
  for (char c : text) {
    while (matched > 0 && c != kMarker[matched]) matched = kFallback[matched - 1];
    if (c == kMarker[matched]) ++matched;
    if (matched == kMarkerLen) break;
  }
  return matched;
}

}  // namespace

// Same result as advance() over the whole chunk; memmem does the bulk of a long one.
std::size_t searchMarker(std::size_t matched, std::string_view chunk) {
  if (chunk.size() <= 2 * kMarkerLen) return advance(matched, chunk);
  if (matched > 0) {
    matched = advance(matched, chunk.substr(0, kMarkerLen - 1));
    if (matched == kMarkerLen) return matched;
  }
  if (memmem(chunk.data(), chunk.size(), kMarker.data(), kMarkerLen)) return kMarkerLen;
  // No match ends inside the chunk, so the state depends on its last bytes alone.
  return advance(0, chunk.substr(chunk.size() - (kMarkerLen - 1)));
}


bool BodyScan::pass(const char* data, std::size_t n) noexcept {
  if (bytes + n > kMaxBodyBytes) {
    n = static_cast<std::size_t>(kMaxBodyBytes - bytes);
    capped = true;
  }
  bytes += n;
  if (matched < kMarker.size())
    matched = static_cast<std::uint8_t>(searchMarker(matched, std::string_view(data, n)));
  return !capped;
}

bool BodyScan::markerSeen() const { return matched == kMarker.size(); }

}  // namespace vetra
