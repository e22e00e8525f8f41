// More proxies than the process has descriptors for: the probes beyond the budget wait
// for a slot and still get their turn; none is lost or blamed on the proxy.
#include <regex>
#include <set>
#include <string>
#include <utility>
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

// An open-file limit set low in the caller's shell: too low for a single probe, the run
// is refused at start-up with a word on standard error that names the limit that will
// do; at that limit and above it every working proxy is found, a few at a time, and
// none is blamed for our shortage. Host names take the most descriptors; they are in.
TEST(Admission, OpenFileLimitTooLowForOneProbeIsAStartUpError) {
  TempDir dir;
  StubProxy working("marker", dir);
  std::vector<std::string> lines = namedLines("u", 18, working.address());
  lines.push_back("localhost:" + std::to_string(working.port()));
  lines.push_back("n@localhost:" + std::to_string(working.port()));
  const std::multiset<std::string> all(lines.begin(), lines.end());
  std::string in = dir.file("in");
  writeFile(in, joinLines(lines));
  auto run = [&](int limit, const std::string& tag) {
    std::string out = dir.file("out" + tag), err = dir.file("err" + tag);
    RunResult r = runProgram({"/bin/sh", "-c", "ulimit -n \"$0\" && exec \"$@\" 2>\"$ERR\"",
                              std::to_string(limit), VETRA_BINARY, in, out, kLimit},
                             {"ERR=" + err}, std::chrono::seconds(60));
    return std::make_pair(r, readFile(err));
  };

  static const std::regex refusal(
      "\033\\[1;31mthe open-file limit \\(ulimit -n\\) of ([0-9]+) leaves [0-9]+ "
      "descriptors, and a probe takes [0-9]+: raise it to ([0-9]+) or more\033\\[0m\n");
  // Upward from a limit too low for anything: refused, until the limit works; from there
  // on (a few more, through one loop and then two, each with little room), every run
  // finds every proxy. Never a run that is neither.
  int named = 0, works = 0;
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks open a pipe to test memory, and report a false type error when
  // no descriptor is left for it; AddressSanitizer's own descriptors leave none below 16.
  // The build holds more of its own, so it is still refused up to 22.
  constexpr int kLowest = 16;
#else
  constexpr int kLowest = 12;
#endif
  for (int limit = kLowest; limit <= 64 && (works == 0 || limit <= works + 8); ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    std::string tag = std::to_string(limit);
    auto [r, err] = run(limit, tag);
    EXPECT_EQ(r.status, 0);
    std::smatch m;
    if (works == 0 && std::regex_match(err, m, refusal)) {
      EXPECT_EQ(m[1], std::to_string(limit));
      EXPECT_EQ(r.out, "");
      named = std::stoi(m[2]);
      EXPECT_GT(named, limit);
      continue;
    }
    if (works == 0) works = limit;
    EXPECT_EQ(err, "");
    EXPECT_EQ(successSet(r.out), all) << r.out;
    EXPECT_EQ(fileLines(readFile(dir.file("out" + tag))), all);
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0) << r.out;
  }
  ASSERT_GT(named, 0) << "never refused: the test proves nothing";
  // Once everything of its own could be opened, the figure named is the very limit.
  EXPECT_EQ(named, works);
}

}  // namespace
}  // namespace fixtures
