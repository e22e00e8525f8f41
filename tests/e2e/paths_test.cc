// The probes' two paths held together: every answer of the scripted proxy, read by the
// probes' own reader (which hands the odd ones to libcurl) and by libcurl alone, comes to
// the same success line, the same counts, the same output file and the same causes; and
// the proxy receives the same request bytes from both.
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "name_server.h"
#include "terminal.h"

namespace fixtures {
namespace {

using std::chrono::seconds;

// Every row ends in a fraction of it; a path that waits on an answer that has ended
// shows up as a timeout.
constexpr char kPathLimit[] = "5s";

enum class Verdict { Works, Failed, Neither };

struct Row {
  const char* name;  // the row of scripted_proxy.py
  Verdict verdict;
  // The item of the causes block, as libcurl alone gives it; none for a proxy that works.
  const char* cause;
};

// Shown in the test's name: what the row is expected to come to.
std::ostream& operator<<(std::ostream& os, const Row& row) {
  if (row.verdict == Verdict::Works) return os << "works";
  return os << (row.verdict == Verdict::Failed ? "failed, " : "neither, ") << row.cause;
}

constexpr char kNoMarker[] = "page without the marker (100%)";
constexpr char kResetOrClosed[] = "reset or closed early (100%)";
constexpr char kNotHttp[] = "not HTTP (100%)";
constexpr char kOtherError[] = "other error (100%)";

const Row kRows[] = {
    {"page", Verdict::Works, ""},
    {"chunked", Verdict::Works, ""},
    {"until_close", Verdict::Works, ""},
    {"gzip", Verdict::Works, ""},
    {"gzip_chunked", Verdict::Works, ""},
    {"gzip_in_pieces", Verdict::Works, ""},
    {"marker_in_two_pieces", Verdict::Works, ""},
    {"no_marker", Verdict::Neither, kNoMarker},
    {"status_407", Verdict::Failed, "asked for a password (407, 100%)"},
    {"status_502", Verdict::Failed, "another status (502, 100%)"},
    {"reset_mid_body", Verdict::Failed, kResetOrClosed},
    // Accepted, then reset: one cause whether or not the request went out first.
    {"reset_at_accept", Verdict::Failed, kResetOrClosed},
    {"close_mid_body", Verdict::Failed, kResetOrClosed},
    {"empty_reply", Verdict::Failed, kResetOrClosed},
    {"close_mid_headers", Verdict::Neither, kNoMarker},
    {"continue_first", Verdict::Works, ""},
    {"switching_101", Verdict::Failed, "another status (101, 100%)"},
    {"status_204", Verdict::Failed, "another status (204, 100%)"},
    {"status_304", Verdict::Failed, "another status (304, 100%)"},
    {"length_and_chunked", Verdict::Works, ""},
    {"two_lengths_equal", Verdict::Works, ""},
    {"two_lengths_differ", Verdict::Works, ""},
    {"bad_chunk_size", Verdict::Failed, kResetOrClosed},
    {"chunked_without_last", Verdict::Failed, kResetOrClosed},
    {"header_line_over_100k", Verdict::Failed, kOtherError},
    {"headers_over_300k", Verdict::Failed, kResetOrClosed},
    {"status_leading_blanks", Verdict::Failed, kNotHttp},
    {"status_without_version", Verdict::Failed, kNotHttp},
    {"status_lower_case", Verdict::Works, ""},
    {"http10_keep_alive", Verdict::Works, ""},
    {"encoding_br", Verdict::Failed, kOtherError},
    {"gzip_twice", Verdict::Works, ""},
    {"deflate", Verdict::Works, ""},
    {"bytes_after_gzip", Verdict::Failed, kOtherError},
    {"gzip_not_gzip", Verdict::Failed, kNotHttp},
    {"big_page_marker_first", Verdict::Works, ""},
    {"marker_past_cap", Verdict::Neither, kNoMarker},
    {"redirect", Verdict::Works, ""},
    {"redirects_9", Verdict::Works, ""},
    {"redirects_10", Verdict::Failed, "too many redirects (100%)"},
    {"redirect_relative", Verdict::Works, ""},
    {"redirect_empty_location", Verdict::Failed, "another status (302, 100%)"},
    // Where libcurl reads otherwise than llhttp.
    {"status_two_blanks", Verdict::Works, ""},
    {"status_four_digits", Verdict::Failed, kNotHttp},
    {"status_nul_in_reason", Verdict::Failed, kNotHttp},
    {"status_cr_cr_lf", Verdict::Works, ""},
    {"chunk_size_17_digits", Verdict::Failed, kResetOrClosed},
    {"length_folded", Verdict::Failed, kNotHttp},
    {"length_2_63", Verdict::Works, ""},
    {"empty_transfer_encoding", Verdict::Works, ""},
    {"gzip_breaks_before_cap", Verdict::Failed, kNotHttp},
    {"gzip_breaks_far_past_cap", Verdict::Neither, kNoMarker},
    {"gzip_without_trailer_slow", Verdict::Works, ""},
    {"redirect_http10_keep_alive", Verdict::Failed, "another status (302, 100%)"},  // timed out
    {"redirect_connection_closed", Verdict::Works, ""},
    {"redirect_big_headers", Verdict::Failed, kResetOrClosed},
    {"redirect_http10", Verdict::Works, ""},
    {"redirect_credentials_elsewhere", Verdict::Works, ""},
    {"redirect_credentials_same_host", Verdict::Works, ""},
    {"redirect_host_not_utf8", Verdict::Failed, "another status (302, 100%)"},
};

// What one run showed, the times left out.
struct Shown {
  std::vector<std::string> successes;  // the proxy lines of the success lines
  std::optional<long long> total, available, unavailable;
  std::string output;               // the output file
  std::vector<std::string> causes;  // what standard error left on the terminal
  std::string out;                  // standard output whole, for the messages
};

// One run of the list `line` on `path`, in a terminal so that the causes block shows:
// standard output goes to a file, standard error stays on the terminal. Each run has a
// directory, and so a terminal server, of its own. With `resolv`, the program sees it as
// its /etc/resolv.conf.
Shown runOnPath(const std::string& line, ProbePath path, const std::string& resolv = "") {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out"), stdoutFile = dir.file("stdout");
  writeFile(in, line + "\n");
  std::string env = path == ProbePath::Libcurl ? "env VETRA_PROBE_PATH=libcurl "
                                               : "env -u VETRA_PROBE_PATH ";
  Shown shown;
  {
    std::vector<std::string> argv = {"sh", "-c", "exec " + env + VETRA_BINARY + " " + in + " " +
                                                     out + " " + kPathLimit + " >" + stdoutFile};
    Terminal term(dir, 200, resolv.empty() ? argv : withResolver(resolv, argv));
    EXPECT_TRUE(term.ok());
    EXPECT_EQ(term.waitForExit(seconds(60)), 0);
    shown.causes = term.screen(true);
  }
  shown.out = readFile(stdoutFile);
  for (const Success& s : successLines(shown.out)) shown.successes.push_back(s.line);
  shown.total = summaryFigure(shown.out, " 本次检查代理数量: ");
  shown.available = summaryFigure(shown.out, " 可用代理: ");
  shown.unavailable = summaryFigure(shown.out, " 不可用代理: ");
  shown.output = readFile(out);
  return shown;
}

// The run shows the verdict and the cause the row expects.
void expectVerdict(const Shown& shown, const Row& row, const std::string& line) {
  bool works = row.verdict == Verdict::Works;
  EXPECT_EQ(shown.successes, works ? std::vector<std::string>{line} : std::vector<std::string>{});
  EXPECT_EQ(shown.total, 1);
  EXPECT_EQ(shown.available, works ? 1 : 0);
  EXPECT_EQ(shown.unavailable, row.verdict == Verdict::Failed ? 1 : 0);
  EXPECT_EQ(shown.output, works ? line + "\n" : "");
  EXPECT_EQ(shown.causes, works ? std::vector<std::string>{}
                                : std::vector<std::string>{std::string("1 not working: 1 ") +
                                                           row.cause});
}

// The row played to one proxy given as `line`, probed on each path in turn.
void expectSameOnBothPaths(const Row& row, const ScriptedProxy& proxy, const std::string& line,
                           const std::string& resolv = "") {
  Shown own = runOnPath(line, ProbePath::Own, resolv);
  Shown alone = runOnPath(line, ProbePath::Libcurl, resolv);
  SCOPED_TRACE("own path's stdout:\n" + own.out + "\nlibcurl's stdout:\n" + alone.out);

  EXPECT_EQ(own.successes, alone.successes);
  EXPECT_EQ(own.total, alone.total);
  EXPECT_EQ(own.available, alone.available);
  EXPECT_EQ(own.unavailable, alone.unavailable);
  EXPECT_EQ(own.output, alone.output);
  EXPECT_EQ(own.causes, alone.causes);
  for (const Shown* shown : {&own, &alone}) {
    SCOPED_TRACE(shown == &own ? "own path" : "libcurl alone");
    expectVerdict(*shown, row, line);
  }
  EXPECT_NE(proxy.requests(), "") << "the proxy got no request: the row proves nothing";
}

class Paths : public testing::TestWithParam<Row> {};

// The proxy given by its address.
TEST_P(Paths, SameAnswerOnBothPaths) {
  const Row& row = GetParam();
  TempDir dir;
  ScriptedProxy proxy(row.name, dir);
  expectSameOnBothPaths(row, proxy, proxy.address());
}

// The proxy given by a name, which a real name server (dnsmasq) gives its address for.
TEST_P(Paths, SameAnswerOnBothPathsByName) {
  const Row& row = GetParam();
  TempDir dir;
  ScriptedProxy proxy(row.name, dir);
  Dnsmasq dns(dir, "127.0.0.1 proxy.test\n");
  if (!dns.ok()) GTEST_SKIP() << "dnsmasq did not start on " << Dnsmasq::kAddress;
  std::string resolv = dns.resolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;
  expectSameOnBothPaths(row, proxy, "proxy.test:" + std::to_string(proxy.port()), resolv);
}

INSTANTIATE_TEST_SUITE_P(Answers, Paths, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// The request a proxy receives, on either path, for a line without user information and
// for two with it: byte for byte the same, in the shape the probes have always sent.
TEST(Request, SameBytesOnBothPaths) {
  TempDir dir;
  const struct {
    const char* user;           // prefix of the line
    const char* authorization;  // the header it brings, if any
    bool ipv6;                  // the proxy is [::1]
  } lines[] = {
      {"", nullptr, false},
      {"us%3Aer@", "Proxy-Authorization: Basic dXM6ZXI6", false},  // us:er and no password
      {"user@", "Proxy-Authorization: Basic dXNlcjo=", false},   // user and no password
      {"", nullptr, true},
  };
  // The requests each line's proxy received, on each path.
  std::vector<std::string> received[2];
  for (ProbePath path : {ProbePath::Own, ProbePath::Libcurl}) {
    std::vector<std::unique_ptr<ScriptedProxy>> proxies;
    std::string list;
    for (const auto& l : lines) {
      proxies.push_back(std::make_unique<ScriptedProxy>("page", dir, l.ipv6 ? "::1" : "127.0.0.1"));
      list += l.user + proxies.back()->address() + "\n";
    }
    std::string in = dir.file("in-" + pathName(path)), out = dir.file("out-" + pathName(path));
    writeFile(in, list);
    RunResult r = runVetra({in, out, kLimit}, pathEnv(path));
    EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), static_cast<long long>(std::size(lines)))
        << r.out;
    for (const auto& p : proxies) received[static_cast<int>(path)].push_back(p->requests());
  }

