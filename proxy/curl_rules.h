// What the probes copy of libcurl 7.88's behaviour, in one place: the options and header
// lists of every probe handle and the write callback that reads its body, the redirect
// bound, the judge request's bytes as libcurl sends them, how a time limit becomes
// libcurl's milliseconds, and the timing of its connection attempts to a name's
// addresses (followed in connect_attempts.cc). Our own path sends these bytes and must
// come to the verdict libcurl would; the answer rules it copies are the reader's
// (answer_reader.h).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "body_scan.h"

namespace vetra {

// Redirects one chain may follow, on either path: ten requests at most.
inline constexpr long kMaxRedirects = 9;

// The head start of a host name's first address family over the other when both have
// addresses (CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS left at its default).
inline constexpr long kHappyEyeballsMs = 200;

// A time limit in nanoseconds as libcurl takes it: milliseconds, rounded up so a limit
// below one millisecond stays a limit; 0 (none) for zero or less.
long timeoutMs(std::int64_t ns);

// The header lists setProbeOptions() takes: Accept and Proxy-Connection taken out of
// what libcurl adds on its own, Connection: close put in. The caller frees them; null
// when out of memory.
curl_slist* probeHeaders();
curl_slist* probeProxyHeaders();

// The options every probe's libcurl handle gets, but for the URL, the proxy and where
// the body goes. `headers` and `proxyHeaders` must outlive the handle's transfers.
void setProbeOptions(CURL* easy, curl_slist* headers, curl_slist* proxyHeaders);

// A probe handle's body as it arrives: CURLOPT_WRITEFUNCTION onCurlBody with
// CURLOPT_WRITEDATA this record, whose `easy` is the handle.
struct CurlBody {
  CURL* easy = nullptr;
  BodyScan scan;
  bool statusChecked = false;
};
// Searches, keeps nothing, and allocates nothing (nothing may throw from inside
// libcurl); a body that is not a 200 page stops the reading.
std::size_t onCurlBody(char* data, std::size_t, std::size_t n, void* body) noexcept;

// The judge request as libcurl 7.88 sends it through an HTTP proxy with those options.
// A line with user information gets its Proxy-Authorization line at `authAt`.
struct JudgeRequest {
  std::string bytes;
  std::size_t authAt = 0;
};
bool judgeRequest(CURLU* judge, JudgeRequest* out);  // false: out of memory
// That request with the Proxy-Authorization line libcurl adds for a proxy URL's user
// and password (Basic), in `out`.
void withProxyAuthorization(const JudgeRequest& request, const std::string& user,
                            const std::string& password, std::string* out);

// The URL a redirect from the judge page leads libcurl to, for libcurl to go on with
// from there; null where libcurl would not get as far as asking a proxy for it: a
// Location it does not take, a scheme it refuses, a host it must first convert (a byte
// of 0x80 or above: its conversion may fail). Those are libcurl's to decide from the
// start. The user and password of the Location are dropped when it leaves the judge's
// host, port and scheme: libcurl sends them only to the first host of its chain, and
// the chain it goes on with would take this URL for its first.
CURLU* redirectTarget(CURLU* judge, const std::string& location);

}  // namespace vetra
