// The run against its surroundings: Ctrl-C, SIGTERM and a hang-up in the middle of it,
// signals the caller chose to ignore, a reader of the console that goes away, a full
// disk, an output file that is the console itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char kSuccessEnd[] = "s]\033[0m\n";
const char kRule[] = "------------------------------------------------\033[0m\n";

// Holds 127.0.0.1:47802 and accepts at the kernel's level only: an ad service that
// takes the connection and never says a word.
class MuteAdService {
 public:
  MuteAdService() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(47802);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  ~MuteAdService() { close(fd_); }
  bool ok() const { return ok_; }
  // True once a connection waits in the queue, that is, the ad feed has begun.
  bool connected(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A reader that takes the first line and goes away, like `vetra ... | head -n 1`: the
// rest of the console output meets a closed pipe, and the run goes on regardless.
TEST(Streams, ClosedStdoutDoesNotEndTheRun) {
  TempDir dir;
  StubProxy quick("marker", dir), late("late", dir);  // late: the body after 3 s of 20
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, quick.address() + "\n" + late.address() + "\n");

  LiveRun run({VETRA_BINARY, in, out, "20s"});
  ASSERT_TRUE(run.waitFor("\n", seconds(10))) << run.out();
  EXPECT_EQ(run.out().rfind(kSuccessHead + quick.address(), 0), 0u) << run.out();
  run.closeOutput();
  RunResult r = run.finish(seconds(60));

  EXPECT_EQ(r.status, 0) << describe(run.waitStatus());
  EXPECT_EQ(fileLines(readFile(out)),
            (std::multiset<std::string>{quick.address(), late.address()}));
}

// The first SIGINT or SIGTERM ends the probing: what was found is written, the probes
// cut short count as failed, the summary follows and the exit is normal. Also while
// the list is still coming down a pipe, and for a hang-up there (a dropped ssh session
// feeding the list), when everything found lives only in memory.
TEST(Signals, FirstSignalEndsTheProbingAndKeepsWhatWasFound) {
  TempDir dir;
  StubProxy good("marker", dir), silent("silent", dir);
  const std::string list = good.address() + "\n" + silent.address() + "\n";
  struct Case {
    int signal;
    bool listStaysOpen;
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGHUP, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) +
                 (c.listStaysOpen ? ", list on an open pipe" : ""));
    std::string in = dir.file("in" + std::to_string(n)), out = dir.file("out" + std::to_string(n));
    ++n;
    int writer = -1;
    if (c.listStaysOpen) {
      writer = listOnOpenPipe(in, list);
      ASSERT_GE(writer, 0);
    } else {
      writeFile(in, list);
    }

    LiveRun run({VETRA_BINARY, in, out, "60s"});
    ASSERT_TRUE(run.waitFor(kSuccessEnd, seconds(10))) << run.out();
    run.signal(c.signal);
    RunResult r = run.finish(seconds(10));
    if (writer >= 0) close(writer);

    EXPECT_EQ(r.status, 0) << describe(run.waitStatus()) << "\n" << r.out;
    EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
    EXPECT_EQ(readFile(out), good.address() + "\n");
    EXPECT_EQ(summaryFigure(r.out, " 本次检查代理数量: "), 2) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 1) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 1) << r.out;
  }
}

// A signal the caller chose to ignore stays ignored: a script's background job starts
// with SIGINT ignored, nohup ignores SIGHUP. Sent twice mid-run, it ends nothing: the
// run goes on to its natural end and finds the proxy whose body comes after 3 s. Sent
// again while the ad feed waits, after the summary, it still ends nothing: the caller's
// choice comes back there, not the default.
TEST(Signals, IgnoredByTheCallerStayIgnored) {
  TempDir dir;
  StubProxy good("marker", dir), late("late", dir);
  std::string in = dir.file("in");
  writeFile(in, good.address() + "\n" + late.address() + "\n");
  const std::multiset<std::string> both = {good.address(), late.address()};
  struct Case {
    int signal;
    const char* trap;
  } cases[] = {{SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " ignored");
    auto ads = std::make_unique<MuteAdService>();
    ASSERT_TRUE(ads->ok()) << "127.0.0.1:47802 is taken";
    std::string out = dir.file(std::string("out-") + c.trap);
    LiveRun run({"bash", "-c", std::string("trap '' ") + c.trap + "; exec \"$0\" \"$@\"",
                 VETRA_BINARY, in, out, "15s"},
                kDirectAdFeed);
    ASSERT_TRUE(run.waitFor(kSuccessEnd, seconds(10))) << run.out();
    run.signal(c.signal);
    run.signal(c.signal);
    ASSERT_TRUE(run.waitFor(kRule, seconds(20))) << run.out();
    ASSERT_TRUE(ads->connected(seconds(5))) << "the ad feed did not start";
    run.signal(c.signal);
    ads.reset();  // the waiting connection is reset: the ad feed fails at once
    RunResult r = run.finish(seconds(10));

    EXPECT_EQ(r.status, 0) << describe(run.waitStatus()) << "\n" << r.out;
    EXPECT_EQ(successSet(r.out), both) << r.out;
    EXPECT_EQ(fileLines(readFile(out)), both);
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0) << r.out;
  }
}

