#include "probe.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "proxy.h"
#include "proxy_url.h"

namespace vetra {
namespace {

using Clock = std::chrono::steady_clock;

// The body is searched as it streams in, so no probe keeps its body. The search
// state between chunks is the number of marker bytes matched so far (a KMP
// automaton), which also catches a marker split across two chunks.
constexpr std::size_t kMarkerLen = kMarker.size();
constexpr auto kFallback = [] {
  std::array<std::uint8_t, kMarkerLen> f{};
  for (std::size_t i = 1, k = 0; i < kMarkerLen; ++i) {
    while (k > 0 && kMarker[i] != kMarker[k]) k = f[k - 1];
    if (kMarker[i] == kMarker[k]) ++k;
    f[i] = static_cast<std::uint8_t>(k);
  }
  return f;
}();

std::size_t advance(std::size_t matched, std::string_view text) {
  for (char c : text) {
    while (matched > 0 && c != kMarker[matched]) matched = kFallback[matched - 1];
    if (c == kMarker[matched]) ++matched;
    if (matched == kMarkerLen) break;
  }
  return matched;
}

// Same result as advance() over the whole chunk; memmem does the bulk of a long one.
std::size_t searchMarker(std::size_t matched, std::string_view chunk) {
  if (chunk.size() <= 2 * kMarkerLen) return advance(matched, chunk);
  if (matched > 0) {
    matched = advance(matched, chunk.substr(0, kMarkerLen - 1));
    if (matched == kMarkerLen) return matched;
  }
  if (memmem(chunk.data(), chunk.size(), kMarker.data(), kMarkerLen)) return kMarkerLen;
  // No match ends inside the chunk, so the state depends on its last bytes alone.
  return advance(0, chunk.substr(chunk.size() - (kMarkerLen - 1)));
}

bool isIpLiteral(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr a;
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Port text to number; 0 when it cannot be connected to at all.
long portNumber(const std::string& text) {
  if (text.empty()) return 80;
  long port = 0;
  for (char c : text) {
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

// libcurl resolves each host name on a thread of its own; this bounds those threads
// (and their stacks) when a list is full of names that are slow to resolve.
constexpr int kMaxNameProbes = 1024;

// A judge page is a few kilobytes. Past this much body (decoded) the answer is not
// one, and a gzip bomb must not keep the one loop inflating for everyone else.
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

// Probes started between two turns of the loop.
constexpr int kStartBatch = 256;

long timeoutMs(std::int64_t ns) {
  if (ns <= 0) return 0;
  // Rounded up, so a limit below one millisecond stays a limit.
  return static_cast<long>(ns / 1000000 + (ns % 1000000 != 0));
}

}  // namespace

struct ProbeSet::Probe : Transfer {
  std::string line;
  Clock::time_point started;
  std::uint64_t bodyBytes = 0;
  std::uint8_t matched = 0;  // marker bytes matched; kMarkerLen once found
  bool statusChecked = false;
};

namespace {

// CURLOPT_WRITEFUNCTION: search, keep nothing.
std::size_t onBody(char* data, std::size_t, std::size_t n, void* probe) {
  auto* p = static_cast<ProbeSet::Probe*>(probe);
  if (!p->statusChecked) {
    // A body that is not a 200 page decides nothing: stop reading it.
    long code = 0;
    curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return CURL_WRITEFUNC_ERROR;
    p->statusChecked = true;
  }
  p->bodyBytes += n;
  if (p->bodyBytes > kMaxBodyBytes) return CURL_WRITEFUNC_ERROR;
  if (p->matched < kMarkerLen)
    p->matched = static_cast<std::uint8_t>(searchMarker(p->matched, std::string_view(data, n)));
  return n;
}

}  // namespace

ProbeSet::~ProbeSet() {
  curl_slist_free_all(headers_);
  curl_slist_free_all(proxyHeaders_);
}

bool ProbeSet::init(std::string* err) {
  // "Header:" removes what libcurl would add on its own.
  headers_ = curl_slist_append(headers_, "Accept:");
  headers_ = curl_slist_append(headers_, "Proxy-Connection:");
  headers_ = curl_slist_append(headers_, "Connection: close");
  proxyHeaders_ = curl_slist_append(proxyHeaders_, "Proxy-Connection:");
  if (!headers_ || !proxyHeaders_) {
    *err = "out of memory";
    return false;
  }
  return loop_.init(onDone, this, err);
}

void ProbeSet::probeProxy(std::string_view line) {
  ++results_.requested;
  std::string text(line);
  if (!waiting_.empty() || !startProbe(text)) {
    waiting_.push_back(std::move(text));
    return;
  }
  // A long list must not keep the loop from answers that are already in.
  if (++startedInTurn_ >= kStartBatch) {
    loop_.pollOnce(0);
    afterTurn();
  }
}

bool ProbeSet::pollOnce(int timeoutMs) {
  bool ready = loop_.pollOnce(moreToAdmit_ ? 0 : timeoutMs);
  afterTurn();
  return ready;
}

void ProbeSet::stopAll() {
  stopping_ = true;
  loop_.abortAll();
  results_.unavailableCount += static_cast<std::int64_t>(waiting_.size());
  results_.finished += static_cast<std::int64_t>(waiting_.size());
  waiting_.clear();
}

// Starts waiting probes while there is room, a batch per loop turn, so that a wave
// of starts after a wave of time-outs does not stall the answers in flight.
void ProbeSet::afterTurn() {
  startedInTurn_ = 0;
  while (!stopping_ && !waiting_.empty() && startedInTurn_ < kStartBatch &&
         startProbe(waiting_.front())) {
    waiting_.pop_front();
    ++startedInTurn_;
  }
  moreToAdmit_ = startedInTurn_ == kStartBatch && !waiting_.empty();
  startedInTurn_ = 0;
}

// Returns false only when the probe must wait for room, and then leaves `line` as it
// was; otherwise the line has been taken (moved from).
bool ProbeSet::startProbe(std::string& line) {
  std::optional<ProxyUrl> url = parseProxyUrl(line);
  long port = url ? portNumber(url->port) : 0;
  if (!url || port == 0 || url->host.empty()) {
    countFailed();  // no traffic for a proxy that cannot be addressed
    return true;
  }
  bool named = !isIpLiteral(url->host);
  int weight = named ? 3 : 1;  // a name needs the resolver's socket pair too
  if (!loop_.hasRoom(weight) || (named && nameProbes_ >= kMaxNameProbes)) return false;

  // libcurl out of memory: the one failure that is ours to count, or the run
  // would wait forever for room that never comes.
  CURL* easy = curl_easy_init();
  if (!easy) {
    countFailed();
    return true;
  }
  auto* p = new Probe;
  p->easy = easy;
  p->weight = weight;
  p->line = std::move(line);

  std::string proxy = "http://" + url->host + ":" + std::to_string(port);
  curl_easy_setopt(easy, CURLOPT_URL, kJudgeUrl);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  // The probe goes through its proxy whatever NO_PROXY says: probes read no
  // environment variable.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (url->hasUser) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, url->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, url->password.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders_);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 9L);  // ten requests in one chain at most
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs(proxyTimeout));
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 1024L);  // libcurl's smallest
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, p);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<Transfer*>(p));

