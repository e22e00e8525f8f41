// Nothing outside the proxies decides what the probing finds or how long it takes: a
// reader of the console that stops reading, a Ctrl-C while the loop is busy, a name
// server that never answers, a low limit on open files.
#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "name_server.h"

namespace fixtures {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const char kSuccessEnd[] = "s]\033[0m\n";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}


// A reader of standard output that stops reading for longer than the time limit while
// working proxies answer (a pager, a slow link, Ctrl-S on a terminal). The first
// proxies' long lines fill the pipe at once; the others answer a second later, while
// nothing is read. Once the reader reads again, every one of them is there.
TEST(Stalls, ConsoleReaderPausingPastTheLimitLosesNoWorkingProxy) {
  TempDir dir;
  StubProxy quick("marker", dir), slow("slow", dir);
  std::vector<std::string> lines = namedLines("q" + std::string(1000, 'x'), 100, quick.address());
  for (const auto& l : namedLines("s", 200, slow.address())) lines.push_back(l);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(lines));

  LiveRun run({VETRA_BINARY, in, out, "10s"});
  ASSERT_TRUE(run.ok());
  std::this_thread::sleep_for(seconds(13));  // the pause under test: past the 10 s limit
  RunResult r = run.finish(seconds(30));

  EXPECT_EQ(r.status, 0) << describe(run.waitStatus());
  const std::multiset<std::string> all(lines.begin(), lines.end());
  std::multiset<std::string> shown = successSet(r.out);
  EXPECT_TRUE(shown == all) << shown.size() << " of " << all.size() << " shown";
  std::multiset<std::string> written = fileLines(readFile(out));
  EXPECT_TRUE(written == all) << written.size() << " of " << all.size() << " written";
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 300);
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0);
  EXPECT_EQ(slow.requests().size(), 200u);
}

// A distinct address on which nothing listens: 127.1.x.y, port 1, refused at once.
std::string refusingAddress(int i) {
  return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":1";
}

// Ctrl-C while the loop is busy with a long list of proxies that refuse at once: the
// run stops there, with the summary and a normal exit. The silent proxy would hold an
// uninterrupted run for a whole minute, so only the interrupt can end it in time.
TEST(Stalls, CtrlCWhileTheLoopIsBusyEndsTheRunAtOnce) {
  TempDir dir;
  StubProxy good("marker", dir), silent("silent", dir);
  constexpr int kRefusing = 300000;
  std::string list = good.address() + "\n" + silent.address() + "\n";
  for (int i = 0; i < kRefusing; ++i) list += refusingAddress(i) + "\n";
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, list);

  LiveRun run({VETRA_BINARY, in, out, "60s"}, kDirectAdFeed);
  ASSERT_TRUE(run.waitFor(kSuccessEnd, seconds(10))) << run.out();
  Clock::time_point signalled = Clock::now();
  run.signal(SIGINT);
  RunResult r = run.finish(seconds(20));
  double afterSignal = secondsSince(signalled);

  EXPECT_EQ(r.status, 0) << describe(run.waitStatus()) << "\n" << r.out;
  EXPECT_LT(afterSignal, 5.0) << "the run went on after Ctrl-C";
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
  EXPECT_EQ(readFile(out), good.address() + "\n");
  // Every line read counts once: the one that worked, the rest failed or cut short.
  std::optional<long long> total = summaryFigure(r.out, " 本次检查代理数量: ");
  ASSERT_TRUE(total) << r.out;
  EXPECT_GE(*total, 2);
  EXPECT_LE(*total, kRefusing + 2);
  EXPECT_EQ(summaryFigure(r.out, " 重复代理数量: "), 0) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 1) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), *total - 1) << r.out;
}

// Host-name proxies whose lookups never end, the resolver giving up after 150 s at the
// earliest (five tries of 30 s), beside an IP proxy that works: the IP proxy is found,
// and the probing ends near its 10 s limit, not when the resolver gives up. One name, or
// many (fewer than the probes the program lets look names up at once). Starting 300
// lookup threads is slow under ThreadSanitizer on a busy machine, hence the wide bound.
TEST(Stalls, SilentNameServerHoldsNothingPastTheLimit) {
  SilentNameServer dns;
  if (!dns.ok()) GTEST_SKIP() << "cannot bind UDP " << SilentNameServer::kAddress << ":53";
  TempDir dir;
  std::string resolv = silentResolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;

  StubProxy good("marker", dir);
  struct Case {
    const char* name;
    int names;
  } cases[] = {{"one host name", 1}, {"300 host names", 300}};
  std::vector<std::future<RunResult>> runs;
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (int i = 0; i < c.names; ++i)
      lines.push_back("n" + std::to_string(i) + ".slow.example:3128");
    lines.push_back(good.address());
    std::string in = dir.file(std::string("in-") + c.name);
    std::string out = dir.file(std::string("out-") + c.name);
    writeFile(in, joinLines(lines));
    // Both at once, to wait out the limit only once.
    runs.push_back(std::async(std::launch::async, [=] {
      return runProgram(withResolver(resolv, {VETRA_BINARY, in, out, "10s"}), kDirectAdFeed,
                        seconds(90));
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    RunResult r = runs[i].get();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_LT(r.seconds, 50.0) << "the limit is 10 s, the resolver gives up after 150 s";
    EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
    EXPECT_EQ(readFile(dir.file(std::string("out-") + cases[i].name)), good.address() + "\n");
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), cases[i].names) << r.out;
  }
  EXPECT_TRUE(dns.asked()) << "the lookups went elsewhere: the test proves nothing";
}

// 100 descriptors, soft and hard: twenty proxies that never answer and one that works,
// listed last. All of them fit at once, so the run takes about one limit, not one per
// proxy, and the working one is found.
TEST(Stalls, LowDescriptorLimitStillProbesAllAtOnce) {
  TempDir dir;
  StubProxy good("marker", dir), silent("silent", dir);
  std::vector<std::string> lines = namedLines("s", 20, silent.address());
  lines.push_back(good.address());
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(lines));

  RunResult r = runProgram({"/bin/sh", "-c", "ulimit -n 100 && exec \"$0\" \"$@\"", VETRA_BINARY,
                            in, out, "10s"},
                           kDirectAdFeed, seconds(100));

  EXPECT_EQ(r.status, 0) << "killed after " << r.seconds << " s";
  EXPECT_LT(r.seconds, 50.0) << "one limit is 10 s; one after the other would take 200 s";
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
  EXPECT_EQ(readFile(out), good.address() + "\n");
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 20) << r.out;
  EXPECT_EQ(silent.requests().size(), 20u);
}

}  // namespace
}  // namespace fixtures
