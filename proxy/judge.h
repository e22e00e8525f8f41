// The one judge both probe paths end in: what an answer comes to, and how a probe's
// verdict is given (a working line to the sink) and counted.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "failure_causes.h"
#include "probe_ports.h"

namespace vetra {

enum class Verdict {
  Works,     // status 200 and the marker: printed and handed to the writer
  Failed,    // no usable answer: counted unavailable
  NoMarker,  // status 200 without the marker: neither written nor counted
};

// What the probes of one loop have come to. Written by that loop alone; the main
// thread reads them for the status line while the loop runs, and for the summary
// after it ended.
struct ProbeCounts {
  std::atomic<std::int64_t> finished{0};  // probes ended, whatever their verdict
  std::atomic<std::int64_t> working{0};
  std::atomic<std::int64_t> unavailable{0};
  std::atomic<std::int64_t> inFlight{0};
  FailureTally causes;  // read only once the loop has been joined
};

// How a probe judges what came back: status, the marker, and a body cut at the cap.
// `result` is libcurl's, `capped` whether the reading stopped at the body cap.
Verdict judge(CURLcode result, long status, bool markerSeen, bool capped);

// A probe's verdict, whichever path ran it: a working line to the sink, a failure or a
// page without the marker put down to its cause, and the counts. `named`: the proxy is a
// host name. May throw (std::bad_alloc) from the sink; the line then counts as cut short.
void giveVerdict(ProbeCounts& counts, VerdictSink& sink, std::string&& line, Verdict verdict,
                 const ProbeEnd& end, bool named, double seconds);

// A probe that ended before any traffic.
void countFailed(ProbeCounts& counts, Cause cause);

}  // namespace vetra
