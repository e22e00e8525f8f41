// The ad feed at the end of a run: the real binary against the HTTPS ad service on
// loopback, directly and through tinyproxy, with the whole console text checked.
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "report_helpers.h"

namespace fixtures {
namespace {

// The two prefixes that come before a failed feed's message; the expected texts below append the
// message to one of them.
const char kFetchFailed[] = "获取广告信息失败: ";
const char kParseFailed[] = "解析广告信息失败: ";

// An empty list: the run goes straight to the summary and the feed.
struct EmptyRun {
  TempDir dir;
  // Declared after dir, so dir already exists when these paths are built, since members are
  // initialised in declaration order.
  std::string in = dir.file("in.txt");
  std::string out = dir.file("out.txt");
  EmptyRun() { writeFile(in, ""); }

  // What follows the summary block; fails the test when the block is not all there.
  std::string feedText(const std::vector<std::string>& env) const {
    // The run uses the same 3s limit that the summary block below is built with; with an empty
    // list the block has no figures.
    RunResult r = runVetra({in, out, "3s"}, env);
    EXPECT_EQ(r.status, 0) << "killed or failed";
    std::string block = summaryBlock("3s", {}, out);
    std::string text = withoutRunTime(r.out);
    // The comparison gives 0 only when text starts with the whole block; otherwise the full text
    // is returned, so the caller's own check also prints it.
    if (text.compare(0, block.size(), block) != 0) {
      ADD_FAILURE() << "summary block missing:\n" << r.out;
      return text;
    }
    return text.substr(block.size());
  }
};

TEST(AdFeed, Bodies) {
  TempDir dir;
  std::string big = dir.file("big.json");
  // 2 << 20 is 2097152 spaces, twice the 1048576-byte cap named in the last case; inside brackets
  // it would otherwise parse as an empty array.
  writeFile(big, "[" + std::string(2 << 20, ' ') + "]");
  // Keys match in any case ("ID", "Message", "iD", "MESSAGE") and extra fields are ignored; the ad
  // without a message and the null entry each give an empty line, so five entries give five lines.
  const std::string twoAds =
      R"([{"id":1,"message":"第一条"},{"ID":2,"Message":"two\nlines"},{"id":3},null,)"
      R"({"iD":4,"MESSAGE":"last","extra":[1,{"x":null}]}])";
  const std::string twoAdsText =
      adLine("第一条") + adLine("two\nlines") + adLine("") + adLine("") + adLine("last");
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string expected;  // after the summary block
  } cases[] = {
      {"ads", {"--body", twoAds}, twoAdsText},
      {"empty list", {"--body", "[]"}, ""},
      {"null", {"--body", "null"}, ""},
      {"error status, valid list",
       {"--status", "500", "--body", R"([{"message":"m"}])"},
       adLine("m")},
      {"gzip", {"--gzip", "--body", twoAds}, twoAdsText},
      {"trailing bytes", {"--body", R"([{"message":"m"}] <html>)"}, adLine("m")},
      {"endless body",
       {"--endless", "--body", R"([{"message":"m \"]} \\"}])"},
       adLine("m \"]} \\")},
      {"nine redirects", {"--redirects", "9", "--body", R"([{"message":"m"}])"}, adLine("m")},
      {"ten redirects",
       {"--redirects", "10"},
       kFetchFailed + std::string("Maximum (9) redirects followed\n")},
      {"single object",
       {"--body", R"({"id":1,"message":"m"})"},
       kParseFailed + std::string("the ad list is an object, not an array\n")},
      {"second id a string",
       {"--body", R"([{"id":1,"message":"a"},{"id":"2","message":"b"}])"},
       kParseFailed + std::string("\"id\" of ad 2 is a string, not an integer\n")},
      {"404 page",
       {"--status", "404", "--body", "<html>not found</html>"},
       kParseFailed + std::string("parse error at line 1, column 1: syntax error while parsing "
                                  "value - invalid literal; last read: '<'\n")},
      {"empty body",
       {"--body", ""},
       kParseFailed + std::string("parse error at line 1, column 1: syntax error while parsing "
                                  "value - unexpected end of input; expected '[', '{', or a "
                                  "literal\n")},
      // The feed is outside text: what would act on a terminal (erase the screen, move the
      // cursor, colour, rename the window, a C1 CSI) is shown, not obeyed; a line feed
      // and a tab stay as they are.
      {"control characters",
       {"--body",
        R"([{"message":"\u001b[2J\u001b[H\u001b]0;t\u0007\r\u009b2J\u007f\tend\nnext"}])"},
       adLine(R"(\u001b[2J\u001b[H\u001b]0;t\u0007\u000d\u009b2J\u007f)"
              "\tend\nnext")},
      {"larger than the cap",
       {"--body-file", big},
       kParseFailed + std::string("the ad list is larger than 1048576 bytes\n")},
  };
  // One empty list serves every case; only the service started for each case changes.
  EmptyRun run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle is kept in service for the loop body, so the case's run talks to this case's
    // service.
    auto service = startAdService(c.options);
    EXPECT_EQ(run.feedText(trustingEnv()), c.expected);
  }
}

