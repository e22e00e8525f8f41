// Probing: one probe fetches the judge page through one proxy and judges the answer;
// a ProbeSet runs all of them on one TransferLoop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "transfer_loop.h"

namespace vetra {

enum class Verdict {
  Works,     // status 200 and the marker: printed and handed to the writer
  Failed,    // no usable answer: counted unavailable
  NoMarker,  // status 200 without the marker: neither written nor counted
};

// What the probes hand back to the driver.
struct ProbeResults {
  std::int64_t unavailableCount = 0;
  std::int64_t requested = 0;  // probes asked for
  std::int64_t finished = 0;   // probes ended, whatever their verdict
  std::int64_t working = 0;
  // Working lines in the order their probes succeeded, until the writer takes them.
  std::deque<std::string> resultQueue;
};

class ProbeSet {
 public:
  explicit ProbeSet(ProbeResults& results) : results_(results) {}
  ~ProbeSet();
  ProbeSet(const ProbeSet&) = delete;
  ProbeSet& operator=(const ProbeSet&) = delete;

  bool init(std::string* err);

  // Starts a probe of `line` now, or as soon as the descriptor budget has room.
  void probeProxy(std::string_view line);

  // One turn of the loop; see TransferLoop::pollOnce.
  bool pollOnce(int timeoutMs);
  bool watch(int fd) { return loop_.watch(fd); }
  void unwatch(int fd) { loop_.unwatch(fd); }

  // Ends the probing now: probes in flight or waiting count as failed.
  void stopAll();

  // Nothing in flight and nothing waiting.
  bool done() const { return loop_.running() == 0 && waiting_.empty(); }
  std::size_t inFlight() const { return loop_.running(); }
  std::size_t waiting() const { return waiting_.size(); }

 struct Probe;  // one probe in flight; defined where it is run

 private:
  static void onDone(void* self, Transfer* t, CURLcode result);
  void finishProbe(Probe* p, CURLcode result);
  bool startProbe(std::string& line);
  void afterTurn();
  void countFailed();  // a probe that ended before any traffic

  ProbeResults& results_;
  TransferLoop loop_;
  std::deque<std::string> waiting_;  // lines whose probes wait for descriptors
  bool stopping_ = false;
  int nameProbes_ = 0;  // probes in flight whose proxy is a host name
  int startedInTurn_ = 0;
  bool moreToAdmit_ = false;  // waiting probes had room but the batch was full
  curl_slist* headers_ = nullptr;       // shared by every probe
  curl_slist* proxyHeaders_ = nullptr;  // shared by every probe
};

}  // namespace vetra
