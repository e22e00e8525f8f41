// The live status line as a person sees it: the program in a real terminal (tmux, on
// a server of our own), the screen read back during the run and after it.
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "terminal.h"

namespace fixtures {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string text(const std::vector<std::string>& rows) {
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  return all;
}

bool isStatus(const std::string& row) { return row.rfind("read ", 0) == 0; }

// A piece of the status line that is not its start: what a wrapped or half-erased
// line leaves behind.
bool isStatusFragment(const std::string& row) {
  return !isStatus(row) && (row.find(" | ") != std::string::npos ||
                            row.find("in flight") != std::string::npos);
}

int countStatusRows(const std::vector<std::string>& rows) {
  int n = 0;
  for (const auto& r : rows) n += isStatus(r);
  return n;
}

bool isSuccessRow(const std::string& row) {
  static const std::regex shape(R"(\[Proxy IP successfully\] - 127\.0\.0\.1:[0-9]+ \[[0-9]+\.[0-9]{2}s\])");
  return std::regex_match(row, shape);
}

// The status line drawn for `width` columns: one row, cut to fit, and no stray piece
// of an earlier one.
bool drawnFor(const std::vector<std::string>& rows, int width) {
  if (countStatusRows(rows) != 1) return false;
  for (const auto& r : rows)
    if (isStatusFragment(r) || (isStatus(r) && r.size() >= static_cast<size_t>(width)))
      return false;
  return true;
}

// During the run: the success lines so far, then one status line cut to the width,
// nothing else.
void expectRunningScreen(const std::vector<std::string>& rows, int width) {
  SCOPED_TRACE("screen during the run, " + std::to_string(width) + " columns");
  std::string shown = text(rows);
  EXPECT_EQ(countStatusRows(rows), 1) << shown;
  for (const auto& r : rows) {
    EXPECT_FALSE(isStatusFragment(r)) << "stray piece of the status line:\n" << shown;
    if (isStatus(r)) {
      EXPECT_LT(r.size(), static_cast<size_t>(width)) << "status line not cut:\n" << shown;
    }
  }
}

// After the run: the success lines, the rows that tell why the others did not work,
// the nine rows of the summary and the ad feed's message, each row whole, and not a
// trace of the status line.
void expectFinalScreen(const std::vector<std::string>& rows, const std::string& limit,
                       const std::string& out, size_t working, size_t failed,
                       const std::vector<std::string>& causes) {
  SCOPED_TRACE("final screen:\n" + text(rows));
  const std::vector<std::string> summary = {
      "     代理检查完毕! 版本: v1.1.3 ",
      "              代理超时时间: " + limit,
      "              检查完成，共用时 ",
      "              本次检查代理数量: 3",
      "              重复代理数量: 0",
      "              可用代理: " + std::to_string(working) + " 个",
      "              不可用代理: " + std::to_string(failed) + " 个",
      "              可用代理已保存到: " + out,
      "     " + std::string(48, '-'),
      "获取广告信息失败: ",
  };
  ASSERT_EQ(rows.size(), working + causes.size() + summary.size());
  for (size_t i = 0; i < working; ++i) EXPECT_TRUE(isSuccessRow(rows[i])) << rows[i];
  for (size_t i = 0; i < causes.size(); ++i) EXPECT_EQ(rows[working + i], causes[i]);
  for (size_t i = 0; i < summary.size(); ++i) {
    const std::string& row = rows[working + causes.size() + i];
    // The credit, the run time and the error text vary: their rows are checked by
    // their start.
    bool byStart = i == 0 || i == 2 || i + 1 == summary.size();
    if (byStart)
      EXPECT_EQ(row.rfind(summary[i], 0), 0u) << row;
    else
      EXPECT_EQ(row, summary[i]);
  }
}

// A working proxy, one that answers within the run (0.3 s in), one that never does and
// so holds the run for the whole time limit: long enough to watch the screen.
struct ProbeRun {
  explicit ProbeRun(std::string limitText) : limit(std::move(limitText)) {
    writeFile(in, good.address() + "\n" + split.address() + "\n" + silent.address() + "\n");
  }
  std::vector<std::string> command() const { return {VETRA_BINARY, in, out, limit}; }

