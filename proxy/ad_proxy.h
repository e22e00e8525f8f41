// The proxy the ad request goes through, taken from the usual environment variables by
// our own rules, so the HTTP library's environment handling plays no part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vetra {

// The proxy settings of the environment; each field holds the upper-case variable when
// it is set and not empty, else the lower-case one.
struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string noProxy;     // NO_PROXY, no_proxy
  bool cgi = false;        // REQUEST_METHOD is set and not empty
};

ProxyEnv proxyEnvFromProcess();

// A proxy variable as a URL with a host: the value itself, or "http://" + value when
// it names no scheme; nullopt when that does not parse.
std::optional<std::string> parseProxyValue(std::string_view value);

// Whether a NO_PROXY list sends a request for `host` (no brackets) and `port` directly:
// "*" matches all; "name" matches the name and its subdomains, ".name" and "*.name" only
// the subdomains; an IP matches that IP, a CIDR block the IPs in it; any entry but a
// CIDR block may carry ":port", and then matches that port only.
bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy URL for an HTTPS request to `host`:`port`, or "" to go direct. Returns
// nullopt and fills *err when the proxy would come from HTTP_PROXY in a CGI process,
// where that variable may have been set by a client's "Proxy:" header.
std::optional<std::string> chooseProxy(const ProxyEnv& env, std::string_view host,
                                       std::string_view port, std::string* err);

}  // namespace vetra
