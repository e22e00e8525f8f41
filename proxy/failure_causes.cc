#include "failure_causes.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "console.h"
#include "progress.h"

namespace vetra {
namespace {

Cause statusCause(long status) { return status == 407 ? Cause::ProxyAuth : Cause::OtherStatus; }

Cause connectCause(long osErrno) {
  switch (osErrno) {
    case ECONNREFUSED:
      return Cause::Refused;
    case ECONNRESET:  // accepted, then reset: what libcurl's receive tells of it too
    case EPIPE:
      return Cause::ResetOrClosed;
    case ETIMEDOUT:  // the system gave up on the handshake before our limit did
      return Cause::ConnectTimeout;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EACCES:  // a firewall of this host said no
    case EPERM:
      return Cause::Unreachable;
    default:
      return Cause::OtherError;
  }
}

bool isTlsError(CURLcode result) {
  switch (result) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

bool inV4(std::uint32_t a, std::uint32_t net, int bits) {
  return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits));
}

bool isPublicV4(std::uint32_t a) {
  static constexpr struct {
    std::uint32_t net;
    int bits;
  } kNotPublic[] = {
      {0x00000000, 8},   // this network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0000200, 24},  // documentation
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation
      {0xCB007100, 24},  // documentation
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const auto& r : kNotPublic)
    if (inV4(a, r.net, r.bits)) return false;
  return true;
}

// --- the block ---

constexpr std::int64_t kHintMinimum = 3;  // "every probe" says little of one or two

struct Label {
  const char* full;
  const char* brief;  // when the full labels take more than two lines, or stick out
};

constexpr Label kLabels[kCauseCount] = {
    {"refused", "refused"},
    {"unreachable", "unreachable"},
    {"timed out connecting", "connect timeout"},
    {"timed out waiting for the answer", "answer timeout"},
    {"reset or closed early", "reset"},
    {"not HTTP", "not HTTP"},
    {"asked for a password", "password"},
    {"another status", "status"},
    {"page without the marker", "no marker"},
    {"too many redirects", "too many redirects"},
    {"TLS failed after a redirect", "TLS"},
    {"name did not resolve", "unresolved"},
    {"timed out resolving", "resolve timeout"},
    {"malformed, not tried", "malformed"},
    {"cut short", "cut short"},
    {"other error", "other"},
};

// Rounded, but a share that is neither none nor all never shows as 0% or 100%.
std::string percent(std::int64_t n, std::int64_t total) {
  if (n == total) return "100%";
  std::int64_t p = (200 * n + total) / (2 * total);
  if (p == 0) return "<1%";
  if (p >= 100) return ">99%";
  return std::to_string(p) + "%";
}

// The three most frequent codes of the other statuses, most frequent first.
std::string topStatuses(const FailureTally& t) {
  std::vector<std::pair<std::int64_t, int>> codes;  // count, code
  for (int code = 0; code < static_cast<int>(t.byStatus.size()); ++code)
    if (t.byStatus[code] > 0) codes.emplace_back(t.byStatus[code], code);
  std::sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string text;
  for (std::size_t i = 0; i < codes.size() && i < 3; ++i) {
    if (i > 0) text += '/';
    text += codes[i].second == 0 ? std::string("?") : std::to_string(codes[i].second);
  }
  if (codes.size() > 3) text += "/...";
  return text;
}

// Greedy: as many items a line as fit in `width` columns, after the head on the first
// line and two spaces on the next ones; only an item wider than a line on its own
// reaches beyond it.
std::vector<std::string> pack(const std::string& head, const std::vector<std::string>& items,
                              std::size_t width) {
  std::vector<std::string> lines;
  std::string line = head;
  bool bare = false;  // a continuation line with no item yet
  for (const std::string& item : items) {
    if (!bare && line.size() + 1 + item.size() > width) {
      lines.push_back(line);
      line = " ";
      bare = true;
    }
    line += ' ';
    line += item;
    bare = false;
  }
  lines.push_back(line);
  return lines;
}

const char* hint(const FailureTally& t, std::int64_t working) {
  std::int64_t total = t.total();
  if (working != 0 || total < kHintMinimum) return nullptr;
  auto all = [&](Cause c) { return t.byCause[static_cast<std::size_t>(c)] == total; };
  if (all(Cause::Refused) && t.refusedPublic == total)
    return "hint: every proxy refused; the network may be blocking the ports";
  std::int64_t unresolved = t.byCause[static_cast<std::size_t>(Cause::NotResolved)] +
                            t.byCause[static_cast<std::size_t>(Cause::ResolveTimeout)];
  if (unresolved == total)
    return "hint: no proxy name resolved; the name server may not be answering";
  if (all(Cause::NoMarker)) return "hint: no page had the marker; the judge page may have changed";
  return nullptr;
}

}  // namespace

