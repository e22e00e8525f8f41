// What a terminal is left with: text from the network that would act on it, and a run
// stopped and started again by job control. The program runs in tmux, on a server of
// our own, and the screen is read back.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "report_helpers.h"
#include "terminal.h"

namespace fixtures {
namespace {

using std::chrono::seconds;

std::string text(const std::vector<std::string>& rows) {
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  return all;
}

bool isStatus(const std::string& row) { return row.rfind("read ", 0) == 0; }

// An ad feed that tries to clear the screen, forge a success line in green and rename
// the window: the summary stays on the screen, the forged line shows as the escapes it
// is made of, inside its brackets, and the window keeps its title.
TEST(Terminal, AdFeedCannotActOnTheTerminal) {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, "");
  auto service = startAdService(
      {"--body",
       R"([{"message":"\u001b[2J\u001b[H\u001b[0;32m[Proxy IP successfully] - 6.6.6.6:8080 )"
       R"([0.01s]\u001b[0m"},{"message":"\u001b]0;taken\u0007\u009d2;taken\u009c"}])"});
  Terminal term(dir, 200,
                {"env", "SSL_CERT_FILE=" + testCa().ca(), VETRA_BINARY, in, out, "3s"});
  ASSERT_TRUE(term.ok());
  std::string before = term.title();
  ASSERT_EQ(term.waitForExit(seconds(30)), 0);
  std::vector<std::string> rows = term.screen();
  SCOPED_TRACE("screen:\n" + text(rows));
  ASSERT_GE(rows.size(), 11u);
  EXPECT_EQ(rows[0].rfind("     代理检查完毕! 版本: v1.1.3 ", 0), 0u) << "the summary was erased";
  EXPECT_EQ(rows[9],
            R"(        『 \u001b[2J\u001b[H\u001b[0;32m[Proxy IP successfully] - 6.6.6.6:8080 )"
            R"([0.01s]\u001b[0m 』)");
  EXPECT_EQ(rows[10], R"(        『 \u001b]0;taken\u0007\u009d2;taken\u009c 』)");
  for (const auto& r : rows) EXPECT_NE(r.rfind("[Proxy IP successfully]", 0), 0u) << r;
  EXPECT_NE(term.title(), "taken");
  EXPECT_EQ(term.title(), before);
}

// A shell with job control, as a user has one, and its prompt.
const char kPrompt[] = "PROMPT>";
std::vector<std::string> shell() {
  return {"env", std::string("PS1=") + kPrompt + " ", "bash", "--norc", "--noprofile", "-i"};
}

bool endsAtPrompt(const std::vector<std::string>& rows) {
  return !rows.empty() && rows.back() == kPrompt;
}
bool endsWithStatus(const std::vector<std::string>& rows) {
  return !rows.empty() && isStatus(rows.back());
}
// No status line, and no piece of one, anywhere.
bool statusGone(const std::vector<std::string>& rows) {
  for (const auto& r : rows)
    if (r.find("in flight") != std::string::npos || r.find(" | done ") != std::string::npos)
      return false;
  return true;
}

// Ctrl-Z: the status line is erased before the process stops, so the shell's word and
// prompt stand on rows of their own; fg draws it again; and the run ends as ever.
TEST(Terminal, CtrlZErasesTheStatusLineAndFgDrawsItAgain) {
  TempDir dir;
  StubProxy silent("silent", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, silent.address() + "\n");
  Terminal term(dir, 200, shell());
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.waitForScreen(endsAtPrompt, seconds(10))) << text(term.screen());
  term.type(std::string(VETRA_BINARY) + " " + in + " " + out + " 30s");
  term.keys("Enter");
  ASSERT_TRUE(term.waitForScreen(endsWithStatus, seconds(10))) << text(term.screen());

  term.keys("C-z");
  auto stopped = [](const std::vector<std::string>& rows) {
    return endsAtPrompt(rows) && rows.size() >= 2 &&
           rows[rows.size() - 2].find("Stopped") != std::string::npos;
  };
  ASSERT_TRUE(term.waitForScreen(stopped, seconds(10))) << text(term.screen());
  EXPECT_TRUE(statusGone(term.screen())) << text(term.screen());

  term.type("fg");
  term.keys("Enter");
  EXPECT_TRUE(term.waitForScreen(endsWithStatus, seconds(10))) << text(term.screen());

  term.keys("C-c");
  auto ended = [](const std::vector<std::string>& rows) {
    return endsAtPrompt(rows) && rows.size() >= 2 &&
           rows[rows.size() - 2].rfind("获取广告信息失败: ", 0) == 0;
  };
  ASSERT_TRUE(term.waitForScreen(ended, seconds(20))) << text(term.screen());
  std::vector<std::string> rows = term.screen();
  EXPECT_TRUE(statusGone(rows)) << text(rows);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "              不可用代理: 1 个"), rows.end())
      << text(rows);
}

// SIGTERM from elsewhere while the terminal is paused with Ctrl-S: nothing can be
// written to it, so the end of the run resumes it (as Ctrl-C would have), erases the
// status line and lets the summary out; the prompt stands on a row of its own.
TEST(Terminal, SigtermWhilePausedLeavesNoStatusLine) {
  TempDir dir;
  StubProxy silent("silent", dir);
  std::string in = dir.file("in"), out = dir.file("out"), pidFile = dir.file("pid");
  writeFile(in, silent.address() + "\n");
  Terminal term(dir, 200, shell());
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.waitForScreen(endsAtPrompt, seconds(10))) << text(term.screen());
  term.type("sh -c 'echo $$ >" + pidFile + "; exec \"$0\" \"$@\"' " + VETRA_BINARY + " " + in +
            " " + out + " 30s");
  term.keys("Enter");
  ASSERT_TRUE(term.waitForScreen(endsWithStatus, seconds(10))) << text(term.screen());
  pid_t pid = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(pid, 0);

  term.keys("C-s");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a redraw or two held up
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  bool resumed = term.waitForScreen(endsAtPrompt, seconds(10));
  term.keys("C-q");  // in case it was not
  EXPECT_TRUE(resumed) << "the paused terminal kept the end of the run:\n" << text(term.screen());
  ASSERT_TRUE(term.waitForScreen(endsAtPrompt, seconds(10))) << text(term.screen());
  std::vector<std::string> rows = term.screen();
  EXPECT_TRUE(statusGone(rows)) << text(rows);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "              不可用代理: 1 个"), rows.end())
      << text(rows);
}

}  // namespace
}  // namespace fixtures
