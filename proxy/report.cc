#include "report.h"

namespace vetra {

std::int64_t countAvailableProxies(const std::string&) { return 0; }  // TODO
void printSummary(std::int64_t, std::int64_t, std::int64_t, std::int64_t, const std::string&,
                  std::int64_t) {}  // TODO
void printAds() {}  // TODO
std::optional<std::vector<Ad>> decodeAds(std::string_view, std::string*) { return std::nullopt; }

}  // namespace vetra
