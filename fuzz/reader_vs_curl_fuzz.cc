// The answer reader against libcurl 7.88 itself: each input is an answer, the pieces it
// arrives in and how the connection ends, played both to the reader and to a libcurl
// handle set up as the probes set theirs up. They must come to the same verdict, status
// and cause of failure, and follow a redirect to the same place; an answer the reader
// hands over is libcurl's to decide, and agrees by definition.
//
// Input layout: byte 0 says how the connection ends after the answer (0 closed, 1 reset,
// 2 held open); then the piece sizes as in reader_fuzz (pieces.h), then the answer.
// libcurl takes a loopback listener for the proxy; each piece is sent once libcurl has
// read the one before, so it sees the same pieces or smaller (its reads are 1 KiB). A
// second connection (a redirect followed) is refused and remembered. Held open: libcurl waiting, with every byte read, is taken as its time
// limit running out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "answer_reader.h"
#include "body_scan.h"
#include "curl_rules.h"
#include "failure_causes.h"
#include "pieces.h"
#include "judge.h"
#include "proxy.h"

namespace {

using vetra::kJudgeUrl;
using vetra::Reading;
using Clock = std::chrono::steady_clock;

enum class Ending { Closed, Reset, HeldOpen };

// What a probe makes of an answer, on either side.
struct View {
  bool followed = false;
  std::string location;  // where, resolved
  vetra::Verdict verdict = vetra::Verdict::Failed;
  long status = 0;
  vetra::Cause cause = vetra::Cause::OtherError;  // of a verdict but Works
  CURLcode result = CURLE_OK;
};

[[noreturn]] void differ(const char* what, const View& reader, const View& curl) {
  std::fprintf(stderr,
               "reader and libcurl differ (%s):\n"
               "  reader:  followed=%d location=%s verdict=%d status=%ld cause=%d result=%d\n"
               "  libcurl: followed=%d location=%s verdict=%d status=%ld cause=%d result=%d (%s)\n",
               what, reader.followed, reader.location.c_str(), static_cast<int>(reader.verdict),
               reader.status, static_cast<int>(reader.cause), reader.result, curl.followed,
               curl.location.c_str(), static_cast<int>(curl.verdict), curl.status,
               static_cast<int>(curl.cause), curl.result, curl_easy_strerror(curl.result));
  std::abort();
}

View judged(CURLcode result, long status, bool marker, bool capped) {
  View v;
  v.result = result;
  v.status = status;
  v.verdict = vetra::judge(result, status, marker, capped);
  vetra::ProbeEnd end;
  end.result = result;
  end.status = status;
  end.connected = true;
  end.noMarker = v.verdict == vetra::Verdict::NoMarker;
  v.cause = vetra::classifyFailure(end);
  return v;
}

// A URL without its user and password: our own path leaves them out where libcurl
// would not send them, libcurl keeps them in its URL.
std::string withoutCredentials(const char* url) {
  CURLU* u = curl_url();
  char* text = nullptr;
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return out;
}

// A Location resolved as our own path resolves it before libcurl goes on; empty when it
// would not go on from there but fetch the page again (libcurl decides).
std::string resolved(const std::string& location) {
  static CURLU* judge = [] {
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, kJudgeUrl, 0) != CURLUE_OK) std::abort();
    return u;
  }();
  CURLU* next = vetra::redirectTarget(judge, location);
  char* url = nullptr;
  std::string out;
  if (next && curl_url_get(next, CURLUPART_URL, &url, 0) == CURLUE_OK)
    out = withoutCredentials(url);
  curl_free(url);
  curl_url_cleanup(next);
  return out;
}

// The reader, fed as own_probe.cc feeds it; false when it hands over.
bool readerView(std::string_view answer, const std::vector<std::size_t>& sizes, Ending ending,
                View* out) {
  static const auto scratch = std::make_unique<vetra::ReaderScratch>();
  vetra::AnswerReader reader;
  Reading r = Reading::More;
  for (std::size_t i = 0; !answer.empty() && r == Reading::More; ++i) {
    std::string_view piece = answer.substr(0, sizes[i % sizes.size()]);
    answer.remove_prefix(piece.size());
    r = reader.feed(piece.data(), piece.size(), *scratch);
  }
  if (r == Reading::More && ending == Ending::Closed) r = reader.closed(*scratch);
  switch (r) {
    case Reading::HandOver:
      return false;
    case Reading::Redirect:
      out->followed = true;
      out->location = resolved(reader.location());
      return !out->location.empty();
    case Reading::Judged:
      *out = judged(reader.result(), reader.status(), reader.markerSeen(), reader.capped());
      return true;
    case Reading::More:
      *out = judged(ending == Ending::Reset ? CURLE_RECV_ERROR : CURLE_OPERATION_TIMEDOUT,
                    reader.status(), false, false);
      return true;
  }
  return false;
}

// Where the answers are played from: libcurl takes it for the proxy.
int listener() {
  static int fd = [] {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0)
      std::abort();
    return l;
  }();
  return fd;
}

std::string proxyUrl() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(listener(), reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// One connection per input: our end, and a second descriptor of libcurl's end to see
// what it has not read.
struct Connection {
  int peek = -1;
  int ours = -1;
  ~Connection() {
    for (int fd : {peek, ours})
      if (fd >= 0) close(fd);
  }
};

struct CurlSide {
  Connection* connection = nullptr;
  int opened = 0;  // sockets asked for: a second one is a redirect followed
  vetra::CurlBody body;  // what the probes' write callback reads into
};

curl_socket_t openSocket(void* side, curlsocktype, curl_sockaddr* address) {
  auto* s = static_cast<CurlSide*>(side);
  if (s->opened++ > 0) return CURL_SOCKET_BAD;
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) s->connection->peek = dup(fd);
  return fd;
}

int unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

class Player {
 public:
  Player(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}

  // One turn of libcurl; true once it ended.
  bool turn(int waitMs) {
    if (done_) return true;
    int running = 0;
    curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        done_ = true;
        result_ = m->data.result;
      }
    if (Clock::now() > deadline_) {
      std::fprintf(stderr, "libcurl took more than 5 s over one answer\n");
      std::abort();
    }
    return done_;
  }
  bool done() const { return done_; }
  CURLcode result() const { return result_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(5);
};

View curlView(std::string_view answer, const std::vector<std::size_t>& sizes, Ending ending) {
  static CURLM* multi = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return curl_multi_init();
  }();
  static curl_slist* headers = vetra::probeHeaders();
  static curl_slist* proxyHeaders = vetra::probeProxyHeaders();
  static const std::string request = [] {
    CURLU* judge = curl_url();
    vetra::JudgeRequest r;
    if (curl_url_set(judge, CURLUPART_URL, kJudgeUrl, 0) != CURLUE_OK ||
        !vetra::judgeRequest(judge, &r))
      std::abort();
    curl_url_cleanup(judge);
    return r.bytes;
  }();

  static const std::string proxy = proxyUrl();
  Connection connection;
  CurlSide side;
  side.connection = &connection;
  side.body.easy = curl_easy_init();
  CURL* e = side.body.easy;
  vetra::setProbeOptions(e, headers, proxyHeaders);
  curl_easy_setopt(e, CURLOPT_URL, kJudgeUrl);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);  // the Player's bound instead
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &side);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, vetra::onCurlBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &side.body);
  if (std::getenv("VETRA_FUZZ_VERBOSE")) curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_multi_add_handle(multi, e);
  Player player(multi, e);

  // The request, whole, as the probes' own path sends it.
  std::string received;
  char buf[4096];
  while (received.find("\r\n\r\n") == std::string::npos && !player.turn(1)) {
    if (connection.ours < 0) {
      connection.ours = accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      continue;
    }
    ssize_t n;
    while ((n = recv(connection.ours, buf, sizeof buf, 0)) > 0)
      received.append(buf, static_cast<std::size_t>(n));
  }
  if (received != request) {
    std::fprintf(stderr, "libcurl's request is not ours (%s):\n%s\n---\n%s\n",
                 player.done() ? curl_easy_strerror(player.result()) : "running",
                 received.c_str(), request.c_str());
    std::abort();
  }

  // Each piece once libcurl has read all before it, or until it has ended.
  for (std::size_t i = 0; !answer.empty() && !player.done(); ++i) {
    std::string_view piece = answer.substr(0, sizes[i % sizes.size()]);
    answer.remove_prefix(piece.size());
    while (!piece.empty() && !player.done()) {
      ssize_t n = send(connection.ours, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n > 0)
        piece.remove_prefix(static_cast<std::size_t>(n));
      else if (errno == EAGAIN)
        player.turn(1);
      else
        break;  // libcurl closed its end
    }
    while (unread(connection.peek) > 0 && !player.turn(0)) {
    }
  }
  if (!player.done()) {
    if (ending == Ending::Closed) {
      shutdown(connection.ours, SHUT_WR);
    } else if (ending == Ending::Reset) {
      linger l{1, 0};
      setsockopt(connection.ours, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(connection.ours);
      connection.ours = -1;
    }
  }
  // Held open, libcurl with everything read and still going a few turns on waits for
  // bytes that will not come, until its time limit.
  bool waits = false;
  for (int idle = 0; !player.turn(1);) {
    if (ending == Ending::HeldOpen && unread(connection.peek) == 0 && ++idle >= 3) {
      waits = true;
      break;
    }
  }

  View v;
  long status = 0;
  long redirects = 0;
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  if (side.opened > 1) {
    v.followed = true;
    v.location = effective ? withoutCredentials(effective) : "";
    if (redirects != 1) std::abort();
  } else {
    CURLcode result = waits ? CURLE_OPERATION_TIMEDOUT : player.result();
    v = judged(result, status, side.body.scan.markerSeen(), side.body.scan.capped);
  }
  curl_multi_remove_handle(multi, e);
  curl_easy_cleanup(e);
  // Nothing of this input may be taken for the next one's connection.
  for (int fd; (fd = accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Ending ending = static_cast<Ending>(data[0] % 3);
  std::vector<std::size_t> sizes;
  std::string_view answer;
  if (!splitPieces(data + 1, size - 1, sizes, answer)) return 0;

  View reader;
  if (!readerView(answer, sizes, ending, &reader)) return 0;  // libcurl's to decide
  View curl = curlView(answer, sizes, ending);
  if (reader.followed != curl.followed) differ("followed", reader, curl);
  if (reader.followed) {
    if (reader.location != curl.location) differ("location", reader, curl);
    return 0;
  }
  if (reader.verdict != curl.verdict) differ("verdict", reader, curl);
  if (reader.status != curl.status) differ("status", reader, curl);
  if (reader.verdict != vetra::Verdict::Works && reader.cause != curl.cause)
    differ("cause", reader, curl);
  return 0;
}
