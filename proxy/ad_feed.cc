#include "ad_feed.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "ad_proxy.h"
#include "console.h"
#include "interrupt.h"
#include "proxy.h"

namespace vetra {
namespace {

// ---- decoding -------------------------------------------------------------------------

const char* kindOf(nlohmann::json::value_t t) {
  using V = nlohmann::json::value_t;
  switch (t) {
    case V::null:
      return "null";
    case V::boolean:
      return "a boolean";
    case V::string:
      return "a string";
    case V::array:
      return "an array";
    case V::object:
      return "an object";
    default:
      return "a number";
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Builds the ads as the parser walks the first value. A value of the wrong type is
// remembered and the walk goes on, so a syntax error later in the value still wins.
class AdReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using V = nlohmann::json::value_t;

  std::vector<Ad> ads;
  std::string typeError;
  std::string syntaxError;
  std::size_t errorAt = 0;  // bytes read when the syntax error showed

  bool null() override { return value(V::null); }
  bool boolean(bool) override { return value(V::boolean); }
  bool number_integer(number_integer_t v) override {
    if (onId()) setId(v);
    return value(V::number_integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (onId()) {
      if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        fail("\"id\" of ad " + std::to_string(ads.size()) + " is out of the 64-bit range");
      else
        setId(static_cast<std::int64_t>(v));
    }
    return value(V::number_unsigned);
  }
  bool number_float(number_float_t, const string_t& text) override {
    if (onId()) {
      bool integral = text.find_first_of(".eE") == std::string::npos;
      fail("\"id\" of ad " + std::to_string(ads.size()) +
           (integral ? " is out of the 64-bit range" : " is not an integer: " + text));
    }
    return value(V::number_float);
  }
  bool string(string_t& s) override {
    if (skip_ == 0 && level_ == Level::Member && field_ == Field::Message && typeError.empty())
      ads.back().Message = std::move(s);
    return value(V::string);
  }
  bool binary(binary_t&) override { return value(V::binary); }
  bool start_object(std::size_t) override { return open(V::object); }
  bool start_array(std::size_t) override { return open(V::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (skip_ == 0) {
      field_ = equalsIgnoringCase(k, "id")        ? Field::Id
               : equalsIgnoringCase(k, "message") ? Field::Message
                                                  : Field::Other;
    }
    return true;
  }
  bool parse_error(std::size_t at, const std::string&,
                   const nlohmann::json::exception& e) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    std::size_t tag = what.find("] ");
    if (what.starts_with('[') && tag != std::string_view::npos) what.remove_prefix(tag + 2);
    syntaxError = what;
    errorAt = at;
    return false;
  }

 private:
  enum class Level { Top, Element, Member };  // where the next value lands
  enum class Field { Other, Id, Message };

  bool onId() const { return skip_ == 0 && level_ == Level::Member && field_ == Field::Id; }
  void setId(std::int64_t v) {
    if (typeError.empty()) ads.back().ID = v;
  }
  void fail(std::string why) {
    if (typeError.empty()) typeError = std::move(why);
  }
  std::string elementName() const { return "ad " + std::to_string(ads.size() + 1); }

  // Checks a value against its place; a container opened here is walked or skipped.
  bool value(V kind, bool container = false) {
    if (skip_ > 0) {
      if (container) ++skip_;
      return true;
    }
    switch (level_) {
      case Level::Top:
        if (kind == V::array) {
          level_ = Level::Element;
          return true;
        }
        if (kind != V::null) fail(std::string("the ad list is ") + kindOf(kind) + ", not an array");
        break;
      case Level::Element:
        if (kind == V::object || kind == V::null) {
          ads.emplace_back();
          if (kind == V::object) level_ = Level::Member;
          return true;
        }
        fail(elementName() + " is " + kindOf(kind) + ", not an object");
        break;
      case Level::Member:
        if (field_ == Field::Id && kind != V::null && kind != V::number_integer &&
            kind != V::number_unsigned && kind != V::number_float)
          fail("\"id\" of ad " + std::to_string(ads.size()) + " is " + kindOf(kind) +
               ", not an integer");
        if (field_ == Field::Message && kind != V::null && kind != V::string)
          fail("\"message\" of ad " + std::to_string(ads.size()) + " is " + kindOf(kind) +
               ", not a string");
        break;
    }
    if (container) skip_ = 1;
    return true;
  }
  bool open(V kind) { return value(kind, true); }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    level_ = level_ == Level::Member ? Level::Element : Level::Top;
    return true;
  }

  Level level_ = Level::Top;
  Field field_ = Field::Other;
  std::int64_t skip_ = 0;  // depth inside a container whose content is not looked at
};

// Decodes the first JSON value of `body`; *cutShort tells whether a failure came from
// the body ending before that value did.
std::optional<std::vector<Ad>> decodeFirstValue(std::string_view body, std::string* err,
                                                bool* cutShort) {
  AdReader reader;
  // Not strict: whatever follows the first value is not looked at.
  bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                      nlohmann::json::input_format_t::json, false);
  if (cutShort) *cutShort = !ok && reader.errorAt >= body.size();
  if (!ok || !reader.typeError.empty()) {
    *err = !ok ? reader.syntaxError : reader.typeError;
    return std::nullopt;
  }
  return std::move(reader.ads);
}

// ---- fetching -------------------------------------------------------------------------

constexpr long kConnectLimitSeconds = 30;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kRequestLimitMs = 15000;  // the whole request, redirects included
constexpr std::size_t kMaxBody = 1 << 20;

const char* const kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
const char* const kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// SSL_CERT_FILE alone when set, else the first readable usual bundle; "" when none.
std::string caBundle() {
  const char* env = std::getenv("SSL_CERT_FILE");
  if (env && *env) return access(env, R_OK) == 0 ? env : "";
  for (const char* path : kBundles)
    if (access(path, R_OK) == 0) return path;
  return "";
}

// SSL_CERT_DIR (a colon-separated list) when set, else the usual directories present.
std::string caDirs() {
  const char* env = std::getenv("SSL_CERT_DIR");
  if (env && *env) return env;
  std::string dirs;
  for (const char* dir : kCertDirs) {
    if (access(dir, X_OK) != 0) continue;
    if (!dirs.empty()) dirs += ':';
    dirs += dir;
  }
  return dirs;
}

// Notices where a JSON array or object at the start of a stream ends, so a feed that
// goes on after it (or never ends) is not read further. Anything else is read whole.
struct ValueEnd {
  enum class State { Start, Inside, Other, Done } state = State::Start;
  std::int64_t depth = 0;
  bool inString = false;
  bool escaped = false;