TEST(AdFeed, NothingListening) {
  // Nothing is started here, so the connection to 47802, the port the service uses elsewhere in
  // this file, is refused; the elapsed milliseconds vary, hence the regex.
  std::string text = EmptyRun().feedText(trustingEnv());
  EXPECT_TRUE(std::regex_match(text, std::regex(std::string(kFetchFailed) +
                                                "Failed to connect to 127\\.0\\.0\\.1 port 47802 "
                                                "after [0-9]+ ms: Couldn't connect to server\n")))
      << text;
}

TEST(AdFeed, TrustStore) {
  // One service serves every case; only the environment given to the run decides whether its
  // certificate is trusted.
  auto service = startAdService({"--body", R"([{"message":"m"}])"});
  TempDir empty;
  const std::string unknownIssuer =
      kFetchFailed +
      std::string("SSL certificate problem: unable to get local issuer certificate\n");
  // With adEnv, an empty list trusts only the system store, as the second case shows; a missing
  // SSL_CERT_FILE still leaves SSL_CERT_DIR in use, while a readable bundle beside a directory
  // without the CA does not trust it.
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string expected;
  } cases[] = {
      {"SSL_CERT_FILE", {"SSL_CERT_FILE=" + testCa().ca()}, adLine("m")},
      {"system store only", {}, unknownIssuer},
      {"SSL_CERT_DIR beside the usual bundle", {"SSL_CERT_DIR=" + testCa().certDir()}, adLine("m")},
      {"unreadable SSL_CERT_FILE, SSL_CERT_DIR",
       {"SSL_CERT_FILE=" + empty.file("missing.pem"), "SSL_CERT_DIR=" + testCa().certDir()},
       adLine("m")},
      {"SSL_CERT_DIR without the CA",
       {"SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt", "SSL_CERT_DIR=" + empty.path()},
       unknownIssuer},
  };
  EmptyRun run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.feedText(adEnv(c.env)), c.expected);
  }
}

// A server that takes the connection and then stays silent ends the feed by the
// handshake limit (no TLS at all) or by the whole-request limit (no answer).
TEST(AdFeed, SilentServiceEndsTheRun) {
  const struct {
    const char* name;
    const char* option;
    std::string expected;  // a pattern
  } cases[] = {
      {"no handshake", "--silent", "TLS handshake timeout\n"},
      {"no answer", "--hang",
       "Operation timed out after [0-9]+ milliseconds with 0 bytes received\n"},
  };
  EmptyRun run;
  // Each case starts its own service, because the two options make it fail in different ways.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = startAdService({c.option});
    std::string text = run.feedText(trustingEnv());
    // The prefix has no regex special characters, so it joins the pattern unescaped, and the
    // [0-9]+ in the pattern absorbs the varying times.
    EXPECT_TRUE(std::regex_match(text, std::regex(kFetchFailed + c.expected))) << text;
  }
}

