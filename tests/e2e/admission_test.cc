// More proxies than the process has descriptors for: the probes beyond the budget wait
// for a slot and still get their turn; none is lost or blamed on the proxy.
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

TEST(Admission, ProbesBeyondTheDescriptorBudgetWaitTheirTurn) {
  TempDir dir;
  auto judge = startJudge();
  StubProxy working("marker", dir);
  StubProxy silent("silent", dir);

  // A user name makes each line a proxy of its own while one stub serves them all.
  // Silent and working lines alternate, so slots free up while the rest still wait.
  constexpr int kEach = 80;
  std::string list, expected;
  for (int i = 0; i < kEach; ++i) {
    list += "s" + std::to_string(i) + "@" + silent.address() + "\n";
    std::string line = "w" + std::to_string(i) + "@" + working.address();
    list += line + "\n";
    expected += line + "\n";
  }
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, list);

  // 160 descriptors, soft and hard: the loop and libcurl take about 70 of them, which
  // leaves room for about 60 probes at once. The silent lines hold their slots for the
  // whole limit, so the run takes about two limits.
  RunResult r = runProgram({"/bin/sh", "-c", "ulimit -n 160 && exec \"$0\" \"$@\"", VETRA_BINARY,
                            in, out, kLimit},
                           {}, std::chrono::seconds(120));

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fileLines(readFile(out)), fileLines(expected)) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), kEach) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), kEach) << r.out;
  // Every line got exactly one request: nothing was dropped, nothing retried for show.
  EXPECT_EQ(working.requests().size(), static_cast<size_t>(kEach));
  EXPECT_EQ(silent.requests().size(), static_cast<size_t>(kEach));
}

}  // namespace
}  // namespace fixtures
