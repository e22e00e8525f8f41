// Reporting: the summary block at the end of a run; the ad feed that follows it is
// ad_feed.h.
#pragma once

#include <cstdint>
#include <string>

namespace vetra {

// The system's description of the error `err`, fixed in lower case ("no space left on
// device"): strerror() follows the locale. Null for an error the table lacks.
const char* errnoDescription(int err);

// Counts the lines stored in the file at `path`, through a handle of its own. On an
// open error prints "Error opening output file: open PATH: <reason>" and returns 0.
std::int64_t countAvailableProxies(const std::string& path);

// Prints the nine-line summary block, then the ad feed.
void printSummary(std::int64_t total, std::int64_t available, std::int64_t duplicates,
                  std::int64_t unavailable, const std::string& outputPath,
                  std::int64_t runTime);

}  // namespace vetra
