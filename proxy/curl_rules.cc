#include "curl_rules.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "proxy.h"

namespace vetra {

long timeoutMs(std::int64_t ns) {
  if (ns <= 0) return 0;
  // Rounded up, so a limit below one millisecond stays a limit.
  return static_cast<long>(ns / 1000000 + (ns % 1000000 != 0));
}

namespace {

curl_slist* headerList(std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* line : lines) {
    curl_slist* longer = curl_slist_append(list, line);
    if (!longer) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

}  // namespace

// "Header:" removes what libcurl would add on its own.
curl_slist* probeHeaders() {
  return headerList({"Accept:", "Proxy-Connection:", "Connection: close"});
}

curl_slist* probeProxyHeaders() { return headerList({"Proxy-Connection:"}); }

void setProbeOptions(CURL* easy, curl_slist* headers, curl_slist* proxyHeaders) {
  curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // The probe goes through its proxy whatever NO_PROXY says: probes read no
  // environment variable.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs(proxyTimeout));
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // libcurl never looks a proxy up: names are resolved on the loop and handed over as
  // the address connected to (or, on the test build's libcurl path, as CURLOPT_RESOLVE).
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // Should a lookup of libcurl's ever start, a probe that ends mid-lookup leaves its
  // thread behind instead of making the whole loop wait for it.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 1024L);  // libcurl's smallest
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
}

// CURLOPT_WRITEFUNCTION
std::size_t onCurlBody(char* data, std::size_t, std::size_t n, void* body) noexcept {
  auto* b = static_cast<CurlBody*>(body);
  if (!b->statusChecked) {
    // A body that is not a 200 page decides nothing: stop reading it.
    long code = 0;
    curl_easy_getinfo(b->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return CURL_WRITEFUNC_ERROR;
    b->statusChecked = true;
  }
  return b->scan.pass(data, n) ? n : CURL_WRITEFUNC_ERROR;
}

bool judgeRequest(CURLU* judge, JudgeRequest* out) {
  char* url = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  bool ok = curl_url_get(judge, CURLUPART_URL, &url, CURLU_NO_DEFAULT_PORT) == CURLUE_OK &&
            curl_url_get(judge, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    curl_url_get(judge, CURLUPART_PORT, &port, 0);  // none: the default
    out->bytes = std::string("GET ") + url + " HTTP/1.1\r\nHost: " + host;
    if (port && std::strcmp(port, "80") != 0) out->bytes += std::string(":") + port;
    out->bytes += "\r\n";
    out->authAt = out->bytes.size();
    out->bytes += std::string("User-Agent: ") + kUserAgent.data() +
                  "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
  }
  curl_free(url);
  curl_free(host);
  curl_free(port);
  return ok;
}

namespace {

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 |
                      static_cast<std::uint8_t>(in[i + 1]) << 8 | static_cast<std::uint8_t>(in[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == in.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 | static_cast<std::uint8_t>(in[i + 1]) << 8;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// A part of a URL as text; empty for none.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

}  // namespace

void withProxyAuthorization(const JudgeRequest& request, const std::string& user,
                            const std::string& password, std::string* out) {
  out->reserve(request.bytes.size() + 64);
  out->assign(request.bytes, 0, request.authAt);
  *out += "Proxy-Authorization: Basic " + base64(user + ":" + password) + "\r\n";
  out->append(request.bytes, request.authAt);
}

CURLU* redirectTarget(CURLU* judge, const std::string& location) {
  CURLU* next = curl_url_dup(judge);
  // As libcurl's follow parses a Location.
  if (!next || curl_url_set(next, CURLUPART_URL, location.c_str(),
                            CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    curl_url_cleanup(next);
    return nullptr;
  }
  std::string scheme = part(next, CURLUPART_SCHEME), host = part(next, CURLUPART_HOST);
  bool ascii = std::all_of(host.begin(), host.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if ((scheme != "http" && scheme != "https") || host.empty() || !ascii) {
    curl_url_cleanup(next);
    return nullptr;
  }
  bool firstHost = strcasecmp(part(judge, CURLUPART_HOST).c_str(), host.c_str()) == 0 &&
                   part(judge, CURLUPART_PORT, CURLU_DEFAULT_PORT) ==
                       part(next, CURLUPART_PORT, CURLU_DEFAULT_PORT) &&
                   part(judge, CURLUPART_SCHEME) == scheme;
  if (!firstHost) {
    curl_url_set(next, CURLUPART_USER, nullptr, 0);
    curl_url_set(next, CURLUPART_PASSWORD, nullptr, 0);
  }
  return next;
}

}  // namespace vetra
