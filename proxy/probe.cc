#include "probe.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "proxy.h"
#include "proxy_url.h"

namespace vetra {
namespace {

using Clock = std::chrono::steady_clock;

// Probes started between two turns of the loop.
constexpr std::size_t kStartBatch = 256;

}  // namespace

ProbeSet::~ProbeSet() {
  freeOwn();
  freeCurl();
  curl_slist_free_all(headers_);
  curl_slist_free_all(proxyHeaders_);
  curl_url_cleanup(judgeUrl_);
}

bool ProbeSet::init(DescriptorBudget* budget, std::string* err) {
  headers_ = probeHeaders();
  proxyHeaders_ = probeProxyHeaders();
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
      if (j > i || !batch_[j].empty()) countFailed(counts_, Cause::CutShort);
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
    countFailed(counts_, Cause::Malformed);  // no traffic for a proxy that cannot be addressed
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
  giveVerdict(counts_, verdicts_, std::move(line), verdict, end, named, seconds);
}

}  // namespace vetra