  bool feed(std::string_view data) {
    for (char c : data) {
      if (state == State::Start) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c != '[' && c != '{') {
          state = State::Other;
          break;
        }
        state = State::Inside;
        depth = 1;
      } else if (state != State::Inside) {
        break;
      } else if (inString) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        state = State::Done;
      }
    }
    return state == State::Done;
  }
};

struct FeedTransfer {
  std::string body;
  ValueEnd valueEnd;
  bool valueEnded = false;   // stopped on purpose: the first value is complete
  bool overCap = false;      // stopped on purpose: the body outgrew kMaxBody
  int status = 0;            // of the header block being read
  bool location = false;     // that block names a Location
  bool gotResponse = false;  // a final (non-redirect) header block has arrived
  std::chrono::steady_clock::time_point handshakeStart{};
  bool inHandshake = false;
  bool handshakeTimedOut = false;
};

/* CURLOPT_WRITEFUNCTION */
std::size_t onBody(char* data, std::size_t, std::size_t n, void* userp) {
  auto* t = static_cast<FeedTransfer*>(userp);
  std::string_view chunk(data, n);
  bool full = chunk.size() > kMaxBody - t->body.size();
  if (full) chunk = chunk.substr(0, kMaxBody - t->body.size());
  t->body.append(chunk);
  t->valueEnded = t->valueEnd.feed(chunk);
  t->overCap = full && !t->valueEnded;
  return t->valueEnded || full ? 0 : n;  // 0 ends the transfer
}

/* CURLOPT_HEADERFUNCTION */
std::size_t onHeader(char* data, std::size_t, std::size_t n, void* userp) {
  auto* t = static_cast<FeedTransfer*>(userp);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t->location = false;
  } else if (line == "\r\n" || line == "\n") {
    bool followed = t->location && (t->status == 301 || t->status == 302 || t->status == 303 ||
                                    t->status == 307 || t->status == 308);
    if (t->status >= 200 && !followed) t->gotResponse = true;
  } else if (line.size() >= 9 && equalsIgnoringCase(line.substr(0, 9), "location:")) {
    t->location = true;
  }
  return n;
}

/* CURLOPT_SSL_CTX_FUNCTION: the TCP connection (and any proxy tunnel) is up and the TLS
   handshake is about to begin. */
