#include "probe.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "proxy.h"
#include "curl_rules.h"
#include "proxy_url.h"

namespace vetra {
namespace {

using Clock = std::chrono::steady_clock;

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

// Probes started between two turns of the loop.
constexpr std::size_t kStartBatch = 256;


}  // namespace

struct ProbeSet::Probe : Transfer {
  std::string line;
  Clock::time_point started;
  BodyScan body;
  bool statusChecked = false;
  bool named = false;   // the proxy is a host name
  bool tuned = false;   // the rest of an own probe's chain: its URL, time and redirects set
  bool connectedBefore = false;  // ... and our own path had connected
  CURLU* url = nullptr;  // where that chain goes on, when not to the judge
  curl_slist* resolve = nullptr;  // a name's addresses, pinned for libcurl
};

namespace {

// CURLOPT_WRITEFUNCTION: search, keep nothing (and allocate nothing: nothing may throw
// from inside libcurl).
std::size_t onBody(char* data, std::size_t, std::size_t n, void* probe) noexcept {
  auto* p = static_cast<ProbeSet::Probe*>(probe);
  if (!p->statusChecked) {
    // A body that is not a 200 page decides nothing: stop reading it.
    long code = 0;
    curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) return CURL_WRITEFUNC_ERROR;
    p->statusChecked = true;
  }
  return p->body.pass(data, n) ? n : CURL_WRITEFUNC_ERROR;
}

// A new probe's handle: the shared options, the judge's URL, and the probe's body scan.
void configure(CURL* easy, ProbeSet::Probe* p, CURLU* url, curl_slist* headers,
               curl_slist* proxyHeaders) {
  setProbeOptions(easy, headers, proxyHeaders);
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, p);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<Transfer*>(p));
}

}  // namespace

Verdict judge(CURLcode result, long status, bool markerSeen, bool capped) {
  bool complete = result == CURLE_OK || (result == CURLE_WRITE_ERROR && capped);
  if (!complete || status != 200) return Verdict::Failed;
  return markerSeen ? Verdict::Works : Verdict::NoMarker;
}

ProbeSet::~ProbeSet() {
  freeOwn();
  for (Probe* p : spare_) {
    curl_easy_cleanup(p->easy);
    delete p;
  }
  curl_slist_free_all(headers_);
  curl_slist_free_all(proxyHeaders_);
  curl_url_cleanup(judgeUrl_);
}

bool ProbeSet::init(DescriptorBudget* budget, std::string* err) {
  // "Header:" removes what libcurl would add on its own.
  headers_ = curl_slist_append(headers_, "Accept:");
  headers_ = curl_slist_append(headers_, "Proxy-Connection:");
  headers_ = curl_slist_append(headers_, "Connection: close");
  proxyHeaders_ = curl_slist_append(proxyHeaders_, "Proxy-Connection:");
  judgeUrl_ = curl_url();
  if (!headers_ || !proxyHeaders_ || !judgeUrl_ ||
      curl_url_set(judgeUrl_, CURLUPART_URL, kJudgeUrl, 0) != CURLUE_OK) {
    *err = "out of memory";
    return false;
  }
  batch_.reserve(kStartBatch);
  if (!loop_.init(onDone, this, budget, err)) return false;
  // The test build can send every probe through libcurl, to compare the two paths.
  const char* path = kTestBuild ? std::getenv("VETRA_PROBE_PATH") : nullptr;
  ownPath_ = !(path && std::strcmp(path, "libcurl") == 0);
  return initOwn(err);
}

// Starts waiting lines while there is room, a batch per loop turn, so that a wave of
// starts after a wave of time-outs does not stall the answers in flight.
void ProbeSet::admit() {
  moreToAdmit_ = blocked_ = false;
  if (stopping_) return;
  lines_.take(batch_, kStartBatch);
  admitting_ = true;
  std::size_t i = 0;
  try {
    for (; i < batch_.size(); ++i)
      if (probeProxy(batch_[i]) == Start::NoRoom) break;
  } catch (const std::bad_alloc&) {
    // Out of memory midway (the loop then stops, as on Ctrl-C): the lines not started
    // count as cut short and the batch is settled, so no line is lost from the counts
    // or left in our hands. The line being started counts here unless a probe took it
    // (moved from: a line in a batch is never empty), which then counts it itself.
    for (std::size_t j = i; j < batch_.size(); ++j)
      if (j > i || !batch_[j].empty()) countFailed(Cause::CutShort);
    lines_.settle(batch_, batch_.size());
    admitting_ = false;
    throw;
  }
  moreToAdmit_ = i == kStartBatch;
  blocked_ = i < batch_.size();
  lines_.settle(batch_, i);
  admitting_ = false;
  endStarved();
}

