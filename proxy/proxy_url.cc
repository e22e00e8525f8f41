#include "proxy_url.h"

namespace vetra {

std::optional<ProxyUrl> parseProxyUrl(std::string_view) { return std::nullopt; }  // TODO

}  // namespace vetra
