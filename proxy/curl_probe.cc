// The libcurl path of the probe set: a proxy libcurl probes from the start (the test
// build's libcurl path, a bracketed host that is no plain address), and whatever our own
// path hands over, pinned to the address it connected to. Each probe is a record with an
// easy handle set up once and reused.
#include <chrono>
#include <cstdio>
#include <new>

#include "curl_rules.h"
#include "probe.h"
#include "proxy.h"
#include "proxy_url.h"

namespace vetra {

struct ProbeSet::Probe : Transfer {
  std::string line;
  Clock::time_point started;
  CurlBody body;
  bool named = false;   // the proxy is a host name
  bool tuned = false;   // the rest of an own probe's chain: its URL, time and redirects set
  bool connectedBefore = false;  // ... and our own path had connected
  CURLU* url = nullptr;  // where that chain goes on, when not to the judge
  curl_slist* resolve = nullptr;  // a name's addresses, pinned for libcurl
};

namespace {

// A new probe's handle: the shared options, the judge's URL, and the probe's body scan.
void configure(CURL* easy, ProbeSet::Probe* p, CURLU* url, curl_slist* headers,
               curl_slist* proxyHeaders) {
  setProbeOptions(easy, headers, proxyHeaders);
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onCurlBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &p->body);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<Transfer*>(p));
}

}  // namespace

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
    countFailed(counts_, Cause::OtherError);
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
    countFailed(counts_, Cause::OtherError);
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
  p->body.easy = p->easy;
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
  p->body.scan = BodyScan{};
  p->body.statusChecked = p->named = p->starved = false;
  spare_.push_back(p);
}

void ProbeSet::freeCurl() {
  for (Probe* p : spare_) {
    curl_easy_cleanup(p->easy);
    delete p;
  }
}

void ProbeSet::onDone(void* self, Transfer* t, CURLcode result) {
  static_cast<ProbeSet*>(self)->finishProbe(static_cast<Probe*>(t), result);
}

// Every libcurl probe ends here, on every path.
void ProbeSet::finishProbe(Probe* p, CURLcode result) {
  long code = 0;
  curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
  Verdict verdict = judge(result, code, p->body.scan.markerSeen(), p->body.scan.capped);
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

}  // namespace vetra