bool ProbeSet::pollOnce(int timeoutMs) {
  return loop_.pollOnce(moreToAdmit_ ? 0 : timeoutMs);
}

void ProbeSet::stopAll() {
  stopping_ = true;
  stopOwn();
  loop_.abortAll();
}

// Starts a probe of `line`. Unless there is no room, the line has been taken (moved
// from) and the probe started or counted failed.
ProbeSet::Start ProbeSet::probeProxy(std::string& line) {
  std::optional<ProxyUrl> url = parseProxyUrl(line);
  long port = url ? portNumber(url->port) : 0;
  if (!url || port == 0 || url->host.empty()) {
    countFailed(Cause::Malformed);  // no traffic for a proxy that cannot be addressed
    return Start::Failed;
  }
  sockaddr_storage address;
  socklen_t length = socketAddress(url->host, port, &address);
  // A bracketed host that is no plain address (a zone id) is no name either: libcurl's.
  bool named = length == 0 && url->host.front() != '[';
  if (!loop_.reserve(1)) return Start::NoRoom;
  // A name is resolved on the loop whichever path connects to it.
  if ((length != 0 && ownPath_) || named) {
    startOwn(line, *url, port, address, length);
    return Start::Started;
  }
  try {
    return startCurl(line, *url, false, Clock::now(), nullptr);
  } catch (const std::bad_alloc&) {  // no probe made (takeProbe): its reservation goes back
    loop_.release(1);
    throw;
  }
}

