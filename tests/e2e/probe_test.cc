// Probing through real proxies (tinyproxy, squid) in front of the loopback judge, and
// through the stub proxy for answers no real proxy gives on demand.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_helpers.h"
#include "name_server.h"
#include "real_proxies.h"

namespace fixtures {
namespace {

const char kJudgeRequest[] = "GET http://127.0.0.1:47801/ HTTP/1.1";

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// How the list names its proxies: by their addresses, or by names a real name server
// (dnsmasq) gives those addresses for.
enum class Given { Address, Name };

// The real-proxy runs, once on each of the probes' paths: the test build's own reader,
// and libcurl alone; with the proxies given by address, and by name. All must come to
// the same.
class ProbePaths : public testing::TestWithParam<std::tuple<ProbePath, Given>> {
 protected:
  // Starts the name server when the proxies go by name; false (the test skipped) when
  // no name server or private mount namespace can be had.
  bool setUpNames(const TempDir& dir) {
    if (given() == Given::Address) return true;
    dns_ = std::make_unique<Dnsmasq>(dir, hosts_);
    if (!dns_->ok()) return false;
    resolv_ = dns_->resolverConf(dir);
    return !resolv_.empty();
  }
  // The host a line gives for a proxy on 127.0.0.1: the address, or a name of its own,
  // which the name server is given before it starts.
  std::string host(const std::string& name) {
    if (given() == Given::Address) return "127.0.0.1";
    hosts_ += "127.0.0.1 " + name + ".test\n";
    return name + ".test";
  }
  RunResult run(const std::string& in, const std::string& out) {
    std::vector<std::string> argv = {VETRA_BINARY, in, out, kLimit};
    return runProgram(resolv_.empty() ? argv : withResolver(resolv_, argv),
                      pathEnv(std::get<0>(GetParam())), std::chrono::seconds(120));
  }
  Given given() const { return std::get<1>(GetParam()); }

 private:
  std::string hosts_, resolv_;
  std::unique_ptr<Dnsmasq> dns_;
};

constexpr char kNoNames[] = "no name server (dnsmasq), or no private mount namespace for it";

// One run with every kind of proxy at once: which lines work, which count as
// unavailable, and what each proxy received.
TEST_P(ProbePaths, ManyProxiesInOneRun) {
  TempDir dir;
  auto judge = startJudge();
  RealProxy tinyproxy = startTinyproxy(dir);
  std::string tinyproxyLine = host("tinyproxy") + ":" + std::to_string(tinyproxy.port);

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
  std::vector<std::string> lines;
  std::multiset<std::string> working = {tinyproxyLine};
  long long unavailable = 1;  // the dead port below
  for (const auto& c : cases) {
    stubs.push_back(std::make_unique<StubProxy>(c.mode, dir));
    std::string name = "s" + std::to_string(stubs.size()) + "-" + c.mode;
    lines.push_back(c.user + host(name) + ":" + std::to_string(stubs.back()->port()));
    if (c.works) working.insert(lines.back());
    unavailable += c.unavailable;
  }
  lines.push_back(tinyproxyLine);
  lines.push_back(host("dead") + ":" + std::to_string(freePort()));
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(lines));
  if (!setUpNames(dir)) GTEST_SKIP() << kNoNames;

  auto lineFor = [&](std::string_view mode) -> const std::string& {
    size_t i = 0;
    while (cases[i].mode != mode) ++i;
    return lines[i];
  };

  RunResult r = run(in, out);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(successSet(r.out), working) << r.out;
  EXPECT_EQ(fileLines(readFile(out)), working);
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), unavailable) << r.out;
  for (const auto& s : successLines(r.out)) {
    SCOPED_TRACE(s.line);
    EXPECT_LE(std::stod(s.time), kLimitSeconds);  // shown time lies within the limit
    if (s.line == lineFor("split")) {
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
  size_t redirect = 0;
  while (cases[redirect].mode != std::string_view("redirect")) ++redirect;
  std::vector<Request> redirected = stubs[redirect]->requests();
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
  std::string line = host("squid") + ":" + std::to_string(squid.port);
  if (!setUpNames(dir)) GTEST_SKIP() << kNoNames;
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, line + "\n");
  RunResult r = run(in, out);
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{line}) << r.out;
  EXPECT_EQ(readFile(out), line + "\n");
}

INSTANTIATE_TEST_SUITE_P(Probe, ProbePaths,
                         testing::Combine(testing::Values(ProbePath::Own, ProbePath::Libcurl),
                                          testing::Values(Given::Address, Given::Name)),
                         [](const testing::TestParamInfo<ProbePaths::ParamType>& info) {
                           return pathName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Given::Name ? "_by_name" : "");
                         });

}  // namespace
}  // namespace fixtures
