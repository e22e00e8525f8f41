// Why the probes that did not work failed, as the user sees it on a real terminal
// (tmux): the rows on standard error between the success lines and the summary, and
// nothing of them where standard error is not a terminal.
#include <set>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "name_server.h"
#include "report_helpers.h"
#include "terminal.h"

namespace fixtures {
namespace {

using std::chrono::seconds;

constexpr char kSummaryHead[] = "     代理检查完毕!";

bool isSuccessRow(const std::string& row) {
  return row.rfind("[Proxy IP successfully] - ", 0) == 0;
}

std::string text(const std::vector<std::string>& rows) {
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  return all;
}

// The rows after the success lines and before the summary.
std::vector<std::string> rowsBeforeSummary(const std::vector<std::string>& rows) {
  size_t first = 0;
  while (first < rows.size() && isSuccessRow(rows[first])) ++first;
  size_t summary = first;
  while (summary < rows.size() && rows[summary].rfind(kSummaryHead, 0) != 0) ++summary;
  EXPECT_LT(summary, rows.size()) << "no summary on the screen:\n" << text(rows);
  return {rows.begin() + first, rows.begin() + summary};
}

// The program in a terminal `width` columns wide, through `sh -c` so that a test can
// redirect one of its streams; the screen once it has ended.
std::vector<std::string> runInTerminal(const TempDir& dir, int width, const std::string& shell) {
  Terminal term(dir, width, {"sh", "-c", shell});
  EXPECT_TRUE(term.ok());
  EXPECT_EQ(term.waitForExit(seconds(60)), 0);
  return term.screen(true);
}

std::string vetraCommand(const std::string& in, const std::string& out, const std::string& limit) {
  return std::string("exec ") + VETRA_BINARY + " " + in + " " + out + " " + limit;
}

// Every way of failing the stubs and the address rule offer, next to a working proxy:
// two dead ports, a proxy no connection to is ever made, one that takes the request
// and never answers, one that wants a password, one with a page of its own, an endless
// redirect chain, and two lines the address rule lets through but no URL can be made
// of (a signed port, a port beyond 65535). 9 did not work, 8 of them failed.
TEST(FailureCauses, KnownMixGivesKnownCounts) {
  TempDir dir;
  StubProxy good{"marker", dir}, unaccepted{"unaccepted", dir}, silent{"silent", dir},
      auth{"status407", dir}, page{"nomarker", dir}, chain{"chain", dir};
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines({good.address(), "127.0.0.1:1", "127.0.0.1:2", unaccepted.address(),
                           silent.address(), auth.address(), page.address(), chain.address(),
                           "127.0.0.1:+80", "127.0.0.1:99999"}));
  std::vector<std::string> rows = runInTerminal(dir, 140, vetraCommand(in, out, "3s"));
  SCOPED_TRACE("final screen:\n" + text(rows));

  ASSERT_GE(rows.size(), 1u);
  EXPECT_TRUE(isSuccessRow(rows[0]));
  EXPECT_EQ(rowsBeforeSummary(rows),
            (std::vector<std::string>{
                "9 not working: 2 refused (22%), 2 malformed, not tried (22%), 1 timed out "
                "connecting (11%), 1 timed out waiting for the answer (11%),",
                "  1 asked for a password (407, 11%), 1 page without the marker (11%), 1 too "
                "many redirects (11%)"}));
  std::string screen = text(rows);
  EXPECT_EQ(summaryFigure(screen, " 本次检查代理数量: "), 10);
  EXPECT_EQ(summaryFigure(screen, " 可用代理: "), 1);
  EXPECT_EQ(summaryFigure(screen, " 不可用代理: "), 8);
  EXPECT_EQ(readFile(out), good.address() + "\n");
}

// Every proxy answers 200 with a page of its own: the judge page has likely changed,
// and a hint says so below the breakdown.
TEST(FailureCauses, HintWhenNoPageHasTheMarker) {
  TempDir dir;
  StubProxy page{"nomarker", dir};
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(namedLines("u", 3, page.address())));
  std::vector<std::string> rows = runInTerminal(dir, 100, vetraCommand(in, out, kLimit));
  SCOPED_TRACE("final screen:\n" + text(rows));
  EXPECT_EQ(rowsBeforeSummary(rows),
            (std::vector<std::string>{
                "3 not working: 3 page without the marker (100%)",
                "hint: no page had the marker; the judge page may have changed"}));
}