  std::string limit;
  TempDir dir;
  StubProxy good{"marker", dir}, split{"split", dir}, silent{"silent", dir};
  std::string in = dir.file("in"), out = dir.file("out");
};

bool twoSuccessesThenStatus(const std::vector<std::string>& rows) {
  return rows.size() == 3 && isSuccessRow(rows[0]) && isSuccessRow(rows[1]) && isStatus(rows[2]);
}

struct Layout {
  const char* name;
  int width;
  int resizeTo;  // 0: no resize
};

void PrintTo(const Layout& c, std::ostream* os) {
  *os << c.width << " columns";
  if (c.resizeTo != 0) *os << ", then " << c.resizeTo;
}

class ProgressLayout : public testing::TestWithParam<Layout> {};

TEST_P(ProgressLayout, StatusLineStaysOnOneRowAndLeavesNoTrace) {
  const Layout& c = GetParam();
  ProbeRun run(kLimit);
  Terminal term(run.dir, c.width, run.command());
  ASSERT_TRUE(term.ok());

  // Read joined: success lines wrap in a narrow terminal.
  ASSERT_TRUE(term.waitForScreen(twoSuccessesThenStatus, seconds(5), true))
      << "no status line below two success lines:\n" << text(term.screen());
  expectRunningScreen(term.screen(), c.width);

  if (c.resizeTo != 0) {
    term.resize(c.resizeTo);
    // Redrawn ten times a second: wait for a status line drawn for the new width, and
    // after a widening, one no longer cut to the old width.
    auto redrawn = [&](const std::vector<std::string>& rows) {
      if (!drawnFor(rows, c.resizeTo)) return false;
      for (const auto& r : rows)
        if (isStatus(r) && c.resizeTo > c.width && r.size() < static_cast<size_t>(c.width))
          return false;
      return true;
    };
    EXPECT_TRUE(term.waitForScreen(redrawn, seconds(5)))
        << "not redrawn for " << c.resizeTo << " columns:\n" << text(term.screen());
    expectRunningScreen(term.screen(), c.resizeTo);
  }

  EXPECT_EQ(term.waitForExit(seconds(60)), 0);
  // The silent proxy, in the shorter words where the longer ones do not fit.
  int finalWidth = c.resizeTo != 0 ? c.resizeTo : c.width;
  expectFinalScreen(term.screen(true), run.limit, run.out, 2, 1,
                    {finalWidth > 60 ? "1 not working: 1 timed out waiting for the answer (100%)"
                                     : "1 not working: 1 answer timeout (100%)"});
  EXPECT_EQ(fileLines(readFile(run.out)),
            (std::multiset<std::string>{run.good.address(), run.split.address()}));
}

INSTANTIATE_TEST_SUITE_P(Terminal, ProgressLayout,
                         testing::Values(Layout{"Wide", 100, 0}, Layout{"Narrow", 40, 0},
                                         Layout{"Widened", 40, 100},
                                         Layout{"Narrowed", 100, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C typed in the terminal: the status line (and the ^C echoed after it) is erased
// before the summary, which shows the silent proxy, cut short, as failed (and the
// breakdown above it says so). Its time limit is far off: only the interrupt can end
// this run in time.
TEST(Progress, CtrlCErasesTheStatusLineBeforeTheSummary) {
  ProbeRun run("30s");
  Terminal term(run.dir, 100, run.command());
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.waitForScreen(twoSuccessesThenStatus, seconds(5)))
      << "no status line below two success lines:\n" << text(term.screen());
  term.keys("C-c");
  EXPECT_EQ(term.waitForExit(seconds(10)), 0);
  expectFinalScreen(term.screen(true), run.limit, run.out, 2, 1,
                    {"1 not working: 1 cut short (100%)"});
}

// TERM=dumb, a terminal that cannot be drawn on: no status line at any time, while the
// silent proxy holds the run for seconds (many redraws' worth), and no breakdown of the
// failures at the end; the rest of the screen is as always.
TEST(Progress, DumbTerminalGetsNoStatusLine) {
  ProbeRun run("3s");
  std::vector<std::string> command = {"env", "TERM=dumb"};
  for (const auto& arg : run.command()) command.push_back(arg);
  Terminal term(run.dir, 100, command);
  ASSERT_TRUE(term.ok());
  auto twoSuccesses = [](const std::vector<std::string>& rows) {
    return rows.size() >= 2 && isSuccessRow(rows[0]) && isSuccessRow(rows[1]);
  };
  ASSERT_TRUE(term.waitForScreen(twoSuccesses, seconds(5)))
      << "no two success lines:\n" << text(term.screen());
  auto anyStatus = [](const std::vector<std::string>& rows) {
    for (const auto& r : rows)
      if (isStatus(r) || isStatusFragment(r)) return true;
    return false;
  };
  EXPECT_FALSE(term.waitForScreen(anyStatus, milliseconds(1500)))
      << "a status line on a dumb terminal:\n" << text(term.screen());
  EXPECT_EQ(term.waitForExit(seconds(10)), 0);
  expectFinalScreen(term.screen(true), run.limit, run.out, 2, 1, {});
}

}  // namespace
}  // namespace fixtures
