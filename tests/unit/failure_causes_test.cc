/*
 * Tests four pieces of failure reporting. classifyFailure maps how a probe ended to a Cause; the
 * inputs are the libcurl result, HTTP status, tunnel status, errno and progress flags.
 * isPublicAddress judges a host as a URL writes it. FailureTally collects causes with their
 * counts, status codes and address kinds. formatFailureCauses turns a tally, the number of working
 * proxies and a terminal width into the summary block. The formatting tests fix ordering,
 * percentage rounding, status-code lists, wrapping with shorter labels, and the hint line that
 * follows only certain uniform outcomes.
 */
#include "failure_causes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vetra {
namespace {

// What libcurl gave back for the ways a probe ends, as seen through the stub and
// hostile proxies of the end-to-end tests, and the cause each must be put down to.
TEST(ClassifyFailure, Table) {
  // Sets only the result and status; the helpers below each add one more group of fields, so a
  // case shows just what sets it apart.
  auto end = [](CURLcode result, long status = 0) {
    ProbeEnd e;
    e.result = result;
    e.status = status;
    return e;
  };
  // A failed connect whose errno alone picks the cause; errno 0 falls through to OtherError.
  auto withErrno = [&](long err) {
    ProbeEnd e = end(CURLE_COULDNT_CONNECT);
    e.osErrno = err;
    return e;
  };
  // One libcurl timeout code split by progress: unresolved gives ResolveTimeout, not yet connected
  // gives ConnectTimeout, and connected gives AnswerTimeout, whatever status was already seen.
  auto timedOut = [&](long status, bool connected, bool unresolved) {
    ProbeEnd e = end(CURLE_OPERATION_TIMEDOUT, status);
    e.connected = connected;
    e.unresolved = unresolved;
    return e;
  };
  // The proxy's answer to the tunnel request, apart from the final status. At 200 a later TLS
  // failure is TlsAfterRedirect; 403 and 407 map like ordinary statuses; 0 with a receive error is
  // a close.
  auto tunnel = [&](CURLcode result, long tunnelStatus) {
    ProbeEnd e = end(result);
    e.tunnelStatus = tunnelStatus;
    return e;
  };
  // A clean 200 transfer with the noMarker flag set is the only way the table reaches NoMarker.
  ProbeEnd noMarker = end(CURLE_OK, 200);
  noMarker.noMarker = true;
  // A stale errno of an earlier probe on the same handle must not matter.
  ProbeEnd staleErrno = timedOut(0, true, false);
  // The connection had been made and the timeout code is set, so AnswerTimeout is expected even
  // though the errno reads as a refusal.
  staleErrno.osErrno = ECONNREFUSED;
  // A known status other than 200 outweighs the libcurl error (407 with a write error is
  // ProxyAuth; 403 with a reset is OtherStatus). At 200 the error decides (a reset mid-body is
  // ResetOrClosed).
  const struct {
    const char* name;
    ProbeEnd end;
    Cause cause;
  } cases[] = {
      {"connection refused", withErrno(ECONNREFUSED), Cause::Refused},
      {"network unreachable", withErrno(ENETUNREACH), Cause::Unreachable},
      {"host unreachable", withErrno(EHOSTUNREACH), Cause::Unreachable},
      {"our firewall", withErrno(EPERM), Cause::Unreachable},
      {"system's connect timeout", withErrno(ETIMEDOUT), Cause::ConnectTimeout},
      {"connect failed, errno unknown", withErrno(0), Cause::OtherError},
      // Accepted and reset before the request went: one cause on either path.
      {"reset right after connecting", withErrno(ECONNRESET), Cause::ResetOrClosed},
      {"limit while connecting", timedOut(0, false, false), Cause::ConnectTimeout},
      {"limit while looking up the name", timedOut(0, false, true), Cause::ResolveTimeout},
      {"limit waiting for the answer", timedOut(0, true, false), Cause::AnswerTimeout},
      {"limit while reading a 200 body", timedOut(200, true, false), Cause::AnswerTimeout},
      {"limit, stale errno", staleErrno, Cause::AnswerTimeout},
      {"reset mid-body", end(CURLE_RECV_ERROR, 200), Cause::ResetOrClosed},
      {"reset while sending", end(CURLE_SEND_ERROR), Cause::ResetOrClosed},
      {"closed without a byte", end(CURLE_GOT_NOTHING), Cause::ResetOrClosed},
      {"closed before the length", end(CURLE_PARTIAL_FILE, 200), Cause::ResetOrClosed},
      {"tunnel closed", tunnel(CURLE_RECV_ERROR, 0), Cause::ResetOrClosed},
      {"no status line (HTTP/0.9)", end(CURLE_UNSUPPORTED_PROTOCOL), Cause::NotHttp},
      {"weird reply", end(CURLE_WEIRD_SERVER_REPLY), Cause::NotHttp},
      {"broken gzip", end(CURLE_BAD_CONTENT_ENCODING, 200), Cause::NotHttp},
      {"407, body not read", end(CURLE_WRITE_ERROR, 407), Cause::ProxyAuth},
      {"407, no body", end(CURLE_OK, 407), Cause::ProxyAuth},
      {"502, body not read", end(CURLE_WRITE_ERROR, 502), Cause::OtherStatus},
      {"403, then a reset", end(CURLE_RECV_ERROR, 403), Cause::OtherStatus},
      {"302 without a Location", end(CURLE_OK, 302), Cause::OtherStatus},
      {"tunnel refused with 403", tunnel(CURLE_RECV_ERROR, 403), Cause::OtherStatus},
      {"tunnel wants a password", tunnel(CURLE_RECV_ERROR, 407), Cause::ProxyAuth},
      {"tenth redirect", end(CURLE_TOO_MANY_REDIRECTS, 302), Cause::TooManyRedirects},
      {"TLS handshake after a tunnel", tunnel(CURLE_SSL_CONNECT_ERROR, 200),
       Cause::TlsAfterRedirect},
      {"certificate not trusted", tunnel(CURLE_PEER_FAILED_VERIFICATION, 200),
       Cause::TlsAfterRedirect},
      {"proxy name", end(CURLE_COULDNT_RESOLVE_PROXY), Cause::NotResolved},
      {"stopped mid-body", end(CURLE_ABORTED_BY_CALLBACK, 200), Cause::CutShort},
      {"stopped before an answer", end(CURLE_ABORTED_BY_CALLBACK), Cause::CutShort},
      {"200 without the marker", noMarker, Cause::NoMarker},
      {"out of memory", end(CURLE_OUT_OF_MEMORY), Cause::OtherError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Casting to int makes a mismatch print the two cause numbers.
    EXPECT_EQ(static_cast<int>(classifyFailure(c.end)), static_cast<int>(c.cause));
  }
}

TEST(IsPublicAddress, Table) {
  const struct {
    const char* host;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.2.3.4", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.15.0.1", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"192.0.2.7", false},
      {"198.51.100.7", false},
      {"203.0.113.7", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"0.0.0.0", false},
      {"[2606:4700::1111]", true},
      {"[::1]", false},
      {"[fe80::1]", false},
      {"[fd00::1]", false},
      {"[2001:db8::1]", false},
      {"[::ffff:8.8.8.8]", true},
      {"[::ffff:10.0.0.1]", false},
      {"2606:4700::1111", false},  // not as a URL writes it
      {"proxy.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isPublicAddress(c.host), c.isPublic);
  }
}

// One cause and how many probes ended with it, used to build tallies in one call.
struct Count {
  Cause cause;
  std::int64_t n;
};

// add(cause, n) records n failures at once with no status code or address; tests that need those
// call count per probe instead.
FailureTally tally(const std::vector<Count>& counts) {
  FailureTally t;
  for (const auto& c : counts) t.add(c.cause, c.n);
  return t;
}

// An empty tally prints nothing at all, not even the header, whatever the number of working
// proxies.
TEST(FormatFailureCauses, NothingWhenEveryProbeWorked) {
  EXPECT_EQ(formatFailureCauses(FailureTally{}, 5, 80), "");
}

// The 14 failures are the base for the percentages: 6/14 is 42.9 (43%), 3/14 is 21.4 (21%), and
// 1/14 is 7.1 (7%). Equal counts keep Cause order: ConnectTimeout comes before AnswerTimeout, and
// NoMarker before CutShort. The working count of 2 does not enter the total.
TEST(FormatFailureCauses, BiggestFirstTiesInCauseOrder) {
  FailureTally t = tally({{Cause::AnswerTimeout, 3},
                          {Cause::Refused, 6},
                          {Cause::ConnectTimeout, 3},
                          {Cause::NoMarker, 1},
                          {Cause::CutShort, 1}});
  EXPECT_EQ(formatFailureCauses(t, 2, 200),
            "14 not working: 6 refused (43%), 3 timed out connecting (21%), 3 timed out "
            "waiting for the answer (21%), 1 page without the marker (7%), 1 cut short (7%)\n");
}

// Shares round to the nearest percent, with halves going up (1/8 is 12.5%, shown as 13%). A
// nonzero share under 0.5% shows "<1%", and 99.5% or more short of all shows ">99%". For example,
// 5/1000 is 0.5% and shows 1%, while 995/1000 shows ">99%".
TEST(FormatFailureCauses, Percentages) {
  const struct {
    std::int64_t n, total;
    const char* shown;
  } cases[] = {
      {1, 1, "100%"}, {1, 2, "50%"},     {1, 3, "33%"},    {2, 3, "67%"},
      {1, 8, "13%"},  {1, 1000, "<1%"},  {5, 1000, "1%"},  {995, 1000, ">99%"},
      {994, 1000, "99%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " of " + std::to_string(c.total));
    FailureTally t = tally({{Cause::Refused, c.n}});
    // Padding with OtherError brings the total to c.total, so the Refused share is exactly
    // n/total.
    if (c.n < c.total) t.add(Cause::OtherError, c.total - c.n);
    // At 500 columns the block stays on one line with the full labels, so the item text is
    // predictable.
    std::string block = formatFailureCauses(t, 0, 500);
    std::string item = std::to_string(c.n) + " refused (" + c.shown + ")";
    EXPECT_NE(block.find(item), std::string::npos) << block;
  }
}

TEST(FormatFailureCauses, StatusesShowTheirThreeMostFrequentCodes) {
  FailureTally t;
  // Counts: 500 three times, 403 twice, 404 and 502 once each. The 404/502 tie goes to the lower
  // code, so 502 is the code behind "...". The shares are 7/9, about 78%, and 2/9, about 22%.
  for (long code : {502, 403, 403, 500, 500, 500, 404, 407, 407})
    t.count(code == 407 ? Cause::ProxyAuth : Cause::OtherStatus, code);
  // 403 and 502 tie on count behind 500: the lower code first, and the fourth is elided.
  EXPECT_EQ(formatFailureCauses(t, 1, 200),
            "9 not working: 7 another status (500/403/404/..., 78%), "
            "2 asked for a password (407, 22%)\n");
  // A single code is listed without an ellipsis.
  FailureTally one;
  one.count(Cause::OtherStatus, 502);
  EXPECT_EQ(formatFailureCauses(one, 1, 80), "1 not working: 1 another status (502, 100%)\n");
}

// Lines never reach the terminal's last column; continuation lines are indented.
void expectFits(const std::string& block, std::size_t columns) {
  // Measures bytes from each line start to its newline and requires fewer than columns; a final
  // line without a newline would go unchecked.
  for (std::size_t at = 0, end; (end = block.find('\n', at)) != std::string::npos; at = end + 1)
    EXPECT_LT(end - at, columns) << block;
}

std::size_t lineCount(const std::string& block) {
  // Counts newlines, which end every line formatFailureCauses writes, including the last.
  std::size_t n = 0;
  for (char c : block) n += c == '\n';
  return n;
}

FailureTally manyCauses() {
  // Six causes totalling 45313, from 44% down to 102 failures (about 0.2%, shown "<1%"), enough to
  // force wrapping.
  return tally({{Cause::ConnectTimeout, 20011},
                {Cause::Refused, 15000},
                {Cause::AnswerTimeout, 6000},
                {Cause::ResetOrClosed, 3000},
                {Cause::Unreachable, 1200},
                {Cause::NotHttp, 102}});
}

TEST(FormatFailureCauses, WrapsIntoTwoLinesWithTheFullLabels) {
  // Lines break only after an item's comma, and the continuation starts with two spaces.
  std::string block = formatFailureCauses(manyCauses(), 0, 120);
  EXPECT_EQ(block,
            "45313 not working: 20011 timed out connecting (44%), 15000 refused (33%), "
            "6000 timed out waiting for the answer (13%),\n"
            "  3000 reset or closed early (7%), 1200 unreachable (3%), 102 not HTTP (<1%)\n");
  expectFits(block, 120);
}

TEST(FormatFailureCauses, ShorterLabelsWhenTheFullOnesDoNotFitTwoLines) {
  // At 100 columns the full labels would need a third line, so every item takes its short label,
  // even those that would have fit.
  std::string block = formatFailureCauses(manyCauses(), 0, 100);
  EXPECT_EQ(block,
            "45313 not working: 20011 connect timeout (44%), 15000 refused (33%), "
            "6000 answer timeout (13%),\n"
            "  3000 reset (7%), 1200 unreachable (3%), 102 not HTTP (<1%)\n");
  expectFits(block, 100);
  // One item, but its full label would stick out of the line it would stand on.
  FailureTally one = tally({{Cause::AnswerTimeout, 1}});
  // The full line is 56 characters, just under 57 columns. At 40 columns the item would not fit
  // even alone on an indented line (2 + 41 characters), so it takes the short label.
  EXPECT_EQ(formatFailureCauses(one, 0, 57),
            "1 not working: 1 timed out waiting for the answer (100%)\n");
  EXPECT_EQ(formatFailureCauses(one, 0, 40), "1 not working: 1 answer timeout (100%)\n");
}

TEST(FormatFailureCauses, NarrowTerminalTakesMoreLinesAndCutsNothing) {
  for (std::size_t columns : {40, 32}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    // At 40 and 32 columns even the short labels need more than two lines, yet each item stays
    // whole with its comma, and the last ends the block.
    std::string block = formatFailureCauses(manyCauses(), 0, columns);
    EXPECT_GT(lineCount(block), 2u);
    expectFits(block, columns);
    for (const char* item : {"20011 connect timeout (44%),", "15000 refused (33%),",
                             "6000 answer timeout (13%),", "3000 reset (7%),",
                             "1200 unreachable (3%),", "102 not HTTP (<1%)\n"})
      EXPECT_NE(block.find(item), std::string::npos) << item << " in\n" << block;
  }
  // Unknown width: taken as 80.
  EXPECT_EQ(formatFailureCauses(manyCauses(), 0, 0), formatFailureCauses(manyCauses(), 0, 80));
}

TEST(FormatFailureCauses, HintOnlyWhenEveryProbeFailedTheSameWayOnOurSide) {
  // The third argument of count marks the probe's address as public; the first ofThemPublic probes
  // are public ones.
  auto refusedPublic = [](std::int64_t n, std::int64_t ofThemPublic) {
    FailureTally t;
    for (std::int64_t i = 0; i < n; ++i) t.count(Cause::Refused, 0, i < ofThemPublic);
    return t;
  };
  // A hint needs no working proxy, at least three failures, and all failures in one group: refused
  // at public addresses, unresolved or name timeouts, or a missing marker. Timeouts alone get no
  // hint.
  const char* ports = "hint: every proxy refused; the network may be blocking the ports\n";
  const char* names = "hint: no proxy name resolved; the name server may not be answering\n";
  const char* judge = "hint: no page had the marker; the judge page may have changed\n";
  const struct {
    const char* name;
    FailureTally tally;
    std::int64_t working;
    const char* hint;  // null: none
  } cases[] = {
      {"all refused, public addresses", refusedPublic(3, 3), 0, ports},
      {"all refused, one of them local", refusedPublic(3, 2), 0, nullptr},
      {"all refused but one worked", refusedPublic(3, 3), 1, nullptr},
      {"only two probes", refusedPublic(2, 2), 0, nullptr},
      {"no name resolved", tally({{Cause::NotResolved, 4}}), 0, names},
      {"no name server answered", tally({{Cause::ResolveTimeout, 4}}), 0, names},
      {"names not found or not answered", tally({{Cause::NotResolved, 2}, {Cause::ResolveTimeout, 2}}),
       0, names},
      {"one name timed out, the rest refused", tally({{Cause::Refused, 3}, {Cause::ResolveTimeout, 1}}),
       0, nullptr},
      {"no page had the marker", tally({{Cause::NoMarker, 3}}), 0, judge},
      {"marker missing, one cut short", tally({{Cause::NoMarker, 3}, {Cause::CutShort, 1}}), 0,
       nullptr},
      {"every probe timed out", tally({{Cause::AnswerTimeout, 5}}), 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 100 columns the header of these small tallies fits one line, so a second line means a
    // hint.
    std::string block = formatFailureCauses(c.tally, c.working, 100);
    ASSERT_EQ(lineCount(block), c.hint ? 2u : 1u) << block;
    if (c.hint) {
      // The hint must be the whole rest of the block after the first newline.
      EXPECT_EQ(block.substr(block.find('\n') + 1), c.hint);
    }
  }
}

}  // namespace
}  // namespace vetra