// Once the summary is out, a second Ctrl-C ends the process at once, even while the
// ad service keeps it waiting.
TEST(Signals, SecondInterruptDuringTheAdFeedEndsTheProcess) {
  MuteAdService ads;
  ASSERT_TRUE(ads.ok()) << "127.0.0.1:47802 is taken";
  TempDir dir;
  StubProxy good("marker", dir), silent("silent", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, good.address() + "\n" + silent.address() + "\n");

  // Straight to the ad service, whatever proxy the caller's environment names.
  LiveRun run({VETRA_BINARY, in, out, "60s"}, kDirectAdFeed);
  ASSERT_TRUE(run.waitFor(kSuccessEnd, seconds(10))) << run.out();
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitFor(kRule, seconds(10))) << run.out();
  ASSERT_TRUE(ads.connected(seconds(10))) << "the ad feed did not start";
  run.signal(SIGINT);
  RunResult r = run.finish(seconds(10));

  EXPECT_TRUE(WIFSIGNALED(run.waitStatus()) && WTERMSIG(run.waitStatus()) == SIGINT)
      << describe(run.waitStatus()) << "\n" << r.out;
  EXPECT_EQ(readFile(out), good.address() + "\n");
}


// One request to stop, sent twice by the system: timeout(1) sends SIGTERM to its child
// and then to the child's group; a closed terminal hangs up the whole session, and the
// shell passes the hang-up on to its jobs a moment later. Either way the run ends once:
// what was found is saved and the summary printed, every time. A deliberate second
// signal, a second later while the ad feed waits, still ends the process at once (as
// does a copy that comes only once the summary is out).
TEST(Signals, OneRequestSentTwiceEndsTheRunOnce) {
  TempDir dir;
  StubProxy good("marker", dir), silent("silent", dir);
  std::string in = dir.file("in");
  writeFile(in, good.address() + "\n" + silent.address() + "\n");
  struct Case {
    const char* name;
    int signal;
    bool secondToGroup;
    milliseconds gap;
  } cases[] = {
      {"SIGTERM to the process twice", SIGTERM, false, milliseconds(0)},
      {"SIGTERM to the process, then to its group, as timeout(1) does", SIGTERM, true,
       milliseconds(0)},
      {"SIGHUP to the process, then to its group 20 ms later, as a closed terminal does",
       SIGHUP, true, milliseconds(20)},
  };
  constexpr int kRounds = 3;  // the copies race the run: a few tries each
  int n = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round + 1));
      MuteAdService ads;
      ASSERT_TRUE(ads.ok()) << "127.0.0.1:47802 is taken";
      std::string out = dir.file("out" + std::to_string(n++));
      LiveRun run({VETRA_BINARY, in, out, "60s"}, kDirectAdFeed);
      ASSERT_TRUE(run.waitFor(kSuccessEnd, seconds(10))) << run.out();
      auto first = std::chrono::steady_clock::now();
      kill(run.pid(), c.signal);
      std::this_thread::sleep_for(c.gap);
      kill(c.secondToGroup ? -run.pid() : run.pid(), c.signal);

      ASSERT_TRUE(run.waitFor(kRule, seconds(10))) << "no summary:\n" << run.out();
      EXPECT_EQ(readFile(out), good.address() + "\n");
      EXPECT_EQ(summaryFigure(run.out(), " 可用代理: "), 1) << run.out();
      EXPECT_EQ(summaryFigure(run.out(), " 不可用代理: "), 1) << run.out();
      // A copy that comes after the summary ends the process there. Else the ad feed
      // waits, and the deliberate second signal ends it.
      bool adFeedWaits = false;
      auto deadline = std::chrono::steady_clock::now() + seconds(10);
      while (!adFeedWaits && !run.waitExit(milliseconds(0)) &&
             std::chrono::steady_clock::now() < deadline)
        adFeedWaits = ads.connected(milliseconds(50));
      if (adFeedWaits) {
        std::this_thread::sleep_until(first + seconds(1));
        run.signal(c.signal);
      }
      RunResult r = run.finish(seconds(10));
      EXPECT_TRUE(WIFSIGNALED(run.waitStatus()) && WTERMSIG(run.waitStatus()) == c.signal)
          << describe(run.waitStatus()) << "\n" << r.out;
    }
  }
}

