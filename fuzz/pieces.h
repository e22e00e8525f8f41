// What the fuzz drivers that feed a stream in pieces share: the first bytes of an input
// choose the sizes of the pieces, the rest is the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Up to eight piece sizes (1 to 65535, cycled by the caller) from the head of `data`;
// false when the input is too short to hold them.
inline bool splitPieces(const std::uint8_t* data, std::size_t size,
                        std::vector<std::size_t>& sizes, std::string_view& rest) {
  if (size == 0) return false;
  std::size_t count = data[0] % 8 + 1;
  if (size < 1 + 2 * count) return false;
  sizes.clear();
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = data[1 + 2 * i] | static_cast<std::size_t>(data[2 + 2 * i]) << 8;
    sizes.push_back(n == 0 ? 1 : n);
  }
  rest = std::string_view(reinterpret_cast<const char*>(data) + 1 + 2 * count,
                          size - 1 - 2 * count);
  return true;
}