Cause classifyFailure(const ProbeEnd& e) {
  if (e.noMarker) return Cause::NoMarker;
  if (e.result == CURLE_ABORTED_BY_CALLBACK) return Cause::CutShort;
  // The last answer of the chain is a redirect too: its status says nothing more.
  if (e.result == CURLE_TOO_MANY_REDIRECTS) return Cause::TooManyRedirects;
  // A proxy that refused the tunnel of a redirect to https answered with a status.
  if (e.tunnelStatus >= 300) return statusCause(e.tunnelStatus);
  if (e.status != 0 && e.status != 200) return statusCause(e.status);
  switch (e.result) {
    case CURLE_COULDNT_CONNECT:
      return connectCause(e.osErrno);
    case CURLE_OPERATION_TIMEDOUT:
      // The connect time adds up over a redirect chain: a timeout while connecting after
      // a redirect shows as one after connecting, which the proxy had done before.
      if (e.connected) return Cause::AnswerTimeout;
      return e.unresolved ? Cause::ResolveTimeout : Cause::ConnectTimeout;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Cause::ResetOrClosed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer without a status line (HTTP/0.9)
    case CURLE_BAD_CONTENT_ENCODING:
      return Cause::NotHttp;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Cause::NotResolved;
    default:
      return isTlsError(e.result) ? Cause::TlsAfterRedirect : Cause::OtherError;
  }
}

bool isPublicAddress(std::string_view host) {
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    in6_addr a;
    text = text.substr(1, text.size() - 2);
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
    const std::uint8_t* b = a.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0)
      return isPublicV4(static_cast<std::uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15]);
    // Global unicast is 2000::/3; 2001:db8::/32 is for documentation.
    bool global = (b[0] & 0xE0) == 0x20;
    bool documentation = b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8;
    return global && !documentation;
  }
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return isPublicV4(ntohl(a.s_addr));
}

void FailureTally::add(const FailureTally& other) {
  for (std::size_t i = 0; i < byCause.size(); ++i) byCause[i] += other.byCause[i];
  for (std::size_t i = 0; i < byStatus.size(); ++i) byStatus[i] += other.byStatus[i];
  refusedPublic += other.refusedPublic;
}

std::int64_t FailureTally::total() const {
  std::int64_t n = 0;
  for (std::int64_t c : byCause) n += c;
  return n;
}

std::string formatFailureCauses(const FailureTally& t, std::int64_t working, std::size_t columns) {
  std::int64_t total = t.total();
  if (total == 0) return "";
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < kCauseCount; ++i)
    if (t.byCause[i] > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return t.byCause[a] > t.byCause[b]; });

  auto items = [&](bool brief) {
    std::vector<std::string> out;
    for (std::size_t i : order) {
      std::string detail;
      if (static_cast<Cause>(i) == Cause::ProxyAuth) detail = "407, ";
      if (static_cast<Cause>(i) == Cause::OtherStatus) detail = topStatuses(t) + ", ";
      out.push_back(std::to_string(t.byCause[i]) + " " +
                    (brief ? kLabels[i].brief : kLabels[i].full) + " (" + detail +
                    percent(t.byCause[i], total) + ")");
    }
    for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i] += ',';
    return out;
  };
  // One column short of the width, as the status line: a full last column wraps on
  // some terminals.
  std::size_t width = (columns > 0 ? columns : 80) - 1;
  std::string head = std::to_string(total) + " not working:";
  std::vector<std::string> lines = pack(head, items(false), width);
  bool fits = lines.size() <= 2;
  for (const std::string& line : lines) fits = fits && line.size() <= width;
  if (!fits) lines = pack(head, items(true), width);

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (const char* h = hint(t, working)) text += std::string(h) + "\n";
  return text;
}

void printFailureCauses(const FailureTally& tally, std::int64_t working) {
  if (!wantStatusLine()) return;
  std::string text = formatFailureCauses(tally, working, terminalColumns());
  if (!text.empty()) printError(text);
}

}  // namespace vetra