// tinyproxy allowed to tunnel to the feed's port only; its log shows each tunnel.
class Tinyproxy {
 public:
  // port_ comes before log_ and server_ in the class, so the port is chosen before the config that
  // names it is written.
  explicit Tinyproxy(const TempDir& dir) : port_(freePort()), log_(dir.file("tinyproxy.log")) {
    std::string conf = dir.file("tinyproxy.conf");
    // Only loopback may connect, ConnectPort lets CONNECT reach only the feed's port 47802, and
    // LogLevel Connect writes each tunnel to the log that tunnels() reads.
    writeFile(conf, "Port " + std::to_string(port_) +
                        "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        "ConnectPort 47802\nLogLevel Connect\nLogFile \"" +
                        log_ + "\"\n");
    server_ = std::make_unique<ScopedServer>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, false);
    // The check fails the test without throwing, so a proxy that did not start shows up as failed
    // cases rather than as a crash.
    EXPECT_TRUE(server_->ok() && waitForPort(port_)) << "tinyproxy did not start";
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Tunnels opened to the feed so far.
  int tunnels() const {
    std::string log = readFile(log_);
    int n = 0;
    // The trailing space keeps a longer port that begins with 47802 from matching; ++at restarts
    // the search one byte past each hit, so no hit is counted twice.
    for (size_t at = 0; (at = log.find("CONNECT 127.0.0.1:47802 ", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

 private:
  int port_;
  std::string log_;
  std::unique_ptr<ScopedServer> server_;
};

TEST(AdFeed, ProxyFromEnvironment) {
  TempDir dir;
  Tinyproxy proxy(dir);
  auto service = startAdService({"--body", R"([{"message":"m"}])"});
  // With its scheme; one case below passes the bare address instead.
  const std::string url = "http://" + proxy.address();
  const std::string refused =
      kFetchFailed +
      std::string("refusing to use HTTP_PROXY in a CGI process (REQUEST_METHOD is set)\n");
  // A NO_PROXY entry with another port does not bypass the proxy; in a CGI process (REQUEST_METHOD
  // set and non-empty) HTTPS_PROXY is still used but HTTP_PROXY is refused.
  const struct {
    const char* name;
    std::vector<std::string> env;
    bool tunnelled;
    std::string expected;
  } cases[] = {
      {"HTTPS_PROXY", {"HTTPS_PROXY=" + url}, true, adLine("m")},
      {"https_proxy without scheme", {"https_proxy=" + proxy.address()}, true, adLine("m")},
      {"HTTPS_PROXY before HTTP_PROXY",
       {"HTTPS_PROXY=" + url, "HTTP_PROXY=http://127.0.0.1:9"},
       true,
       adLine("m")},
      {"HTTP_PROXY when HTTPS_PROXY does not parse",
       {"HTTPS_PROXY=http://[bad", "HTTP_PROXY=" + url},
       true,
       adLine("m")},
      {"NO_PROXY address", {"HTTPS_PROXY=" + url, "NO_PROXY=127.0.0.1"}, false, adLine("m")},
      {"no_proxy block with others",
       {"HTTPS_PROXY=" + url, "no_proxy=ads.example, 127.0.0.0/8"},
       false,
       adLine("m")},
      {"NO_PROXY other port", {"HTTPS_PROXY=" + url, "NO_PROXY=127.0.0.1:443"}, true, adLine("m")},
      {"HTTPS_PROXY in CGI", {"HTTPS_PROXY=" + url, "REQUEST_METHOD=GET"}, true, adLine("m")},
      {"HTTP_PROXY in CGI", {"HTTP_PROXY=" + url, "REQUEST_METHOD=GET"}, false, refused},
      {"HTTP_PROXY with empty REQUEST_METHOD",
       {"HTTP_PROXY=" + url, "REQUEST_METHOD="},
       true,
       adLine("m")},
  };
  EmptyRun run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log builds up across cases, so only the difference over one run counts: 1 when the feed
    // went through the proxy, 0 when it went around it or was refused.
    int before = proxy.tunnels();
    EXPECT_EQ(run.feedText(trustingEnv(c.env)), c.expected);
    EXPECT_EQ(proxy.tunnels() - before, c.tunnelled ? 1 : 0);
  }
}

}  // namespace
}  // namespace fixtures
