// Probing: one probe fetches the judge page through one proxy and judges the answer;
// a ProbeSet runs many of them on one TransferLoop, on one thread, taking its lines
// from a LineSource and giving the working ones to a VerdictSink (probe_ports.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "failure_causes.h"
#include "probe_ports.h"
#include "transfer_loop.h"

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

// Finds the marker across the chunks of a body: `matched` is the count of marker
// bytes matched at the end of the previous chunk; returns it for the end of `chunk`
// (the marker's length once found).
std::size_t searchMarker(std::size_t matched, std::string_view chunk);

class ProbeSet {
 public:
  ProbeSet(LineSource& lines, VerdictSink& verdicts, ProbeCounts& counts)
      : lines_(lines), verdicts_(verdicts), counts_(counts) {}
  ~ProbeSet();
  ProbeSet(const ProbeSet&) = delete;
  ProbeSet& operator=(const ProbeSet&) = delete;

  bool init(DescriptorBudget* budget, std::string* err);

  // Starts waiting lines from the source while there is room, a batch per turn.
  void admit();

  // One turn of the loop; see TransferLoop::pollOnce. Waits no longer than admit()
  // needs to come back.
  bool pollOnce(int timeoutMs);
  bool watch(int fd) { return loop_.watch(fd); }

  // Ends the probing now: probes in flight count as failed.
  void stopAll();

  std::size_t inFlight() const { return loop_.running(); }
  // The last admit() found no room for a line: other loops hold the descriptors.
  bool blocked() const { return blocked_; }

  struct Probe;  // one probe in flight; defined where it is run

 private:
  enum class Start { Started, Failed, NoRoom, NoNameRoom };

  static void onDone(void* self, Transfer* t, CURLcode result);
  void finishProbe(Probe* p, CURLcode result);
  void countCause(Probe* p, CURLcode result, long code, Verdict verdict);
  Start probeProxy(std::string& line);
  void countFailed(Cause cause);  // a probe that ended before any traffic
  Probe* takeProbe();
  void dropProbe(Probe* p);

  LineSource& lines_;
  VerdictSink& verdicts_;
  ProbeCounts& counts_;
  TransferLoop loop_;
  std::vector<std::string> batch_;  // lines taken from the source, reused
  std::vector<Probe*> spare_;       // ended probes whose handles wait for the next
  std::size_t made_ = 0;            // probe records made: spare_ has room for them all
  bool stopping_ = false;
  bool moreToAdmit_ = false;  // waiting probes had room but the batch was full
  bool blocked_ = false;      // see blocked()
  curl_slist* headers_ = nullptr;       // shared by every probe of this loop
  curl_slist* proxyHeaders_ = nullptr;  // shared by every probe of this loop
  CURLU* judgeUrl_ = nullptr;           // parsed once: each transfer copies it instead
};

}  // namespace vetra
