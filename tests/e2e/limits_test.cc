// Limits the program sets itself or meets on the way: the cap on the body it reads, and
// memory running out while a long list is read.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

using std::chrono::seconds;

// The largest time limits accepted: the deadlines they give run past the clock's range
// unless they saturate. A redirect, which our own path hands to libcurl with what is
// left of the limit, must find that left, and so must a plain answer, on both paths.
TEST(Limits, TimeLimitNearTheLargestAcceptedGivesEveryProbeItsTime) {
  TempDir dir;
  StubProxy plain("marker", dir), redirecting("redirect", dir);
  const std::multiset<std::string> both = {plain.address(), redirecting.address()};
  std::string in = dir.file("in");
  writeFile(in, joinLines({plain.address(), redirecting.address()}));
  int n = 0;
  for (ProbePath path : {ProbePath::Own, ProbePath::Libcurl}) {
    for (const char* limit : {"2562047h47m16s", "2562047h47m16.854775807s"}) {
      SCOPED_TRACE(pathName(path) + std::string(" path, ") + limit);
      std::string out = dir.file("out" + std::to_string(++n));
      RunResult r = runVetra({in, out, limit}, pathEnv(path), seconds(60));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(successSet(r.out), both) << r.out;
      EXPECT_EQ(fileLines(readFile(out)), both);
      EXPECT_NE(r.out.find(std::string("代理超时时间: ") + limit + "\033"), std::string::npos)
          << r.out;
    }
  }
}

// A page far larger than what the program reads of a body is judged on what it read:
// a marker in its first bytes makes the proxy work; a marker only at the end of 8 MiB
// is never seen, and the proxy is neither working nor failed.
TEST(Limits, PageOverTheBodyCapIsJudgedOnWhatWasRead) {
  TempDir dir;
  StubProxy head("bighead", dir), tail("bigtail", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, head.address() + "\n" + tail.address() + "\n");

  RunResult r = runVetra({in, out, "10s"});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{head.address()}) << r.out;
  EXPECT_EQ(readFile(out), head.address() + "\n");
  EXPECT_EQ(summaryFigure(r.out, " 本次检查代理数量: "), 2) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0) << r.out;
  EXPECT_EQ(head.requests().size(), 1u);
  EXPECT_EQ(tail.requests().size(), 1u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The "VmSize:" figure of /proc/PID/status, in kilobytes; -1 if there is none.
long addressSpaceKb(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmSize:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
}

// Writes `count` distinct lines that start no probe (no port), 40 bytes each, until
// they are all written or the reader is gone, then closes `fd`. A broken pipe stops it,
// not the test process: SIGPIPE is blocked on this thread, where the kernel sends it.
void floodWithLines(int fd, int count) {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
  std::string chunk;
  for (int i = 0; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "not-a-proxy-%027d\n", i);
    chunk += line;
    if (chunk.size() >= (1 << 16) || i + 1 == count) {
      for (size_t at = 0; at < chunk.size();) {
        ssize_t n = write(fd, chunk.data() + at, chunk.size() - at);
        if (n <= 0) {
          close(fd);
          return;
        }
        at += static_cast<size_t>(n);
      }
      chunk.clear();
    }
  }
  close(fd);
}

std::string red(const std::string& text) { return "\033[1;31m" + text + "\033[0m\n"; }