  const std::set<std::string> plain = {"Host: 127.0.0.1:47801", "User-Agent: vetra/1.1.3",
                                       "Accept-Encoding: gzip", "Connection: close"};
  for (size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE(std::string("line ") + lines[i].user + (lines[i].ipv6 ? "[::1]" : "127.0.0.1") +
                 ":PORT");
    const std::string& own = received[0][i];
    const std::string& alone = received[1][i];
    EXPECT_EQ(own, alone);
    // One request: the request line in absolute form, the headers, the empty line.
    const std::string requestLine = "GET http://127.0.0.1:47801/ HTTP/1.1\r\n";
    ASSERT_EQ(alone.compare(0, requestLine.size(), requestLine), 0) << alone;
    ASSERT_GE(alone.size(), requestLine.size() + 4);
    ASSERT_EQ(alone.find("\r\n\r\n"), alone.size() - 4) << alone;
    std::multiset<std::string> headers;
    for (size_t at = requestLine.size(), end; (end = alone.find("\r\n", at)) < alone.size() - 2;
         at = end + 2)
      headers.insert(alone.substr(at, end - at));
    std::multiset<std::string> expected(plain.begin(), plain.end());
    if (lines[i].authorization) expected.insert(lines[i].authorization);
    EXPECT_EQ(headers, expected);
  }
}

// After a redirect too the proxy receives the same requests from both paths: in HTTP/1.0
// after an HTTP/1.0 answer, and with the credentials of a Location only on the first host.
TEST(Request, SameBytesAfterRedirects) {
  TempDir dir;
  for (const char* row : {"redirect", "redirect_http10", "redirect_credentials_elsewhere",
                          "redirect_credentials_same_host"}) {
    SCOPED_TRACE(row);
    std::string received[2];
    for (ProbePath path : {ProbePath::Own, ProbePath::Libcurl}) {
      ScriptedProxy proxy(row, dir);
      std::string in = dir.file(std::string(row) + "-in-" + pathName(path));
      std::string out = dir.file(std::string(row) + "-out-" + pathName(path));
      writeFile(in, proxy.address() + "\n");
      RunResult r = runVetra({in, out, kLimit}, pathEnv(path));
      EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 1) << r.out;
      received[static_cast<int>(path)] = proxy.requests();
    }
    EXPECT_EQ(received[0], received[1]);
    const bool http10 = std::string(row) == "redirect_http10";
    EXPECT_NE(received[1].find(http10 ? "GET http://127.0.0.1:47801/ok HTTP/1.0\r\n"
                                      : "/ok HTTP/1.1\r\n"),
              std::string::npos)
        << received[1];
    const bool credentials = std::string(row) == "redirect_credentials_same_host";
    EXPECT_EQ(received[1].find("Authorization: Basic dXM6cHc=") != std::string::npos,
              credentials)
        << received[1];
  }
}

}  // namespace
}  // namespace fixtures
