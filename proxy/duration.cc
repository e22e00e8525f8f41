#include "duration.h"

namespace vetra {

std::optional<std::int64_t> parseDuration(std::string_view) { return std::nullopt; }  // TODO
std::string formatDuration(std::int64_t) { return "0s"; }  // TODO

}  // namespace vetra
