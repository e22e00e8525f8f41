// The proxy URL "http://" + proxy line, read under the usual absolute-URL rules:
// it decides which lines get a connection at all and what that connection targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vetra {

struct ProxyUrl {
  std::string host;      // as written in the URL: brackets of an IPv6 literal kept,
                         // percent escapes kept
  std::string port;      // digits only, possibly empty (then the default, 80)
  bool hasUser = false;  // the URL carried user information
  std::string user;      // percent escapes decoded
  std::string password;  // percent escapes decoded; empty when none was given
};

// Parses "http://" + `line`. Returns nullopt when the text is not a valid URL.
std::optional<ProxyUrl> parseProxyUrl(std::string_view line);

// A URL's port text as a number: 80 for none; 0 when it cannot be connected to at all.
long portNumber(const std::string& text);

}  // namespace vetra
