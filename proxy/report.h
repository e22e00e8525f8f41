// Reporting: the summary block at the end of a run and the ad feed that follows it.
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

// Counts the lines stored in the file at `path`, through a handle of its own. On an
// open error prints "Error opening output file: open PATH: <reason>" and returns 0.
std::int64_t countAvailableProxies(const std::string& path);

// Prints the nine-line summary block, then the ad feed.
void printSummary(std::int64_t total, std::int64_t available, std::int64_t duplicates,
                  std::int64_t unavailable, const std::string& outputPath,
                  std::int64_t runTime);

// Fetches the ad feed and prints one line per ad, or one failure message.
void printAds();

// Decodes the feed body. Returns nullopt and fills *err when it is not an array of ads.
std::optional<std::vector<Ad>> decodeAds(std::string_view body, std::string* err);

}  // namespace vetra
