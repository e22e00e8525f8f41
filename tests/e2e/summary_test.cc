// The summary block after real runs: the figures of the list as read, the output file
// counted back from disk, and the time limit as shown.
#include <string>
#include <vector>

#include "fixtures.h"
#include "report_helpers.h"

namespace fixtures {
namespace {

TEST(Summary, Runs) {
  TempDir dir;
  std::string in = dir.file("in.txt");
  std::string out = dir.file("out.txt");
  writeFile(in,
            "not a proxy\r\n"
            "not a proxy\n"
            "\n"
            "\n"
            "127.0.0.1:1\n"  // well formed; nothing listens there, so it fails
            "127.0.0.1:1\n"
            " 127.0.0.1:1");  // another line, and well formed too
  writeFile(dir.file("empty.txt"), "");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string limitText;
    Figures figures;
  } cases[] = {
      {"malformed and repeated lines", {in, out, "90s"}, "1m30s", {4, 3, 0, 2}},
      // The list given as the output too has no summary: it is refused at start-up
      // (Run.ListGivenAsTheOutputIsRefusedUntouched).
      {"empty list", {dir.file("empty.txt"), out, "0"}, "0s", {}},
      {"directory as list", {dir.path(), out, "-2s"}, "-2s", {}},
  };
  auto service = startAdService({"--body", "[]"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runVetra(c.args, trustingEnv());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(withoutRunTime(r.out), summaryBlock(c.limitText, c.figures, c.args[1]));
    EXPECT_EQ(readFile(c.args[1]), "");
  }
}

}  // namespace
}  // namespace fixtures
