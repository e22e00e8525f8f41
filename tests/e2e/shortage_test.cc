// What the system refuses in the middle of a probe: a descriptor for one of a name's
// addresses, a place in the epoll set, memory inside libcurl's socket callback. None of
// it is the proxy's fault, and none of it may lose a proxy that works or hold up the run.
// The refusals come from a preloaded shim (tests/fixtures/preload), on cue.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

using std::chrono::seconds;

// `argv` with the shim preloaded and its `knobs` set, in the program alone, not in the
// wrappers around it; what it refused goes to the file `log`. AddressSanitizer wants
// its runtime first among the libraries; the shim only passes calls on, so that check
// is off.
std::vector<std::string> withShim(const std::string& log, const std::vector<std::string>& knobs,
                                  const std::vector<std::string>& argv) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> wrapped = {
      "env", std::string("LD_PRELOAD=") + VETRA_SHORTAGE_SHIM, "VETRA_SHIM_LOG=" + log,
      "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) +
          "verify_asan_link_order=0"};
  wrapped.insert(wrapped.end(), knobs.begin(), knobs.end());
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// One loop (`taskset -c 0`): its probes open their sockets in the order of the list.
std::vector<std::string> onOneLoop(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"taskset", "-c", "0"});
  return argv;
}

// A host name with two addresses whose first is refused a descriptor (EMFILE) and whose
// second works: the proxy works, and is probed once. A silent proxy listed first holds
// its descriptor for the whole limit, so a second run would find room; its socket is
// the first of the run, the name's two addresses the second and third.
TEST(Shortage, SuccessThroughAnotherAddressOfTheNameStands) {
  TempDir dir;
  std::string hosts = dir.file("hosts");
  writeFile(hosts, "127.0.0.1 localhost\n127.0.0.1 twice.vetra.test\n127.0.0.1 twice.vetra.test\n");
  if (runProgram(withFileOver(hosts, "/etc/hosts", {"true"})).status != 0)
    GTEST_SKIP() << "no private mount namespace here: `unshare -m` with a bind mount on "
                    "/etc/hosts needs root";
  StubProxy good("marker", dir), silent("silent", dir);
  std::string named = "twice.vetra.test:" + std::to_string(good.port());
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, silent.address() + "\n" + named + "\n");

  RunResult r = runProgram(
      withFileOver(hosts, "/etc/hosts",
                   onOneLoop(withShim(dir.file("refused"), {"VETRA_SHIM_SOCKET_EMFILE=2"},
                                      {VETRA_BINARY, in, out, kLimit}))),
      {}, seconds(100));

  ASSERT_EQ(readFile(dir.file("refused")), "socket EMFILE\n") << "the test proves nothing";
  EXPECT_EQ(r.status, 0) << "killed after " << r.seconds << " s";
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{named}) << r.out;
  EXPECT_EQ(readFile(out), named + "\n");
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 1) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 1) << r.out;
  EXPECT_EQ(good.requests().size(), 1u) << "the proxy was probed again after it worked";
}

// A socket refused a place in the epoll set (ENOSPC once fs.epoll.max_user_watches is
// reached, ENOMEM) is our shortage, as a refused socket is. Beside a probe in flight (a
// silent proxy, held to the limit) the probe runs again once that one has given its
// descriptor back, and its proxy is found; alone it counts as failed at once. A probe
// waiting for events of a socket that nobody watches would fail at its limit, and
// without a limit hold the run for ever.
TEST(Shortage, SocketRefusedAWatchIsRetriedLikeARefusedSocket) {
  TempDir dir;
  StubProxy good("marker", dir), silent("silent", dir);
  struct Case {
    const char* name;
    int error;
    const char* limit;
    std::vector<std::string> lines;
    std::multiset<std::string> working;
    long long failed;
  } cases[] = {
      {"beside a probe in flight, ENOSPC", ENOSPC, kLimit, {good.address(), silent.address()},
       {good.address()}, 1},
      {"alone, no limit, ENOMEM", ENOMEM, "0", {good.address()}, {}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tag = std::to_string(n++);
    std::string in = dir.file("in" + tag), out = dir.file("out" + tag);
    std::string refused = dir.file("refused" + tag);
    writeFile(in, joinLines(c.lines));

    RunResult r = runProgram(
        onOneLoop(withShim(refused,
                           {"VETRA_SHIM_WATCH_PORT=" + std::to_string(good.port()),
                            "VETRA_SHIM_WATCH_ERRNO=" + std::to_string(c.error)},
                           {VETRA_BINARY, in, out, c.limit})),
        {}, seconds(60));

    EXPECT_EQ(readFile(refused), "epoll_ctl " + std::to_string(c.error) + "\n")
        << "the test proves nothing";
    EXPECT_EQ(r.status, 0) << "killed after " << r.seconds << " s";
    EXPECT_EQ(successSet(r.out), c.working) << r.out;
    EXPECT_EQ(fileLines(readFile(out)), c.working);
    EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), static_cast<long long>(c.working.size()))
        << r.out;
    EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), c.failed) << r.out;
  }
}

// Memory runs out inside the callback that opens libcurl's sockets. Nothing may allocate
// there: an exception thrown through libcurl leaves its multi handle "in a callback" for
// good, and no transfer of it can be removed again. The probe goes on and its proxy is
// found. (Our own path allocates nothing there either; libcurl's is the one at stake.)
TEST(Shortage, MemoryRefusedWhileASocketOpensLosesNoProbe) {
  TempDir dir;
  StubProxy good("marker", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, good.address() + "\n");

  RunResult r = runProgram(withShim(dir.file("refused"),
                                    {"VETRA_SHIM_NEW_IN_SOCKET=1", "VETRA_PROBE_PATH=libcurl"},
                                    {VETRA_BINARY, in, out, kLimit}),
                           {}, seconds(60));

  ASSERT_EQ(readFile(dir.file("refused")).rfind("new refused until connect\n", 0), 0u)
      << "the test proves nothing";
  EXPECT_EQ(r.status, 0) << "killed after " << r.seconds << " s\n" << r.out;
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{good.address()}) << r.out;
  EXPECT_EQ(readFile(out), good.address() + "\n");
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 1) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 0) << r.out;
}

// Memory runs out on the thread that prints: an exception there would end the process
// (std::terminate) with every line not yet printed, the summary and the ads. The lines
// go out one a write instead, and the run ends as always.
TEST(Shortage, MemoryRefusedToThePrinterLosesNoLine) {
  TempDir dir;
  StubProxy good("marker", dir);
  std::vector<std::string> lines = namedLines("u", 3, good.address());
  const std::multiset<std::string> all(lines.begin(), lines.end());
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, joinLines(lines));

  RunResult r = runProgram(withShim(dir.file("refused"), {"VETRA_SHIM_NEW_ON_THREAD=vetra-printer"},
                                    {VETRA_BINARY, in, out, kLimit}),
                           {}, seconds(60));

  ASSERT_EQ(readFile(dir.file("refused")), "new on thread\n") << "the test proves nothing";
  EXPECT_EQ(r.status, 0) << "killed after " << r.seconds << " s\n" << r.out;
  EXPECT_EQ(successSet(r.out), all) << r.out;
  EXPECT_EQ(fileLines(readFile(out)), all);
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 3) << r.out;
  EXPECT_NE(r.out.find("\033[1;39m     " + std::string(48, '-') + "\033[0m\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace fixtures