// Host-name proxies only, and a name server that never answers: every lookup is still
// running when the limit runs out, which counts as timed out resolving, and the hint
// points at the name server.
TEST(FailureCauses, HintWhenNoNameResolves) {
  SilentNameServer dns;
  if (!dns.ok()) GTEST_SKIP() << "cannot bind UDP " << SilentNameServer::kAddress << ":53";
  TempDir dir;
  std::string resolv = silentResolverConf(dir);
  if (resolv.empty()) GTEST_SKIP() << kNoMountNamespace;
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, "a.slow.example:3128\nb.slow.example:3128\nc.slow.example:3128\n");

  Terminal term(dir, 100, withResolver(resolv, {VETRA_BINARY, in, out, "3s"}));
  ASSERT_TRUE(term.ok());
  EXPECT_EQ(term.waitForExit(seconds(60)), 0);
  std::vector<std::string> rows = term.screen(true);
  SCOPED_TRACE("final screen:\n" + text(rows));
  EXPECT_EQ(rowsBeforeSummary(rows),
            (std::vector<std::string>{
                "3 not working: 3 timed out resolving (100%)",
                "hint: no proxy name resolved; the name server may not be answering"}));
  EXPECT_TRUE(dns.asked()) << "the lookups went elsewhere: the test proves nothing";
}

// A list on which every kind of row would show: a working proxy, a dead port and a page
// without the marker.
struct MixedRun {
  MixedRun() { writeFile(in, joinLines({good.address(), "127.0.0.1:1", page.address()})); }
  TempDir dir;
  StubProxy good{"marker", dir}, page{"nomarker", dir};
  std::string in = dir.file("in"), out = dir.file("out");
};

// Standard error sent to a file: it stays empty, and the terminal shows the success
// line and the summary with nothing between them.
TEST(FailureCauses, NothingWhenStandardErrorIsNotATerminal) {
  MixedRun run;
  std::string err = run.dir.file("stderr");
  std::vector<std::string> rows =
      runInTerminal(run.dir, 100, vetraCommand(run.in, run.out, kLimit) + " 2>" + err);
  SCOPED_TRACE("final screen:\n" + text(rows));
  ASSERT_GE(rows.size(), 1u);
  EXPECT_TRUE(isSuccessRow(rows[0]));
  EXPECT_EQ(rowsBeforeSummary(rows), std::vector<std::string>{});
  EXPECT_EQ(readFile(err), "");
}

// Standard output sent to a file while standard error is the terminal: the breakdown
// shows on the terminal, and standard output holds the success line and the summary
// block as always, byte for byte but for the times they show.
TEST(FailureCauses, StandardOutputUnchangedWhileTheBreakdownShows) {
  MixedRun run;
  std::string stdoutFile = run.dir.file("stdout");
  std::vector<std::string> rows =
      runInTerminal(run.dir, 100, vetraCommand(run.in, run.out, kLimit) + " >" + stdoutFile);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "2 not working: 1 refused (50%), 1 page without the marker (50%)"}));

  std::string shown = readFile(stdoutFile);
  EXPECT_EQ(successSet(shown), std::multiset<std::string>{run.good.address()});
  std::string afterSuccess = withoutRunTime(shown.substr(shown.find('\n') + 1));
  std::string summary = summaryBlock(kLimit, {3, 0, 1, 1}, run.out);
  EXPECT_EQ(afterSuccess.substr(0, summary.size()), summary);
  EXPECT_EQ(readFile(run.out), run.good.address() + "\n");
}

}  // namespace
}  // namespace fixtures