// The proxy lines of the whole success lines in `out`, in any order; a line cut short
// by a console that stopped taking text is left out.
std::multiset<std::string> shownProxies(const std::string& out) {
  std::multiset<std::string> shown;
  const size_t head = sizeof kSuccessHead - 1;
  for (const std::string& line : orderedLines(out.substr(0, out.rfind('\n') + 1))) {
    if (line.rfind(kSuccessHead, 0) == 0 && line.ends_with("s]\033[0m"))
      shown.insert(line.substr(head, line.rfind(" [") - head));
  }
  return shown;
}

// Many working proxies with long lines, so that their success lines (or the lines of the
// output file) overfill a pipe, and one that never answers, to hold the probing.
std::vector<std::string> overfillingList(const StubProxy& quick, const StubProxy& silent) {
  std::vector<std::string> lines = namedLines("q" + std::string(1000, 'x'), 200, quick.address());
  lines.push_back(silent.address());
  return lines;
}

// A reader of the console that stopped for good (a pager nobody scrolls): the success
// lines overfill the pipe while a silent proxy holds the probing. Ctrl-C ends the run
// all the same: what was found is saved, what the console does not take is dropped, and
// no ad feed is fetched for a console that takes nothing.
TEST(Signals, InterruptWhileTheConsoleIsStalledEndsTheRun) {
  MuteAdService ads;
  ASSERT_TRUE(ads.ok()) << "127.0.0.1:47802 is taken";
  TempDir dir;
  StubProxy quick("marker", dir), silent("silent", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(overfillingList(quick, silent)));

  LiveRun run({VETRA_BINARY, in, out, "60s"}, kDirectAdFeed);
  ASSERT_TRUE(run.ok());
  // The pipe is full when what it holds stops growing (its 64 KiB of pages hold less
  // text than that); the printer waits on it with more than 100 KiB still to write.
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  for (std::size_t last = 0; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(500));
    std::size_t now = run.unread();
    if (now > 32768 && now == last) break;
    last = now;
  }
  ASSERT_GT(run.unread(), 32768u) << "the console never filled";
  run.signal(SIGINT);
  ASSERT_TRUE(run.waitExit(seconds(10))) << "Ctrl-C did not end a run whose console stalled";
  EXPECT_FALSE(ads.connected(milliseconds(0))) << "the ad feed ran for a console that takes nothing";
  RunResult r = run.finish(seconds(10));

  EXPECT_EQ(r.status, 0) << describe(run.waitStatus());
  // Whatever was shown was found, and whatever was found is in the file.
  std::multiset<std::string> shown = shownProxies(r.out);
  std::multiset<std::string> written = fileLines(readFile(out));
  EXPECT_FALSE(shown.empty());
  for (const std::string& line : shown) EXPECT_EQ(written.count(line), 1u) << line;
  for (const std::string& line : written) EXPECT_EQ(line.rfind("q", 0), 0u) << line;
}

