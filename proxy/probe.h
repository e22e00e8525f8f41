// Probing: one probe fetches the judge page through one proxy and judges the answer;
// a ProbeSet runs many of them on one TransferLoop, on one thread, taking its lines
// from a LineSource and giving the working ones to a VerdictSink (probe_ports.h). It
// admits lines and owns the loop (probe.cc); a probe goes through stages, each in a
// file of its own:
//   resolve            a host name, on the loop (resolve.h)
//   connect            to the addresses, as libcurl 7.88 does (connect_attempts.h)
//   exchange           the request and our AnswerReader on the answer (own_probe.cc)
//   hand over          libcurl goes on with what our path does not decide, pinned to
//                      the address we connected to (curl_probe.cc)
//   judge              one verdict and its counts for both paths (judge.h)
// What we copy of libcurl 7.88 is in curl_rules.h.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "answer_reader.h"
#include "connect_attempts.h"
#include "curl_rules.h"
#include "failure_causes.h"
#include "judge.h"
#include "proxy_url.h"
#include "probe_ports.h"
#include "resolve.h"
#include "transfer_loop.h"

namespace vetra {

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

  std::size_t inFlight() const { return loop_.running() + ownRunning_; }
  // The last admit() found no room for a line: other loops hold the descriptors.
  bool blocked() const { return blocked_; }

  struct Probe;     // a probe run by libcurl; defined in curl_probe.cc
  struct OwnProbe;  // a probe on our own connection; defined in own_probe.cc

 private:
  using Clock = std::chrono::steady_clock;
  enum class Start { Started, Failed, NoRoom };

  // Admission (probe.cc): a line's probe starts on the path its proxy takes.
  Start probeProxy(std::string& line);
  void updateInFlight() {
    counts_.inFlight.store(static_cast<std::int64_t>(inFlight()), std::memory_order_relaxed);
  }

  // Our own path (own_probe.cc), stage by stage. Its records, its timer and its sockets'
  // events.
  bool initOwn(std::string* err);
  // Starts `line` (parsed as `url`) on a connection of our own to `address`, or to the
  // addresses of its host name when `length` is 0. Its weight is reserved; the line is
  // taken.
  void startOwn(std::string& line, const ProxyUrl& url, long port,
                const sockaddr_storage& address, socklen_t length);
  OwnProbe* beginOwn(std::string& line, const ProxyUrl& url);
  static void onOwnEvent(void* self, void* tag, std::uint32_t events);
  static void onOwnDue(void* self);
  void ownEvent(OwnProbe* o, int attempt, std::uint32_t events);
  void scheduleWake();
  void endOwn(OwnProbe* o, Verdict verdict, const ProbeEnd& end, bool starved = false);
  std::string retire(OwnProbe* o);
  OwnProbe* takeOwn();
  void releaseOwn(OwnProbe* o);
  void stopOwn();
  void freeOwn();
  // Resolve (resolve.h): a name waits for its lookup; its time starts when it is asked.
  static void onResolverEvent(void* self, int fd, std::uint32_t events);
  static void onAsked(void* self, Resolver::Waiter* w);
  static void onAnswered(void* self, Resolver::Waiter* w, const Answer& answer);
  void asked(OwnProbe* o);
  void resolved(OwnProbe* o, const Answer& answer);
  void resolvedForCurl(OwnProbe* o, const AddressList& addresses);
  // Connect (connect_attempts.h). The socket address of an IP-literal host, and its
  // length; 0 for anything else (a name, an IPv6 literal with a zone id).
  static socklen_t socketAddress(const std::string& host, long port, sockaddr_storage* out);
  // Where the attempts' sockets are watched, and what follows each move of the
  // attempts: their timer, or the probe's end.
  SocketWatch watchOf(OwnProbe* o) { return {watchAttempt, &loop_, o}; }
  static bool watchAttempt(void* loop, void* owner, int fd, int attempt);
  void attemptsMoved(OwnProbe* o, bool going);
  void setAttemptTimer(OwnProbe* o);
  void connected(OwnProbe* o, int attempt, std::uint32_t events);
  void starve(OwnProbe* o, int error);
  void endStarved();
  // Exchange: the request, and the AnswerReader on what comes back.
  void sendRequest(OwnProbe* o, std::uint32_t events);
  void readAnswer(OwnProbe* o, std::uint32_t events);
  void answered(OwnProbe* o, Reading reading);

  // Hand over: libcurl goes on (curl_probe.cc) with whatever our own path hands over,
  // and takes the test build's probes when it sends them all through libcurl.
  void handOver(OwnProbe* o, CURLU* url, long redirectsLeft, bool http10);
  // What is left of a chain our own path began (or of a name resolved), for libcurl to
  // go on with.
  struct Chain {
    long msLeft;         // of the time limit; 0: none
    long redirectsLeft;  // that may still be followed
    CURLU* url;          // where to go; null: the judge page. The probe takes it.
    bool connected;      // our own path had connected to the proxy
    const char* proxyHost;  // the address connected to, in place of the line's name
    curl_slist* resolve;    // a name's addresses, for libcurl to connect to. The probe takes it.
    bool http10 = false;    // an HTTP/1.0 answer came first: libcurl asks in HTTP/1.0 then
  };
  // Starts libcurl on `line` (its weight reserved), as a probe begun at `started`;
  // `chain` when our own path began it.
  Start startCurl(std::string& line, const ProxyUrl& url, bool named, Clock::time_point started,
                  const Chain* chain);
  static void onDone(void* self, Transfer* t, CURLcode result);
  void finishProbe(Probe* p, CURLcode result);
  ProbeEnd endOf(Probe* p, CURLcode result, long code);
  Probe* takeProbe();
  void dropProbe(Probe* p);
  void freeCurl();

  // Judge (judge.h), where both paths end: a starved failure goes again, any other
  // verdict is given (giveVerdict). May throw (std::bad_alloc) from the sink.
  void conclude(std::string&& line, Verdict verdict, const ProbeEnd& end, bool starved,
                bool named, double seconds);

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
  bool admitting_ = false;    // within admit(): a starved probe ends after the batch
  curl_slist* headers_ = nullptr;       // shared by every probe of this loop
  curl_slist* proxyHeaders_ = nullptr;  // shared by every probe of this loop
  CURLU* judgeUrl_ = nullptr;           // parsed once: each transfer copies it instead

  bool ownPath_ = true;       // IP-literal proxies get our own connection
  JudgeRequest request_;      // the judge request, as libcurl would send it
  OwnProbe* ownFirst_ = nullptr;  // own probes running, oldest (first due) first
  OwnProbe* ownLast_ = nullptr;
  OwnProbe* unaskedFirst_ = nullptr;  // names waiting for room to be asked: not timed yet
  OwnProbe* unaskedLast_ = nullptr;
  std::set<std::pair<std::int64_t, OwnProbe*>> attemptTimers_;  // a name's next attempt
  Resolver resolver_;
  OwnProbe* starved_ = nullptr;  // refused at their start in this batch
  std::size_t ownRunning_ = 0;
  std::vector<OwnProbe*> spareOwn_;  // room for every record made, as spare_
  std::size_t ownMade_ = 0;
  std::unique_ptr<char[]> received_;       // one receive buffer for the loop's probes
  std::unique_ptr<ReaderScratch> scratch_;  // and one for what they inflate
};

}  // namespace vetra
