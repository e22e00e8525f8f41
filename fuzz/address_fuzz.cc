// The host-colon-port rule that decides which input lines get a probe.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "run.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!vetra::isValidProxyFormat(line)) return 0;

  // An accepted line is "host:port" with a non-empty host and a signed decimal port.
  std::size_t colon = line.rfind(':');
  if (colon == std::string_view::npos || colon == 0) std::abort();
  std::string_view port = line.substr(colon + 1);
  if (!port.empty() && (port.front() == '+' || port.front() == '-')) port.remove_prefix(1);
  if (port.empty()) std::abort();
  for (char c : port)
    if (!isDigit(c)) std::abort();

  // Brackets only as one pair around the whole host.
  std::string_view host = line.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') std::abort();
    host = host.substr(1, host.size() - 2);
  }
  if (host.find_first_of("[]") != std::string_view::npos) std::abort();
  return 0;
}
