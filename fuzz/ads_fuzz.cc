// The ad feed decoder on arbitrary bodies: no crash, no leak, no stack overflow on deep
// nesting, and a failure always says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ad_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string err;
  auto ads = vetra::decodeAds(body, &err);
  if (!ads && err.empty()) std::abort();

  // Only the first value counts: anything after an accepted list changes nothing.
  if (ads) {
    std::string err2;
    auto again = vetra::decodeAds(std::string(body) + "]}\"", &err2);
    if (!again || again->size() != ads->size()) std::abort();
  }
  return 0;
}