  p->started = Clock::now();
  nameProbes_ += named;
  if (!loop_.add(p)) {
    nameProbes_ -= named;
    curl_easy_cleanup(easy);
    delete p;
    countFailed();
  }
  return true;
}

void ProbeSet::countFailed() {
  ++results_.unavailableCount;
  ++results_.finished;
}

void ProbeSet::onDone(void* self, Transfer* t, CURLcode result) {
  static_cast<ProbeSet*>(self)->finishProbe(static_cast<Probe*>(t), result);
}

// Every probe ends here, on every path: judge, print, count, hand over, free.
void ProbeSet::finishProbe(Probe* p, CURLcode result) {
  Verdict verdict = Verdict::Failed;
  long code = 0;
  curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
  if (result == CURLE_OK && code == 200)
    verdict = p->matched == kMarkerLen ? Verdict::Works : Verdict::NoMarker;
  double seconds = std::chrono::duration<double>(Clock::now() - p->started).count();
  curl_easy_cleanup(p->easy);
  nameProbes_ -= p->weight > 1;

  if (p->starved && loop_.running() > 0 && !stopping_) {
    // Our shortage, not the proxy's fault: run it again when descriptors free up.
    waiting_.push_front(std::move(p->line));
    delete p;
    return;
  }
  ++results_.finished;
  if (verdict == Verdict::Works) {
    ++results_.working;
    char tail[64];
    std::snprintf(tail, sizeof tail, " [%.2fs]", seconds);
    printLine(std::string(kPlainGreen) + "[Proxy IP successfully] - " + p->line + tail +
              std::string(kReset) + "\n");
    results_.resultQueue.push_back(std::move(p->line));
  } else if (verdict == Verdict::Failed) {
    ++results_.unavailableCount;
  }
  delete p;
}

}  // namespace vetra
