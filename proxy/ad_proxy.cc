/*
 * Picks the proxy URL for an HTTPS request from the process environment. proxyEnvFromProcess
 * gathers the variables, and chooseProxy prefers HTTPS_PROXY over HTTP_PROXY, accepting each only
 * if libcurl's URL parser finds a host in it. It refuses an HTTP_PROXY value inside a CGI process,
 * then asks bypassesProxy whether NO_PROXY sends the request direct. bypassesProxy lower-cases the
 * list and the host, then walks comma-separated entries through the CIDR, IP, port and domain
 * helpers above it.
 */
#include "ad_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

namespace vetra {
namespace {

std::string envAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // An upper-case variable that is set but empty falls back to the lower-case one; when both are
  // unset the result is "".
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? v : "";
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasHost(const std::string& url) {
  // CURLU_NON_SUPPORT_SCHEME lets a URL with a scheme libcurl does not handle still parse, so only
  // a non-empty host decides.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  curl_free(host);
  return ok;
}

struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// "10.0.0.0/8" or "fd00::/8"; a malformed block matches nothing.
bool cidrContains(std::string_view cidr, const Ip& ip) {
  // Only entries containing '/' reach here. A missing or non-numeric bit count, trailing text, or
  // a family differing from the address all give false.
  std::size_t slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  std::string_view bitsText = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (!net || ec != std::errc() || end != bitsText.data() + bitsText.size()) return false;
  int maxBits = net->family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > maxBits || net->family != ip.family) return false;
  // Compares the first `bits` bits, most significant first. For /12, all of byte 0 is compared and
  // then byte 1 under masks 0x80 to 0x10. A /0 block matches every address of its family.
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((net->bytes[i / 8] & mask) != (ip.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// "host:port", "[v6]:port", "[v6]", or a bare name or address (an IPv6 address
// without brackets has more than one colon, so it carries no port).
void splitEntry(std::string_view entry, std::string_view* host, std::string_view* port) {
  *port = {};
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      *host = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      if (rest.starts_with(':')) *port = rest.substr(1);
      return;
    }
  }
  std::size_t colon = entry.find(':');
  // Exactly one colon means "host:port"; two or more mean a bare IPv6 address.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    *host = entry.substr(0, colon);
    *port = entry.substr(colon + 1);
    return;
  }
  *host = entry;
}

bool domainMatches(std::string_view pattern, std::string_view host) {
  // "*.name" is reduced to ".name", which matches only proper subdomains. A plain "example.com"
  // matches itself and "a.example.com" but not "badexample.com", because the byte before the
  // suffix must be a dot.
  if (pattern.starts_with("*.")) pattern.remove_prefix(1);
  if (pattern.starts_with('.')) return host.size() > pattern.size() && host.ends_with(pattern);
  return host == pattern || (host.size() > pattern.size() && host.ends_with(pattern) &&
                             host[host.size() - pattern.size() - 1] == '.');
}

}  // namespace

ProxyEnv proxyEnvFromProcess() {
  ProxyEnv env;
  env.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  env.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  env.noProxy = envAny("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

std::optional<std::string> parseProxyValue(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string url(value);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  if (hasHost(url)) return url;
  return std::nullopt;
}

bool bypassesProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string target = lowerCase(host);
  // An IP target is matched only by IP and CIDR entries; a name target only by domain entries.
  auto targetIp = parseIp(target);
  std::string list = lowerCase(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    // When no comma is left, this entry is the last one.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (targetIp && cidrContains(entry, *targetIp)) return true;
      continue;
    }
    std::string_view entryHost, entryPort;
    splitEntry(entry, &entryHost, &entryPort);
    // An entry's port is compared as text, so "0443" does not match "443".
    if (entryHost.empty() || (!entryPort.empty() && entryPort != port)) continue;
    if (auto entryIp = parseIp(entryHost)) {
      // Compares the family and all 16 bytes; unused bytes are zero for both addresses.
      if (targetIp && entryIp->family == targetIp->family && entryIp->bytes == targetIp->bytes)
        return true;
    } else if (!targetIp && domainMatches(entryHost, target)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> chooseProxy(const ProxyEnv& env, std::string_view host,
                                       std::string_view port, std::string* err) {
  bool fromHttp = false;
  auto proxy = parseProxyValue(env.httpsProxy);
  if (!proxy) {
    proxy = parseProxyValue(env.httpProxy);
    fromHttp = proxy.has_value();
  }
  // With no usable proxy variable the request goes direct, and NO_PROXY is not consulted.
  if (!proxy) return std::string();
  // Refused before NO_PROXY is looked at: in a CGI process the variable is not ours.
  if (fromHttp && env.cgi) {
    *err = "refusing to use HTTP_PROXY in a CGI process (REQUEST_METHOD is set)";
    return std::nullopt;
  }
  // A bypass also yields "", the same value that means going direct.
  if (bypassesProxy(env.noProxy, host, port)) return std::string();
  return proxy;
}

}  // namespace vetra
