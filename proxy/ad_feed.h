// The ad feed: one HTTPS request for the publisher's messages after the summary, and
// the decoding of its JSON body into ads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vetra {

struct Ad {
  std::int64_t ID = 0;
  std::string Message;
};

// Fetches the ad feed and prints one line per ad, or one failure message.
void printAds();

// Decodes the feed body. Returns nullopt and fills *err when it is not an array of ads.
std::optional<std::vector<Ad>> decodeAds(std::string_view body, std::string* err);

}  // namespace vetra
