// Why probes did not work: each failed or "neither" probe is put down to one cause,
// counted per loop, and the counts are shown once on a terminal before the summary.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vetra {

// Biggest first when shown; a tie keeps this order.
enum class Cause : std::uint8_t {
  Refused,           // the proxy's port refused the connection
  Unreachable,       // no route to the proxy
  ConnectTimeout,    // the limit ran out before the connection to the proxy was made
  AnswerTimeout,     // connected, then the limit ran out waiting for (the rest of) the answer
  ResetOrClosed,     // the connection was reset, or closed before the answer was whole
  NotHttp,           // the answer was not HTTP
  ProxyAuth,         // 407: the proxy wants a password
  OtherStatus,       // a status other than 200 and 407
  NoMarker,          // 200 without the marker: neither working nor failed
  TooManyRedirects,  // a tenth redirect
  TlsAfterRedirect,  // redirected to https, and TLS failed
  NotResolved,       // the proxy's host name did not resolve
  ResolveTimeout,    // no name server answered for the proxy's host name within the limit
  Malformed,         // the proxy URL does not parse: refused by us, no traffic
  CutShort,          // Ctrl-C (or another stop) ended the probe, or it never started
  OtherError,        // anything else libcurl reported
};
inline constexpr std::size_t kCauseCount = static_cast<std::size_t>(Cause::OtherError) + 1;

// What a probe that did not work came to, as libcurl tells it.
struct ProbeEnd {
  CURLcode result = CURLE_OK;
  long status = 0;        // status of the last answer (CURLINFO_RESPONSE_CODE), 0 for none
  long tunnelStatus = 0;  // the proxy's answer to a CONNECT after a redirect to https
  long osErrno = 0;        // read with CURLE_COULDNT_CONNECT only: a reused handle keeps
                           // the errno of an earlier probe
  bool connected = false;  // the connection to the proxy was made, in any request of the chain
  bool unresolved = false;  // the proxy is a host name whose lookup had not ended
  bool noMarker = false;    // judged: 200, read whole, without the marker
};

Cause classifyFailure(const ProbeEnd& end);

// Whether `host` (as in a proxy URL: an IPv6 literal in brackets) is an IP address
// outside the private, loopback, link-local, shared, documentation and multicast ranges.
// A host name is not.
bool isPublicAddress(std::string_view host);

// Counts of one loop. Plain counters: only the loop writes them, and they are read
// after the loops have been joined.
struct FailureTally {
  std::array<std::int64_t, kCauseCount> byCause{};
  // OtherStatus by code; codes outside 100..999 under 0.
  std::array<std::int64_t, 1000> byStatus{};
  // Of the Refused ones, those whose proxy is a public address.
  std::int64_t refusedPublic = 0;

  void count(Cause cause, long status = 0, bool publicAddress = false) {
    ++byCause[static_cast<std::size_t>(cause)];
    if (cause == Cause::OtherStatus) ++byStatus[status >= 100 && status <= 999 ? status : 0];
    if (cause == Cause::Refused && publicAddress) ++refusedPublic;
  }
  void add(Cause cause, std::int64_t n) { byCause[static_cast<std::size_t>(cause)] += n; }
  void add(const FailureTally& other);
  std::int64_t total() const;
};

// The block shown before the summary, each line ending in a line feed: the causes, biggest
// first, with counts and percentages, packed into lines of fewer than `columns` columns
// (80 when 0): one or two lines of full labels where they fit, shorter labels otherwise,
// on as many lines as these need. Then a hint when every probe failed the same way and
// that way points at this side rather than at the proxies. Empty when every probe
// worked. `working` is the count of probes that worked.
std::string formatFailureCauses(const FailureTally& tally, std::int64_t working,
                                std::size_t columns);

// Prints the block on standard error when the status line would be shown there (a
// terminal, not TERM=dumb); nothing otherwise.
void printFailureCauses(const FailureTally& tally, std::int64_t working);

}  // namespace vetra
