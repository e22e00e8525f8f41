// The "http://" + line URL parser that decides which lines get a connection.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_url.h"

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<vetra::ProxyUrl> url = vetra::parseProxyUrl(line);
  if (!url) return 0;

  // Before the fragment, an accepted line holds no control byte.
  std::string_view head = line.substr(0, line.find('#'));
  for (char c : head)
    if (isControl(static_cast<unsigned char>(c))) std::abort();

  for (char c : url->port)
    if (c < '0' || c > '9') std::abort();

  // Host and port are read as written, from the part before any path, query or fragment.
  std::string_view authority = head.substr(0, head.find_first_of("/?"));
  if (authority.find(url->host) == std::string_view::npos) std::abort();
  if (url->host.find_first_of("@/?#") != std::string::npos) std::abort();
  if (!url->port.empty() && !authority.ends_with(":" + url->port)) std::abort();

  // User information only with an "@" in the authority; decoding never grows it.
  bool at = authority.find('@') != std::string_view::npos;
  if (url->hasUser != at) std::abort();
  if (!url->hasUser && (!url->user.empty() || !url->password.empty())) std::abort();
  if (url->user.size() + url->password.size() > authority.size()) std::abort();
  return 0;
}