ProbeSet::Start ProbeSet::startCurl(std::string& line, const ProxyUrl& proxyUrl, bool named,
                                    Clock::time_point started, const Chain* chain) {
  // libcurl out of memory: the one failure that is ours to count, or the run
  // would wait forever for room that never comes.
  Probe* p = takeProbe();
  if (!p) {
    loop_.release(1);
    if (chain) {
      curl_url_cleanup(chain->url);
      curl_slist_free_all(chain->resolve);
    }
    countFailed(Cause::OtherError);
    return Start::Failed;
  }
  p->weight = 1;
  p->named = named;
  p->line = std::move(line);
  char proxy[300];
  const char* host = chain && chain->proxyHost ? chain->proxyHost : proxyUrl.host.c_str();
  std::snprintf(proxy, sizeof proxy, "http://%s:%ld", host, portNumber(proxyUrl.port));
  curl_easy_setopt(p->easy, CURLOPT_PROXY, proxy);
  // A spare handle keeps what its last probe set: no credentials unless these give some.
  curl_easy_setopt(p->easy, CURLOPT_PROXYUSERNAME,
                   proxyUrl.hasUser ? proxyUrl.user.c_str() : nullptr);
  curl_easy_setopt(p->easy, CURLOPT_PROXYPASSWORD,
                   proxyUrl.hasUser ? proxyUrl.password.c_str() : nullptr);
  // The rest of a chain our own path began: what is left of its time and its redirects.
  if (chain) {
    p->tuned = true;
    p->connectedBefore = chain->connected;
    p->url = chain->url;
    p->resolve = chain->resolve;
    curl_easy_setopt(p->easy, CURLOPT_CURLU, chain->url ? chain->url : judgeUrl_);
    curl_easy_setopt(p->easy, CURLOPT_TIMEOUT_MS, chain->msLeft);
    curl_easy_setopt(p->easy, CURLOPT_MAXREDIRS, chain->redirectsLeft);
    // libcurl asks every later hop in the lowest version it was answered in.
    if (chain->http10) curl_easy_setopt(p->easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    if (chain->resolve) curl_easy_setopt(p->easy, CURLOPT_RESOLVE, chain->resolve);
  }

  p->started = started;
  if (!loop_.add(p)) {  // the loop gave the reservation back
    dropProbe(p);
    countFailed(Cause::OtherError);
    return Start::Failed;
  }
  updateInFlight();
  return Start::Started;
}

// A probe record with its easy handle, set up once and reused: a probe then costs
// libcurl a proxy address and the transfer itself, not a new handle and two dozen
// options. Null when libcurl is out of memory.
ProbeSet::Probe* ProbeSet::takeProbe() {
  if (!spare_.empty()) {
    Probe* p = spare_.back();
    spare_.pop_back();
    return p;
  }
  // Room among the spares for every probe there is, so that dropProbe() never
  // allocates and a probe that ends always has a place to go.
  spare_.reserve(made_ + 1);
  auto* p = new Probe;
  p->easy = curl_easy_init();
  if (!p->easy) {
    delete p;
    return nullptr;
  }
  ++made_;
  configure(p->easy, p, judgeUrl_, headers_, proxyHeaders_);
  return p;
}

// Back to the spares, cleared for the next probe; the handle keeps its options.
void ProbeSet::dropProbe(Probe* p) {
  if (p->tuned) {
    curl_easy_setopt(p->easy, CURLOPT_CURLU, judgeUrl_);
    curl_easy_setopt(p->easy, CURLOPT_TIMEOUT_MS, timeoutMs(proxyTimeout));
    curl_easy_setopt(p->easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(p->easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_NONE);
    curl_url_cleanup(p->url);
    p->url = nullptr;
    p->tuned = p->connectedBefore = false;
    if (p->resolve) {
      curl_easy_setopt(p->easy, CURLOPT_RESOLVE, nullptr);
      curl_slist_free_all(p->resolve);
      p->resolve = nullptr;
    }
  }
  p->line.clear();
  p->body = BodyScan{};
  p->statusChecked = p->named = p->starved = false;
  spare_.push_back(p);
}

void ProbeSet::countFailed(Cause cause) {
  counts_.causes.count(cause);
  counts_.unavailable.fetch_add(1, std::memory_order_relaxed);
  counts_.finished.fetch_add(1, std::memory_order_relaxed);
}

void ProbeSet::onDone(void* self, Transfer* t, CURLcode result) {
  static_cast<ProbeSet*>(self)->finishProbe(static_cast<Probe*>(t), result);
}

// Every libcurl probe ends here, on every path.
void ProbeSet::finishProbe(Probe* p, CURLcode result) {
  long code = 0;
  curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
  Verdict verdict = judge(result, code, p->body.markerSeen(), p->body.capped);
  double seconds = std::chrono::duration<double>(Clock::now() - p->started).count();
  ProbeEnd end;
  if (verdict != Verdict::Works) end = endOf(p, result, code);
  end.noMarker = verdict == Verdict::NoMarker;
  std::string line = std::move(p->line);
  bool starved = p->starved, named = p->named;
  dropProbe(p);
  updateInFlight();
  conclude(std::move(line), verdict, end, starved, named, seconds);
}

// What libcurl says of a probe that did not work; asked only what the result leaves open.
ProbeEnd ProbeSet::endOf(Probe* p, CURLcode result, long code) {
  ProbeEnd end;
  end.result = result;
  end.status = code;
  curl_easy_getinfo(p->easy, CURLINFO_HTTP_CONNECTCODE, &end.tunnelStatus);
  if (result == CURLE_COULDNT_CONNECT) curl_easy_getinfo(p->easy, CURLINFO_OS_ERRNO, &end.osErrno);
  if (result == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connect = 0;
    curl_easy_getinfo(p->easy, CURLINFO_CONNECT_TIME_T, &connect);
    // A chain our own path began had its connection made.
    end.connected = connect > 0 || p->connectedBefore;
  }
  return end;
}

void ProbeSet::conclude(std::string&& line, Verdict verdict, const ProbeEnd& end, bool starved,
                        bool named, double seconds) {
  // A verdict reached through an answer (another address of the name worked) is the
  // proxy's; a failure of a starved probe is our shortage, not the proxy's fault: run
  // fewer at once, and run it again when other probes have given their descriptors back.
  if (starved && verdict == Verdict::Failed) {
    loop_.shortage();
    if (!stopping_ && loop_.heldByTransfers() > 0) {
      lines_.retry(std::move(line));
      return;
    }
  }
  if (verdict == Verdict::Works) {
    try {
      verdicts_.deliver(std::move(line), seconds);
    } catch (const std::bad_alloc&) {  // not handed over: cut short, as by Ctrl-C
      countFailed(Cause::CutShort);
      throw;
    }
    counts_.working.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (verdict == Verdict::Failed) counts_.unavailable.fetch_add(1, std::memory_order_relaxed);
    // The proxy line is parsed again only for a refusal.
    Cause cause = classifyFailure(end);
    bool publicAddress = false;
    if (cause == Cause::Refused && !named) {
      std::optional<ProxyUrl> url = parseProxyUrl(line);
      publicAddress = url && isPublicAddress(url->host);
    }
    counts_.causes.count(cause, end.tunnelStatus >= 300 ? end.tunnelStatus : end.status,
                         publicAddress);
  }
  counts_.finished.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vetra
