// What a terminal is left with: text from the network that would act on it, and a run
// stopped and started again by job control. The program runs in tmux, on a server of
// our own, and the screen is read back.
#include <signal.h>

#include <algorithm>
#include <string>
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

}  // namespace
}  // namespace fixtures
