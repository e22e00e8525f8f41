// Proxies that answer in every wrong way at once, next to a good one: each hostile
// proxy counts as unavailable and is not written, whatever its page carries, and the
// good one is found all the same. A body past the cap is the exception: the reading
// stops there and the page is judged on what was read, so an endless page or a gzip
// bomb whose marker comes first works, at the cost of one capped read.
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

const char kGet[] = "GET http://127.0.0.1:47801/ HTTP/1.1";
const char kGetB[] = "GET http://127.0.0.1:47801/b HTTP/1.1";
const char kConnect[] = "CONNECT 127.0.0.1:47801 HTTP/1.1";

// hostile_proxy.py with its listeners: which address acts how, and what each got.
class HostileProxies {
 public:
  HostileProxies(const TempDir& dir, int count, const std::vector<std::string>& modes)
      : list_(dir.file("hostile.list")), log_(dir.file("hostile.log")) {
    std::vector<std::string> argv = {python(), fixturePath("hostile_proxy.py"), list_, log_,
                                     std::to_string(count)};
    argv.insert(argv.end(), modes.begin(), modes.end());
    server_ = std::make_unique<ScopedServer>(argv);
    EXPECT_TRUE(server_->ok()) << "hostile proxies did not start";
    std::istringstream in(readFile(list_));
    for (std::string address, mode; in >> address >> mode;) listeners_.push_back({address, mode});
  }

  struct Listener {
    std::string address;
    std::string mode;
  };
  const std::vector<Listener>& listeners() const { return listeners_; }

  // The request lines each address received, in order, keyed by its port.
  std::map<std::string, std::vector<std::string>> requests() const {
    std::map<std::string, std::vector<std::string>> byAddress;
    std::istringstream in(readFile(log_));
    for (std::string port, line; in >> port && std::getline(in, line);)
      byAddress["127.0.0.1:" + port].push_back(line.substr(1));
    return byAddress;
  }

 private:
  std::string list_;
  std::string log_;
  std::unique_ptr<ScopedServer> server_;
  std::vector<Listener> listeners_;
};

// The peak resident size of the program, in kilobytes, as /usr/bin/time reports it.
long peakKilobytes(const std::string& timeOutput) {
  long kb = -1;
  std::sscanf(timeOutput.c_str(), "%ld", &kb);
  return kb;
}

// Runs every hostile listener and then `good` with kLimit, and checks that the
// good proxy works, shown within the limit, and that it and `alsoWorking` alone are
// shown and written.
RunResult runBesideGood(const TempDir& dir, const HostileProxies& hostile,
                        const std::string& good, std::multiset<std::string> alsoWorking = {}) {
  std::string list;
  for (const auto& l : hostile.listeners()) list += l.address + "\n";
  list += good + "\n";
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, list);

  RunResult r = runVetra({in, out, kLimit}, {}, std::chrono::seconds(60));

  EXPECT_EQ(r.status, 0) << "killed after " << r.seconds << " s";
  std::multiset<std::string> working = std::move(alsoWorking);
  working.insert(good);
  EXPECT_EQ(successSet(r.out), working) << r.out;
  for (const auto& s : successLines(r.out)) {
    if (s.line == good) {
      EXPECT_LE(std::stod(s.time), kLimitSeconds);
    }
  }
  EXPECT_EQ(fileLines(readFile(out)), working);
  return r;
}

TEST(Hostile, EachIsJudgedAndTheGoodProxyStillWorks) {
  // What each mode must have received: the redirects are followed, into the https
  // tunnel too, so the refusals are the proxies' own answers.
  struct Case {
    const char* mode;
    bool works;  // the marker within the capped read
    std::vector<std::string> requests;
  } cases[] = {
      {"endless", true, {kGet}},
      {"gzipbomb", true, {kGet}},
      {"bigheaders", false, {kGet}},
      {"drip", false, {kGet}},
      {"reset", false, {kGet}},
      {"nothttp", false, {kGet}},
      {"loop", false, {kGet, kGetB, kGet, kGetB, kGet, kGetB, kGet, kGetB, kGet, kGetB}},
      {"https403", false, {kGet, kConnect}},
      {"httpsclose", false, {kGet, kConnect}},
  };
  TempDir dir;
  StubProxy good("marker", dir);
  std::vector<std::string> modes;
  for (const auto& c : cases) modes.push_back(c.mode);
  HostileProxies hostile(dir, static_cast<int>(modes.size()), modes);
  ASSERT_EQ(hostile.listeners().size(), modes.size());
  std::multiset<std::string> working;
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].works) working.insert(hostile.listeners()[i].address);

  RunResult r = runBesideGood(dir, hostile, good.address(), working);
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), static_cast<long long>(working.size()) + 1)
      << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "),
            static_cast<long long>(modes.size() - working.size()))
      << r.out;
  auto seen = hostile.requests();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    EXPECT_EQ(seen[hostile.listeners()[i].address], cases[i].requests);
  }
}