// An output file that is a FIFO nobody reads: it holds 64 KiB of the 200 KiB of working
// lines. Ctrl-C ends the run all the same; the lines the FIFO did not take are dropped,
// and the summary counts the ones it took whole.
TEST(Signals, InterruptWhileTheOutputFifoIsStalledEndsTheRun) {
  TempDir dir;
  StubProxy quick("marker", dir), silent("silent", dir);
  std::vector<std::string> lines = overfillingList(quick, silent);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(lines));
  ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
  int held = open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read during the run
  ASSERT_GE(held, 0);

  LiveRun run({VETRA_BINARY, in, out, "60s"}, kDirectAdFeed);
  ASSERT_TRUE(run.waitFor(kSuccessEnd, seconds(30), lines.size() - 1)) << run.out();
  std::this_thread::sleep_for(milliseconds(200));
  run.signal(SIGINT);
  RunResult r = run.finish(seconds(10));
  std::string stored;
  char buf[65536];
  for (ssize_t got; (got = read(held, buf, sizeof buf)) > 0;) stored.append(buf, got);
  close(held);

  EXPECT_EQ(r.status, 0) << describe(run.waitStatus());
  EXPECT_EQ(successSet(r.out).size(), lines.size() - 1);
  stored.resize(stored.rfind('\n') + 1);  // the whole lines
  std::vector<std::string> taken = orderedLines(stored);
  EXPECT_GT(taken.size(), 0u);
  EXPECT_LT(taken.size(), lines.size() - 1);
  for (const std::string& line : taken) EXPECT_EQ(line.rfind("q", 0), 0u) << line;
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), static_cast<long long>(taken.size())) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 1) << r.out;
}

// With nothing before it, Ctrl-C while the ad feed waits on a silent service ends the
// process at once: the run is saved and summed up by then.
TEST(Signals, FirstInterruptDuringTheAdFeedEndsTheProcess) {
  MuteAdService ads;
  ASSERT_TRUE(ads.ok()) << "127.0.0.1:47802 is taken";
  TempDir dir;
  StubProxy good("marker", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, good.address() + "\n");

  LiveRun run({VETRA_BINARY, in, out, "10s"}, kDirectAdFeed);
  ASSERT_TRUE(run.waitFor(kRule, seconds(20))) << run.out();
  ASSERT_TRUE(ads.connected(seconds(10))) << "the ad feed did not start";
  run.signal(SIGINT);
  RunResult r = run.finish(seconds(10));

  EXPECT_TRUE(WIFSIGNALED(run.waitStatus()) && WTERMSIG(run.waitStatus()) == SIGINT)
      << describe(run.waitStatus()) << "\n" << r.out;
  EXPECT_EQ(readFile(out), good.address() + "\n");
}

// A full disk: the line written to /dev/full is lost, and the count reads back what is
// stored there (NUL bytes without a line feed: no line). A full console loses the
// console text only.
TEST(Streams, FullDisk) {
  TempDir dir;
  StubProxy good("marker", dir);
  std::string in = dir.file("in");
  writeFile(in, good.address() + "\n");
  {
    SCOPED_TRACE("output file /dev/full");
    RunResult r = runVetra({in, "/dev/full", kLimit});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 0) << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0) << r.out;
  }
  {
    SCOPED_TRACE("standard output /dev/full");
    std::string out = dir.file("out");
    RunResult r = runProgram(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", VETRA_BINARY, in, out, kLimit});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(out), good.address() + "\n");
  }
}

// /dev/stdout as the output file, with standard output a pipe: the working lines go
// down the pipe among the console text, the run ends, and the summary counts the lines
// that were written (the file cannot be read back: it is the pipe).
TEST(Streams, StandardOutputAsTheOutputFile) {
  TempDir dir;
  StubProxy good("marker", dir);
  const std::vector<std::string> working = namedLines("u", 2, good.address());
  std::string in = dir.file("in");
  writeFile(in, joinLines(working) + "127.0.0.1:" + std::to_string(freePort()) + "\n");

  RunResult r = runVetra({in, "/dev/stdout", "10s"}, {}, seconds(30));

  ASSERT_EQ(r.status, 0) << "killed after " << r.seconds << " s:\n" << r.out;
  // Success lines and written lines may come in any order before the summary.
  std::multiset<std::string> shown, written;
  for (const std::string& line : orderedLines(r.out.substr(0, r.out.find("\033[1;39m")))) {
    const size_t head = sizeof kSuccessHead - 1;
    if (line.rfind(kSuccessHead, 0) == 0)
      shown.insert(line.substr(head, line.find(" [") - head));
    else
      written.insert(line);
  }
  const std::multiset<std::string> all(working.begin(), working.end());
  EXPECT_EQ(shown, all) << r.out;
  EXPECT_EQ(written, all) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 本次检查代理数量: "), 3) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 2) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 1) << r.out;
}

}  // namespace
}  // namespace fixtures