// Memory runs out while the list is read: the reading ends there, as an interrupt
// would end it. What was found is written, the summary follows and the exit is
// normal; one red line on standard error says where the reading stopped (the rest of
// a list on a pipe is not known). The address space is capped once the working proxy
// has been found, 64 MiB above what the program holds then; the lines that follow need
// far more than that.
TEST(Limits, RunningOutOfMemoryEndsTheReadingLikeAnInterrupt) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any cap";
  TempDir dir;
  StubProxy good("marker", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  int opener = listOnOpenPipe(in, good.address() + "\n");
  ASSERT_GE(opener, 0);

  std::string err = dir.file("err");
  LiveRun run(withStderrTo(err, {VETRA_BINARY, in, out, "10s"}));
  ASSERT_TRUE(run.waitFor("s]\033[0m\n", seconds(10))) << run.out();
  // A writer that is not also a reader, so a write fails once the program is gone.
  int writer = open(in.c_str(), O_WRONLY | O_CLOEXEC);
  close(opener);
  ASSERT_GE(writer, 0);
  long kb = addressSpaceKb(run.pid());
  ASSERT_GT(kb, 0);
  const rlim_t bytes = static_cast<rlim_t>(kb + 64 * 1024) * 1024;
  rlimit cap{bytes, bytes};
  rlimit noCore{0, 0};  // an abort must not leave a core dump behind
  ASSERT_EQ(prlimit(run.pid(), RLIMIT_CORE, &noCore, nullptr), 0);
  ASSERT_EQ(prlimit(run.pid(), RLIMIT_AS, &cap, nullptr), 0);

  constexpr int kLines = 4000000;  // 160 MB of list
  std::thread flood(floodWithLines, writer, kLines);
  RunResult r = run.finish(seconds(60));
  flood.join();

  EXPECT_EQ(r.status, 0) << describe(run.waitStatus()) << "\n" << r.out;
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
  EXPECT_EQ(readFile(out), good.address() + "\n");
  std::optional<long long> total = summaryFigure(r.out, " 本次检查代理数量: ");
  ASSERT_TRUE(total) << r.out;
  EXPECT_GT(*total, 1);
  EXPECT_LT(*total, kLines + 1) << "the whole list was read: memory never ran out";
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 1) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0) << r.out;
  EXPECT_EQ(readFile(err), red("out of memory: the reading stopped after line " +
                               std::to_string(*total) + "; the rest of the list was not read"));
}

// The same with the list in a file: the lines after the point where memory ran out are
// counted, keeping nothing, and the red line says how many were not read. The cap is
// set at the start, 64 MiB above what an idle run holds once it has found a proxy.
TEST(Limits, RunningOutOfMemoryOnAListFileCountsTheLinesNotRead) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime reserves more address space than any cap";
  TempDir dir;
  long kb = 0;
  {
    StubProxy good("marker", dir);
    std::string in = dir.file("idle-in");
    int opener = listOnOpenPipe(in, good.address() + "\n");
    ASSERT_GE(opener, 0);
    LiveRun idle({VETRA_BINARY, in, dir.file("idle-out"), "10s"});
    ASSERT_TRUE(idle.waitFor("s]\033[0m\n", seconds(10))) << idle.out();
    kb = addressSpaceKb(idle.pid());
    close(opener);
  }  // the idle run is killed here
  ASSERT_GT(kb, 0);

  constexpr int kLines = 4000000;  // 160 MB of list
  std::string in = dir.file("in"), out = dir.file("out"), err = dir.file("err");
  {
    int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    floodWithLines(fd, kLines);
  }
  std::string cap = std::to_string((kb + 64 * 1024) * 1024);
  RunResult r = runProgram(
      withStderrTo(err, {"prlimit", "--as=" + cap, "--core=0", VETRA_BINARY, in, out, "10s"}), {},
      seconds(120));

  EXPECT_EQ(r.status, 0) << r.out;
  std::optional<long long> total = summaryFigure(r.out, " 本次检查代理数量: ");
  ASSERT_TRUE(total) << r.out;
  EXPECT_GT(*total, 1);
  ASSERT_LT(*total, kLines) << "the whole list was read: memory never ran out";
  EXPECT_EQ(summaryFigure(r.out, " 重复代理数量: "), 0) << r.out;
  EXPECT_EQ(readFile(err), red("out of memory: the reading stopped after line " +
                               std::to_string(*total) +
                               "; lines not read: " + std::to_string(kLines - *total)));
}

}  // namespace
}  // namespace fixtures