// Gzip bombs cost their own probes only, one capped read each: the loop keeps serving
// the others, a proxy that answers in 0.3 s works, and a redirect loop gets its ten
// requests.
TEST(Hostile, GzipBombsDoNotHoldUpOtherProbes) {
  TempDir dir;
  HostileProxies hostile(dir, 6,
                         {"gzipbomb", "gzipbomb", "gzipbomb", "gzipbomb", "gzipbomb", "loop"});
  ASSERT_EQ(hostile.listeners().size(), 6u);
  StubProxy split("split", dir);
  std::multiset<std::string> bombs;
  for (size_t i = 0; i < 5; ++i) bombs.insert(hostile.listeners()[i].address);
  RunResult r = runBesideGood(dir, hostile, split.address(), bombs);
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 1) << r.out;
  EXPECT_EQ(hostile.requests()[hostile.listeners()[5].address].size(), 10u);
}

// The proxy variables of the environment are the ad feed's alone: a probe that went
// around its proxy would find the judge page and call a dead port a working proxy.
TEST(Hostile, EnvironmentDoesNotRouteProbesAroundTheProxy) {
  TempDir dir;
  auto judge = startJudge();
  StubProxy good("marker", dir);
  const std::string dead = "127.0.0.1:" + std::to_string(freePort());
  std::string in = dir.file("in");
  writeFile(in, good.address() + "\n" + dead + "\n");
  const char* settings[] = {"NO_PROXY=*", "no_proxy=127.0.0.1"};
  size_t requests = 0;
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    std::string out = dir.file(std::string("out-") + setting);
    RunResult r = runVetra({in, out, kLimit}, {setting});
    EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
    EXPECT_EQ(readFile(out), good.address() + "\n");
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 1) << r.out;
    EXPECT_EQ(good.requests().size(), ++requests) << "the probe did not go through its proxy";
  }
}

// 200 hostile proxies in one run, then 200 good ones, each under /usr/bin/time. The
// figures are printed for the record; the bound only catches a body kept whole.
TEST(Hostile, PeakMemoryOfTwoHundred) {
  constexpr int kCount = 200;
  TempDir dir;
  HostileProxies hostile(dir, kCount,
                         {"endless", "gzipbomb", "bigheaders", "drip", "reset", "nothttp", "loop",
                          "https403", "httpsclose"});
  ASSERT_EQ(hostile.listeners().size(), static_cast<size_t>(kCount));
  StubProxy good("marker", dir);

  std::string hostileList, goodList;
  for (const auto& l : hostile.listeners()) hostileList += l.address + "\n";
  for (int i = 0; i < kCount; ++i)  // distinct lines, one stub
    goodList += "u" + std::to_string(i) + "@" + good.address() + "\n";
  long long capped = 0;  // endless pages and gzip bombs: the marker within the capped read
  for (const auto& l : hostile.listeners()) capped += l.mode == "endless" || l.mode == "gzipbomb";
  struct Case {
    const char* name;
    std::string list;
    long long working;
    long long unavailable;
  } cases[] = {{"hostile", hostileList, capped, kCount - capped}, {"good", goodList, kCount, 0}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = dir.file(std::string("in-") + c.name);
    std::string out = dir.file(std::string("out-") + c.name);
    std::string peak = dir.file(std::string("peak-") + c.name);
    writeFile(in, c.list);
    RunResult r = runProgram(
        {"/usr/bin/time", "-o", peak, "-f", "%M", VETRA_BINARY, in, out, kLimit}, {},
        std::chrono::seconds(60));
    long kb = peakKilobytes(readFile(peak));
    std::printf("[ figures  ] %d %s proxies: peak resident %ld KB, %.2f s\n", kCount, c.name, kb,
                r.seconds);
    EXPECT_EQ(r.status, 0) << "killed after " << r.seconds << " s";
    EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), c.working) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), c.unavailable) << r.out;
    EXPECT_GT(kb, 0);
    EXPECT_LT(kb, 1024 * 1024) << "peak resident size near a gigabyte";
  }
}

}  // namespace
}  // namespace fixtures