CURLcode onTlsStart(CURL*, void*, void* userp) {
  auto* t = static_cast<FeedTransfer*>(userp);
  t->handshakeStart = std::chrono::steady_clock::now();
  t->inHandshake = true;
  return CURLE_OK;
}

/* CURLOPT_PREREQFUNCTION: connected and handshaken, the request goes out now. */
int onConnected(void* userp, char*, char*, int, int) {
  static_cast<FeedTransfer*>(userp)->inHandshake = false;
  return CURL_PREREQFUNC_OK;
}

/* CURLOPT_XFERINFOFUNCTION: libcurl has no limit of its own for the handshake alone. It
   calls this at least once a second, handshake included. */
int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<FeedTransfer*>(userp);
  if (t->inHandshake && std::chrono::steady_clock::now() - t->handshakeStart > kHandshakeLimit) {
    t->handshakeTimedOut = true;
    return 1;
  }
  return 0;
}

// The host and port of the feed address, for the NO_PROXY rules.
bool feedHostPort(std::string* host, std::string* port) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  char* h = nullptr;
  char* p = nullptr;
  bool ok = u && curl_url_set(u.get(), CURLUPART_URL, kAdUrl, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    std::string_view hv = h;
    if (hv.starts_with('[') && hv.ends_with(']')) hv = hv.substr(1, hv.size() - 2);
    *host = hv;
    *port = p;
  }
  curl_free(h);
  curl_free(p);
  return ok;
}

// Result of the feed request.
struct Feed {
  std::string body;       // what arrived, at most kMaxBody bytes
  std::string readError;  // why the body may be incomplete; empty when it is not
};

// One GET of the feed. Returns nullopt and fills *err when no response arrived.
std::optional<Feed> fetchFeed(std::string* err) {
  std::string host, port;
  if (!feedHostPort(&host, &port)) {
    *err = std::string("bad feed address ") + kAdUrl;
    return std::nullopt;
  }
  auto proxy = chooseProxy(proxyEnvFromProcess(), host, port, err);
  if (!proxy) return std::nullopt;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    *err = curl_easy_strerror(CURLE_FAILED_INIT);
    return std::nullopt;
  }
  CURL* h = easy.get();
  FeedTransfer t;
  char errbuf[CURL_ERROR_SIZE] = "";
  std::string bundle = caBundle();
  std::string dirs = caDirs();
  const char* caFile = bundle.empty() ? nullptr : bundle.c_str();
  const char* caPath = dirs.empty() ? nullptr : dirs.c_str();

  curl_easy_setopt(h, CURLOPT_URL, kAdUrl);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 9L);  // ten requests in one chain
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(h, CURLOPT_CAPATH, caPath);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caPath);
  // Set even when empty, so libcurl never consults the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onTlsStart);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode result = curl_easy_perform(h);
  std::string error = t.handshakeTimedOut ? "TLS handshake timeout"
                      : errbuf[0] != '\0' ? errbuf
                                          : curl_easy_strerror(result);
  Feed feed{std::move(t.body), ""};
  if (t.overCap) {
    feed.readError = "the ad list is larger than " + std::to_string(kMaxBody) + " bytes";
  } else if (result != CURLE_OK && !t.valueEnded) {
    if (!t.gotResponse) {
      *err = error;
      return std::nullopt;
    }
    feed.readError = error;  // the answer came but its body broke off
  }
  return feed;
}

}  // namespace

std::optional<std::vector<Ad>> decodeAds(std::string_view body, std::string* err) {
  return decodeFirstValue(body, err, nullptr);
}

void printAds() {
  // The summary is out: from here a signal ends the process at once, as it should in a
  // wait of up to 15 s.
  releaseInterrupts();
  // An interrupted run whose console takes nothing ends here: nobody would see the ads.
  if (consoleDropped()) return;
  std::string err;
  auto feed = fetchFeed(&err);
  if (!feed) {
    printLine("获取广告信息失败: " + withControlsShown(err) + "\n");
    return;
  }
  bool cutShort = false;
  auto ads = decodeFirstValue(feed->body, &err, &cutShort);
  if (!ads) {
    // A body that broke off is blamed on the transfer, not on the JSON.
    if (cutShort && !feed->readError.empty()) err = feed->readError;
    printLine("解析广告信息失败: " + withControlsShown(err) + "\n");
    return;
  }
  // The feed comes from outside, through any proxy of the environment: its text may show
  // what it likes, but not act on the terminal.
  for (const Ad& ad : *ads)
    printLine(colourLine(kGreen, "        『 " + withControlsShown(ad.Message) + " 』"));
}

}  // namespace vetra
