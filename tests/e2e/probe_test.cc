// Probing through real proxies (tinyproxy, squid) in front of the loopback judge, and
// through the stub proxy for answers no real proxy gives on demand.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

const char kJudgeRequest[] = "GET http://127.0.0.1:47801/ HTTP/1.1";

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A real proxy started in the foreground with a config written for this test.
struct RealProxy {
  int port = 0;
  std::unique_ptr<ScopedServer> server;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

RealProxy startTinyproxy(const TempDir& dir) {
  RealProxy p;
  p.port = freePort();
  std::string conf = dir.file("tinyproxy.conf");
  writeFile(conf, "Port " + std::to_string(p.port) +
                      "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 100\n"
                      "LogLevel Error\nLogFile \"" + dir.file("tinyproxy.log") + "\"\n");
  p.server = std::make_unique<ScopedServer>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, false);
  EXPECT_TRUE(p.server->ok() && waitForPort(p.port)) << "tinyproxy did not start";
  return p;
}

// Squid drops root for its own user, so its files live in a directory anyone may
// write; it is pointed at no name server, and its pinger stays off.
RealProxy startSquid(const TempDir& dir) {
  RealProxy p;
  p.port = freePort();
  std::string home = dir.file("squid");
  fs::create_directory(home);
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  fs::permissions(home, fs::perms::all);
  std::string conf = home + "/squid.conf";
  writeFile(conf, "http_port 127.0.0.1:" + std::to_string(p.port) +
                      "\nacl loopback src 127.0.0.1/32\nhttp_access allow loopback\n"
                      "http_access deny all\ncache deny all\ncache_mem 8 MB\n"
                      "pid_filename " + home + "/squid.pid\n"
                      "access_log stdio:" + home + "/access.log\n"
                      "cache_log " + home + "/cache.log\n"
                      "cache_store_log none\ncoredump_dir " + home + "\n"
                      "pinger_enable off\nshutdown_lifetime 0 seconds\n"
                      "dns_nameservers 127.0.0.1\nvisible_hostname vetra-test\n");
  p.server = std::make_unique<ScopedServer>(
      std::vector<std::string>{"squid", "-N", "-f", conf}, false);
  if (!p.server->ok() || !waitForPort(p.port, std::chrono::seconds(30))) p.port = 0;
  return p;
}

// The real-proxy runs, once on each of the probes' paths: the test build's own reader,
// and libcurl alone. Both must come to the same.
class ProbePaths : public testing::TestWithParam<ProbePath> {};

// One run with every kind of proxy at once: which lines work, which count as
// unavailable, and what each proxy received.
TEST_P(ProbePaths, ManyProxiesInOneRun) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy tinyproxy = startTinyproxy(dir);

  struct Case {
    const char* mode;
    const char* user;  // prefix of the line
    bool works;
    bool unavailable;
    size_t requests;
  } cases[] = {
      {"marker", "", true, false, 1},
      {"marker", "user@", true, false, 1},
      {"status407", "", false, true, 1},
      {"nomarker", "", false, false, 1},  // neither working nor failed
      {"redirect", "", true, false, 2},
      {"chain", "", false, true, 10},     // the 10th redirect ends it
      {"chain9", "", true, false, 10},    // the 10th request gets the page
      {"gzip", "", true, false, 1},
      {"stalled", "", false, true, 1},    // body after a minute
      {"silent", "", false, true, 1},
      {"split", "", true, false, 1},      // marker across two chunks
  };
  std::vector<std::unique_ptr<StubProxy>> stubs;
  std::string list;
  std::multiset<std::string> working = {tinyproxy.address()};
  long long unavailable = 1;  // the dead port below
  for (const auto& c : cases) {
    stubs.push_back(std::make_unique<StubProxy>(c.mode, dir));
    std::string line = c.user + stubs.back()->address();
    list += line + "\n";
    if (c.works) working.insert(line);
    unavailable += c.unavailable;
  }
  list += tinyproxy.address() + "\n127.0.0.1:" + std::to_string(freePort()) + "\n";
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, list);

  auto stubFor = [&](std::string_view mode) -> const StubProxy& {
    size_t i = 0;
    while (cases[i].mode != mode) ++i;
    return *stubs[i];
  };

  RunResult r = runVetra({in, out, kLimit}, pathEnv(GetParam()));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(successSet(r.out), working) << r.out;
  EXPECT_EQ(fileLines(readFile(out)), working);
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), unavailable) << r.out;
  for (const auto& s : successLines(r.out)) {
    SCOPED_TRACE(s.line);
    EXPECT_LE(std::stod(s.time), kLimitSeconds);  // shown time lies within the limit
    if (s.line == stubFor("split").address()) {
      EXPECT_GE(std::stod(s.time), 0.3);  // the time spans the whole body
    }
  }

  const std::vector<std::string> plain = {"Host: 127.0.0.1:47801", "User-Agent: vetra/1.1.3",
                                          "Accept-Encoding: gzip", "Connection: close"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.mode) + " " + c.user);
    std::vector<Request> seen = stubs[i]->requests();
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen[0].line, kJudgeRequest);
    std::vector<std::string> headers = plain;
    if (*c.user) headers.push_back("Proxy-Authorization: Basic dXNlcjo=");
    for (const auto& req : seen) {
      SCOPED_TRACE(req.line);
      EXPECT_TRUE(req.line.rfind("GET http://127.0.0.1:47801/", 0) == 0);
      EXPECT_EQ(sorted(req.headers), sorted(headers));
    }
  }
  std::vector<Request> redirected = stubFor("redirect").requests();
  if (redirected.size() == 2) {
    EXPECT_EQ(redirected[1].line, "GET http://127.0.0.1:47801/ok HTTP/1.1");
  }
}

// Zero and negative limits mean no limit: a body that comes after 3 s still counts.
// Both runs go at once, to wait out the late body only once.
TEST(Probe, NoTimeLimitWaitsForALateBody) {
  TempDir dir;
  StubProxy late("late", dir);
  std::string in = dir.file("in");
  writeFile(in, late.address() + "\n");
  const char* limits[] = {"0", "-1s"};
  std::vector<std::future<RunResult>> runs;
  for (const char* limit : limits)
    runs.push_back(std::async(std::launch::async, [&, limit] {
      return runVetra({in, dir.file(std::string("out") + limit), limit});
    }));
  for (size_t i = 0; i < std::size(limits); ++i) {
    SCOPED_TRACE(limits[i]);
    RunResult r = runs[i].get();
    std::vector<Success> shown = successLines(r.out);
    ASSERT_EQ(shown.size(), 1u) << r.out;
    EXPECT_EQ(shown[0].line, late.address());
    EXPECT_GE(std::stod(shown[0].time), 3.0);
    EXPECT_EQ(readFile(dir.file(std::string("out") + limits[i])), late.address() + "\n");
  }
}

TEST_P(ProbePaths, ThroughSquid) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy squid = startSquid(dir);
  if (squid.port == 0) GTEST_SKIP() << "squid did not start within 30 s";
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, squid.address() + "\n");
  RunResult r = runVetra({in, out, kLimit}, pathEnv(GetParam()));
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{squid.address()}) << r.out;
  EXPECT_EQ(readFile(out), squid.address() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Probe, ProbePaths, testing::Values(ProbePath::Own, ProbePath::Libcurl),
                         [](const testing::TestParamInfo<ProbePath>& info) {
                           return pathName(info.param);
                         });

}  // namespace
}  // namespace fixtures
