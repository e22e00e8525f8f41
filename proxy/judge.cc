/*
 * Turns a probe's libcurl outcome into a verdict, then records it. A working line goes to the sink
 * and counts as working; any other verdict is put down to one cause in the tally. countFailed
 * records a probe that ends with a cause but no verdict, and both paths count it as finished.
 */
#include "judge.h"

#include <new>
#include <optional>

#include "proxy_url.h"

namespace vetra {

Verdict judge(CURLcode result, long status, bool markerSeen, bool capped) {
  // A write error counts as a whole transfer only when `capped` is set.
  bool complete = result == CURLE_OK || (result == CURLE_WRITE_ERROR && capped);
  if (!complete || status != 200) return Verdict::Failed;
  return markerSeen ? Verdict::Works : Verdict::NoMarker;
}

void giveVerdict(ProbeCounts& counts, VerdictSink& sink, std::string&& line, Verdict verdict,
                 const ProbeEnd& end, bool named, double seconds) {
  if (verdict == Verdict::Works) {
    try {
      sink.deliver(std::move(line), seconds);
    } catch (const std::bad_alloc&) {  // not handed over: cut short, as by Ctrl-C
      countFailed(counts, Cause::CutShort);
      throw;
    }
    counts.working.fetch_add(1, std::memory_order_relaxed);
  } else {
    // NoMarker is not counted as unavailable, though it still gets a cause.
    if (verdict == Verdict::Failed) counts.unavailable.fetch_add(1, std::memory_order_relaxed);
    // The proxy line is parsed again only for a refusal.
    Cause cause = classifyFailure(end);
    bool publicAddress = false;
    if (cause == Cause::Refused && !named) {
      std::optional<ProxyUrl> url = parseProxyUrl(line);
      publicAddress = url && isPublicAddress(url->host);
    }
    // The tunnel status comes first, as in classifyFailure, so the code counted matches the cause.
    counts.causes.count(cause, end.tunnelStatus >= 300 ? end.tunnelStatus : end.status,
                        publicAddress);
  }
  counts.finished.fetch_add(1, std::memory_order_relaxed);
}

void countFailed(ProbeCounts& counts, Cause cause) {
  counts.causes.count(cause);
  counts.unavailable.fetch_add(1, std::memory_order_relaxed);
  counts.finished.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vetra
