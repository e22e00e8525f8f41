// What the probes spread over several loops could break: the order of the output file
// against the console, the counts when Ctrl-C cuts every loop short, and a list that
// gives work to one loop only. (A single loop, as under `taskset -c 0`, passes too.)
#include <signal.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

using std::chrono::seconds;

// "u0@A", "u0@B", "u0@C", "u1@A", ...: distinct lines taking the proxies in turn, so
// every loop gets some of each kind.
std::vector<std::string> interleaved(int rounds,
                                     std::initializer_list<const StubProxy*> proxies) {
  std::vector<std::string> lines;
  for (int i = 0; i < rounds; ++i)
    for (const StubProxy* p : proxies)
      lines.push_back("u" + std::to_string(i) + "@" + p->address());
  return lines;
}

// Hundreds of working proxies answering together, at once and 0.3 s or 1 s later: the
// output file lists them in exactly the order of their success lines.
TEST(Loops, OutputFileFollowsTheOrderOfTheSuccessLines) {
  TempDir dir;
  StubProxy quick("marker", dir), split("split", dir), slow("slow", dir);
  std::vector<std::string> lines = interleaved(150, {&quick, &split, &slow});
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(lines));

  RunResult r = runVetra({in, out, "10s"});

  EXPECT_EQ(r.status, 0);
  std::vector<std::string> shown;
  for (const auto& s : successLines(r.out)) shown.push_back(s.line);
  EXPECT_EQ(shown.size(), lines.size());
  EXPECT_EQ(orderedLines(readFile(out)), shown);
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), static_cast<long long>(lines.size())) << r.out;
}

// Ctrl-C with probes in flight and answers coming in: every line is counted once, as
// working or failed; the working ones are exactly those shown and written.
TEST(Loops, CountsStayExactUnderCtrlC) {
  TempDir dir;
  StubProxy quick("marker", dir), slow("slow", dir), silent("silent", dir);
  std::vector<std::string> lines = interleaved(200, {&quick, &slow, &silent});
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(lines));

  LiveRun run({VETRA_BINARY, in, out, "60s"});
  ASSERT_TRUE(run.waitFor(kSuccessHead, seconds(10))) << run.out();
  run.signal(SIGINT);
  RunResult r = run.finish(seconds(10));

  EXPECT_EQ(r.status, 0) << describe(run.waitStatus()) << "\n" << r.out;
  std::multiset<std::string> shown = successSet(r.out);
  EXPECT_FALSE(shown.empty());
  EXPECT_EQ(fileLines(readFile(out)), shown);
  EXPECT_EQ(summaryFigure(r.out, " 本次检查代理数量: "), static_cast<long long>(lines.size()))
      << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), static_cast<long long>(shown.size())) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "),
            static_cast<long long>(lines.size() - shown.size()))
      << r.out;
}

// Lists that give one loop work and the others none, or only work that ends before any
// traffic: the run ends as soon as the one probe does, far from its 30 s limit, with
// the right figures.
TEST(Loops, ListWithWorkForOneLoopEndsPromptly) {
  TempDir dir;
  StubProxy good("marker", dir);
  std::vector<std::string> malformed, noTraffic, repeats;
  for (int i = 0; i < 10000; ++i) malformed.push_back("no port " + std::to_string(i));
  for (int i = 0; i < 1000; ++i) noTraffic.push_back("127.0.0.1:" + std::to_string(70000 + i));
  for (int i = 0; i < 1000; ++i) repeats.push_back(good.address());
  struct Figures {
    long long total, duplicates, working, failed;
  };
  struct Case {
    const char* name;
    std::string list;
    Figures figures;
  } cases[] = {
      {"a single line", good.address() + "\n", {1, 0, 1, 0}},
      {"amid lines that start no probe",
       joinLines(malformed) + good.address() + "\n" + joinLines(malformed), {10001, 10000, 1, 0}},
      {"amid probes that end before any traffic",
       joinLines(noTraffic) + good.address() + "\n", {1001, 0, 1, 1000}},
      {"the same line 1000 times", joinLines(repeats), {1, 999, 1, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = dir.file("in" + std::to_string(n)), out = dir.file("out" + std::to_string(n));
    ++n;
    writeFile(in, c.list);
    RunResult r = runVetra({in, out, "30s"});

    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.seconds, 10.0) << "the proxy answers at once; the limit is 30 s";
    EXPECT_EQ(readFile(out), good.address() + "\n");
    EXPECT_EQ(summaryFigure(r.out, " 本次检查代理数量: "), c.figures.total) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 重复代理数量: "), c.figures.duplicates) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), c.figures.working) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), c.figures.failed) << r.out;
  }
}

}  // namespace
}  // namespace fixtures
