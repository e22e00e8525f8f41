#include "proxy_url.h"

namespace vetra {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Every "%" must open a two-hex-digit escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Decodes percent escapes; the escapes must already be known to be valid.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case '-': case '.': case ':': case ';':
      case '=': case '@': case '_': case '~':
        continue;
      default:
        return false;
    }
  }
  return validEscapes(s);
}

// The characters a host (with its ":port" and IPv6 brackets) may hold as written.
// An escape may only stand for a byte 0x80 and above, or be "%25" (the zone mark of
// an IPv6 literal), since ASCII in a host is written plainly.
bool validHostText(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) continue;
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"': case '-': case '.': case '_': case '~':
        continue;
      case '%':
        if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
        if (hexValue(s[i + 1]) < 8 && !(s[i + 1] == '2' && s[i + 2] == '5')) return false;
        i += 2;
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Empty, or ":" followed by digits only (possibly none).
bool validOptionalPort(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host[:port]" into `url`; an IPv6 literal runs to the last "]".
bool parseHostPort(std::string_view s, ProxyUrl& url) {
  std::size_t split;
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.rfind(']');
    if (close == std::string_view::npos) return false;
    split = close + 1;
  } else {
    split = s.rfind(':');
    if (split == std::string_view::npos) split = s.size();
  }
  if (!validOptionalPort(s.substr(split))) return false;
  if (!validHostText(s)) return false;
  url.host.assign(s.substr(0, split));
  url.port.assign(split < s.size() ? s.substr(split + 1) : std::string_view());
  return true;
}

}  // namespace

std::optional<ProxyUrl> parseProxyUrl(std::string_view line) {
  // The fragment may hold control bytes; nothing before it may.
  std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) {
    if (!validEscapes(line.substr(hash + 1))) return std::nullopt;
    line = line.substr(0, hash);
  }
  for (char c : line) {
    if (isControl(static_cast<unsigned char>(c))) return std::nullopt;
  }

  std::size_t query = line.find('?');
  if (query != std::string_view::npos) {
    if (!validEscapes(line.substr(query + 1))) return std::nullopt;
    line = line.substr(0, query);
  }
  std::size_t slash = line.find('/');
  if (slash != std::string_view::npos) {
    if (!validEscapes(line.substr(slash))) return std::nullopt;
    line = line.substr(0, slash);
  }

  ProxyUrl url;
  std::size_t at = line.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? line : line.substr(at + 1);
  if (!parseHostPort(hostPort, url)) return std::nullopt;
  if (at != std::string_view::npos) {
    std::string_view userinfo = line.substr(0, at);
    if (!validUserinfo(userinfo)) return std::nullopt;
    std::size_t colon = userinfo.find(':');
    url.hasUser = true;
    url.user = decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = decode(userinfo.substr(colon + 1));
  }
  return url;
}

long portNumber(const std::string& text) {
  if (text.empty()) return 80;
  long port = 0;
  for (char c : text) {
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

}  // namespace vetra
