// The output file as the run goes: working lines reach it as they are found, a failed
// write leaves whole lines only and is reported, and closed standard streams never turn
// the console into a file's contents.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kSuccessEnd[] = "s]\033[0m\n";

std::string red(const std::string& text) { return "\033[1;31m" + text + "\033[0m\n"; }

// Reads `path` until it holds `expected` or `limit` passes.
bool fileHolds(const std::string& path, const std::string& expected, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (readFile(path) != expected) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Standard error is a file, so no status line wakes the main thread: a working line
// reaches the output file all the same, at once, while a silent proxy holds the run
// for a minute, and a SIGKILL then leaves it there. So it does while the list is still
// coming, a pipe its producer keeps open: a run killed before the list ends keeps what
// it found.
TEST(Output, WorkingLinesReachTheFileWhileTheRunGoesOn) {
  TempDir dir;
  StubProxy good("marker", dir), silent("silent", dir);
  const std::string list = good.address() + "\n" + silent.address() + "\n";
  for (bool listOnPipe : {false, true}) {
    SCOPED_TRACE(listOnPipe ? "list on a pipe held open" : "list in a file");
    std::string tag = listOnPipe ? "pipe" : "file";
    std::string in = dir.file("in-" + tag), out = dir.file("out-" + tag);
    int writer = -1;
    if (listOnPipe) {
      writer = listOnOpenPipe(in, list);
      ASSERT_GE(writer, 0);
    } else {
      writeFile(in, list);
    }

    LiveRun run(withStderrTo(dir.file("err-" + tag), {VETRA_BINARY, in, out, "60s"}));
    ASSERT_TRUE(run.waitFor(kSuccessEnd, seconds(10))) << run.out();
    EXPECT_TRUE(fileHolds(out, good.address() + "\n", seconds(1)))
        << "the output file holds: " << testing::PrintToString(readFile(out));
    run.signal(SIGKILL);
    RunResult r = run.finish(seconds(10));
    if (writer >= 0) close(writer);

    EXPECT_TRUE(WIFSIGNALED(run.waitStatus()) && WTERMSIG(run.waitStatus()) == SIGKILL)
        << "the run did not wait for the silent proxy: " << describe(run.waitStatus());
    EXPECT_EQ(readFile(out), good.address() + "\n");
  }
}

// Writes that fail: on a full device every line is lost; past a file-size limit that
// falls in the middle of the fourth line, the partial line is taken back and the file
// keeps three whole lines, which is what the summary counts. Either way one red line
// on standard error says how many working lines were not written and why, and the
// console shows every working proxy.
TEST(Output, FailedWritesLeaveWholeLinesAndSaySoOnStandardError) {
  TempDir dir;
  StubProxy good("marker", dir);
  // Long lines, all of one length: the size limit holds for standard error's file too,
  // and the red line must fit under it.
  const std::vector<std::string> working = namedLines(std::string(100, 'u'), 10, good.address());
  const std::multiset<std::string> all(working.begin(), working.end());
  const std::size_t lineBytes = working[0].size() + 1;
  std::string in = dir.file("in");
  writeFile(in, joinLines(working));
  struct Case {
    std::string output;
    std::size_t sizeLimit;  // RLIMIT_FSIZE in bytes; 0: none
    long long stored;
    const char* why;
  } cases[] = {
      {"/dev/full", 0, 0, "no space left on device"},
      {dir.file("out"), 3 * lineBytes + lineBytes / 2, 3, "file too large"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::string err = dir.file("err" + std::to_string(++n));
    std::vector<std::string> argv = {VETRA_BINARY, in, c.output, kLimit};
    if (c.sizeLimit > 0)
      argv.insert(argv.begin(), {"prlimit", "--fsize=" + std::to_string(c.sizeLimit)});

    RunResult r = runProgram(withStderrTo(err, argv), {}, seconds(120));

    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(successSet(r.out), all) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), c.stored) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0) << r.out;
    if (c.sizeLimit > 0) {
      std::vector<std::string> stored = orderedLines(readFile(c.output));
      EXPECT_EQ(static_cast<long long>(stored.size()), c.stored);
      for (const std::string& line : stored) EXPECT_EQ(all.count(line), 1u) << line;
    }
    EXPECT_EQ(readFile(err), red("working lines not written to the output file: " +
                                 std::to_string(working.size() - c.stored) + " (" + c.why + ")"));
  }
}

// Standard input and output closed by the caller: the list and the output file must
// not take their descriptors, or the console (success lines, summary, ads) would be
// written into the output file.
TEST(Output, ClosedStandardStreamsAreNotTakenByTheFiles) {
  TempDir dir;
  StubProxy good("marker", dir);
  std::string in = dir.file("in");
  writeFile(in, good.address() + "\n127.0.0.1:" + std::to_string(freePort()) + "\n");
  int n = 0;
  for (const char* closing : {"<&- >&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    std::string out = dir.file("out" + std::to_string(++n));
    RunResult r = runProgram({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + closing,
                              VETRA_BINARY, in, out, kLimit});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(out), good.address() + "\n");
  }
}

}  // namespace
}  // namespace fixtures
