// One list over several machines with GNU parallel (scripts/vetra-parallel). This
// machine stands in for the others, through ':' logins and an ssh stand-in that runs
// the command here; every run is held against one vetra run over the same list.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"
#include "report_helpers.h"

namespace fixtures {
namespace {

const std::string kBom = "\xEF\xBB\xBF";  // a UTF-8 byte-order mark

struct Totals {
  long long distinct = -1, repeats = -1, working = -1, failed = -1;
  bool operator==(const Totals&) const = default;
};

void PrintTo(const Totals& t, std::ostream* os) {
  *os << "{distinct " << t.distinct << ", repeats " << t.repeats << ", working " << t.working
      << ", failed " << t.failed << "}";
}

Totals summaryTotals(const std::string& out) {
  return {summaryFigure(out, " 本次检查代理数量: ").value_or(-1),
          summaryFigure(out, " 重复代理数量: ").value_or(-1),
          summaryFigure(out, " 可用代理: ").value_or(-1),
          summaryFigure(out, " 不可用代理: ").value_or(-1)};
}

// The last line of a vetra-parallel run.
Totals parallelTotals(const std::string& out) {
  static const std::regex last(
      "(^|\n)totals: (\\d+) distinct lines, (\\d+) repeats, (\\d+) working, (\\d+) failed\n$");
  std::smatch m;
  if (!std::regex_search(out, m, last)) return {};
  return {std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4]), std::stoll(m[5])};
}

// What the screen shows before the totals: success lines, each "machine<TAB>line as vetra
// prints it", and the marks of those that count for nothing, "machine<TAB>not counted:
// line as shown"; as the proxy lines of each machine.
struct Screen {
  std::multimap<std::string, std::string> shown, notCounted;
};

Screen screenLines(const std::string& out) {
  static const std::regex shape("([^\t]+)\t(not counted: )?\033\\[0;32m\\[Proxy IP successfully\\] - "
                                "(.*) \\[[0-9]+\\.[0-9]{2}s\\]\033\\[0m");
  Screen screen;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    if (line.rfind("totals: ", 0) == 0) break;
    std::smatch m;
    if (std::regex_match(line, m, shape))
      (m[2].matched ? screen.notCounted : screen.shown).emplace(m[1], m[3]);
    else
      ADD_FAILURE() << "not a tagged success line: " << testing::PrintToString(line);
  }
  return screen;
}

// The success lines of a run in which every one counts.
std::multimap<std::string, std::string> taggedSuccesses(const std::string& out) {
  Screen screen = screenLines(out);
  EXPECT_TRUE(screen.notCounted.empty()) << out;
  return screen.shown;
}

std::multiset<std::string> values(const std::multimap<std::string, std::string>& map) {
  std::multiset<std::string> out;
  for (const auto& [key, value] : map) out.insert(value);
  return out;
}

struct ParallelRun {
  RunResult result;
  std::string err;  // standard error, apart from the results on standard output
};

// The command line and environment of scripts/vetra-parallel with the loopback vetra on
// the machines, its standard error into `err`.
std::vector<std::string> parallelCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$ERR_FILE\"", "sh",
                                   VETRA_PARALLEL_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> parallelEnv(const std::string& err, std::vector<std::string> more = {}) {
  more.insert(more.end(), {"ERR_FILE=" + err, "VETRA_COMMAND=" VETRA_BINARY});
  return more;
}

ParallelRun runParallel(const TempDir& dir, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
  static int count = 0;
  std::string err = dir.file("parallel-" + std::to_string(++count) + ".err");
  ParallelRun run;
  run.result =
      runProgram(parallelCommand(args), parallelEnv(err, env), std::chrono::seconds(90));
  run.err = readFile(err);
  return run;
}

std::string localSsh() { return fixturePath("local_ssh.sh"); }

// A list of proxies that work, fail and show another page, with repeats (LF and CRLF)
// and malformed lines, served by stub proxies that answer at once.
class MixedList {
 public:
  explicit MixedList(const TempDir& dir)
      : works_("marker", dir), refuses_("status407", dir), captive_("nomarker", dir) {
    std::string list;
    for (int u = 0; u < 12; ++u) {
      std::string line = "u" + std::to_string(u) + "@" + works_.address();
      list += line + "\n";
      if (u % 2 == 0) list += line + "\r\n";
    }
    for (int u = 0; u < 6; ++u) {
      list += "w" + std::to_string(u) + "@" + refuses_.address() + "\r\n";
      list += "c" + std::to_string(u) + "@" + captive_.address() + "\n";
    }
    list += "127.0.0.1:" + std::to_string(freePort()) + "\n";  // nothing listens
    list += "no port\nno port\r\n\n\r\n127.0.0.1:http\n";
    list += "u3@" + works_.address() + "\n";
    list += "last@" + works_.address();  // no LF at the end
    path_ = dir.file("list.txt");
    writeFile(path_, list);
  }
  const std::string& path() const { return path_; }

 private:
  StubProxy works_, refuses_, captive_;
  std::string path_;
};

// What one vetra finds over the whole list: the reference of every run below.
struct OneRun {
  Totals totals;
  std::multiset<std::string> output, successes;
};

OneRun oneRun(const TempDir& dir, const std::string& list) {
  std::string out = dir.file("one-run.out");
  RunResult r = runVetra({list, out, "10s"});
  EXPECT_EQ(r.status, 0);
  return {summaryTotals(r.out), fileLines(readFile(out)), successSet(r.out)};
}

// Every line lands on exactly one machine, and all the lines that vetra takes for one
// (those that differ by a CR before the LF) land on the same one; the reading stops
// at a line over 65535 bytes as it does for one vetra.
TEST(Parallel, SplitKeepsEveryRepeatOnOneShare) {
  std::string lines;
  for (int i = 0; i < 300; ++i) {
    std::string line = "line-" + std::to_string(i);  // no port: no probe, no traffic
    lines += line + (i % 2 ? "\r\n" : "\n");
    if (i % 3 == 0) lines += line + "\r\n";
    if (i % 5 == 0) lines += line + "\n";
    if (i % 7 == 0) lines += line + " \n";  // a space makes it another line
  }
  lines += "\n\r\n\n";  // the empty line, three times
  struct Case {
    const char* name;
    std::string list;
    size_t kept;  // bytes of the list the shares must hold between them
  } cases[] = {
      {"last line without LF", lines + "line-1\r", lines.size() + 7},
      {"over-long line", lines + std::string(65535, 'x') + "\r\nline-2\n", lines.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("list"), c.list);
    ParallelRun run = runParallel(
        dir, {"-S", ":", "-j", "4", "--vetra",
              fixturePath("keep_share.sh") + " " + dir.path() + " " + VETRA_BINARY,
              dir.file("list"), dir.file("out"), "10s"});
    EXPECT_EQ(run.result.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(parallelTotals(run.result.out), oneRun(dir, dir.file("list")).totals)
        << run.result.out;

    std::multiset<std::string> sent, expected;
    std::map<std::string, std::set<int>> sharesOf;  // line less its CR -> shares
    int shares = 0, filled = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("share.", 0) != 0) continue;
      // Each share opens with a byte-order mark for vetra to drop: a mark that opens
      // the share's own first line then stays part of it.
      std::string share = readFile(entry.path());
      EXPECT_EQ(share.substr(0, 3), kBom);
      share.erase(0, 3);
      ++shares;
      filled += !share.empty();
      for (const auto& line : fileLines(share)) {
        sent.insert(line);
        std::string key = line;
        if (!key.empty() && key.back() == '\r') key.pop_back();
        sharesOf[key].insert(shares);
      }
    }
    std::string kept = c.list.substr(0, c.kept);
    if (kept.back() != '\n') kept += '\n';
    EXPECT_EQ(sent, fileLines(kept));
    EXPECT_EQ(shares, 4);
    EXPECT_GE(filled, 2) << "a split that sends everything to one machine proves nothing";
    for (const auto& [key, where] : sharesOf)
      EXPECT_EQ(where.size(), 1u) << testing::PrintToString(key) << " is on several shares";
  }
}

// Several machines find what one vetra finds: the same working lines, success lines
// tagged by the machine that found them, and the same totals.
TEST(Parallel, SameResultsAsOneRun) {
  TempDir dir;
  MixedList list(dir);
  OneRun one = oneRun(dir, list.path());
  ASSERT_EQ(one.totals, (Totals{29, 9, 13, 7}));

  writeFile(dir.file("hosts"), ":\n# comments and blank lines are skipped\n\n" + localSsh() +
                                   " one\n" + localSsh() + " two\n");
  // A vetra installed where a path holds blanks: the command is that one program.
  std::filesystem::create_directory(dir.file("my tools"));
  std::filesystem::create_symlink(VETRA_BINARY, dir.file("my tools/vetra"));
  struct Case {
    const char* name;
    std::vector<std::string> machines;
    std::set<std::string> tags;
  } cases[] = {
      {"three vetras here", {"-S", ":", "-j", "3"}, {"local"}},
      {"hosts file", {"--sshloginfile", dir.file("hosts")}, {"local", "one", "two"}},
      {"vetra at a path with blanks",
       {"-S", ":", "-j", "2", "--vetra", dir.file("my tools/vetra")},
       {"local"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.machines;
    args.insert(args.end(), {list.path(), dir.file("out"), "10s"});
    ParallelRun run = runParallel(dir, args);
    EXPECT_EQ(run.result.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(parallelTotals(run.result.out), one.totals) << run.result.out;
    EXPECT_EQ(fileLines(readFile(dir.file("out"))), one.output);
    auto found = taggedSuccesses(run.result.out);
    EXPECT_EQ(values(found), one.successes) << run.result.out;
    for (const auto& [tag, line] : found) EXPECT_TRUE(c.tags.count(tag)) << tag;
  }
}

// A machine that cannot be reached, or whose link breaks in the middle of its share, is
// named, and its share is checked on a machine that finished its own: nothing is lost.
TEST(Parallel, FailedMachineHasItsShareSentAgain) {
  TempDir dir;
  MixedList list(dir);
  OneRun one = oneRun(dir, list.path());
  const std::string unreachable = "ssh -o BatchMode=yes -o ConnectTimeout=5 -p " +
                                  std::to_string(freePort()) + " 127.0.0.1";
  // The break comes after the first lines of its share, past the wrapper's first line.
  const std::string broken = localSsh() + " --break-after 200 two";
  for (const auto& bad : {unreachable, broken}) {
    SCOPED_TRACE(bad);
    writeFile(dir.file("hosts"), ":\n" + bad + "\n");
    ParallelRun run = runParallel(dir, {"--slf", dir.file("hosts"), list.path(),
                                        dir.file("out"), "10s"});
    EXPECT_EQ(run.result.status, 0) << run.err;
    EXPECT_NE(run.err.find("vetra-parallel: " + bad + " failed (exit status 255): its share of "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("goes to another machine"), std::string::npos) << run.err;
    EXPECT_EQ(parallelTotals(run.result.out), one.totals) << run.result.out;
    EXPECT_EQ(fileLines(readFile(dir.file("out"))), one.output);
  }
}

// With no machine to take it, a share is reported lost with its line count, and the
// exit status says so.
TEST(Parallel, ShareNoMachineCanTakeIsReportedLost) {
  TempDir dir;
  const std::string list = dir.file("list");
  writeFile(list, "no port\n127.0.0.1:1\n127.0.0.1:1\r\nlast");
  const std::string unreachable = "ssh -o BatchMode=yes -o ConnectTimeout=5 -p " +
                                  std::to_string(freePort()) + " 127.0.0.1";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"-S", unreachable}, unreachable + " failed (exit status 255): its share of 4 lines is lost"},
      {{"-S", ":", "--vetra", dir.file("no-such-vetra")},
       "this machine (:) failed (exit status 127): its share cannot be sent again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {list, dir.file("out"), "10s"});
    ParallelRun run = runParallel(dir, args);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_NE(run.err.find("vetra-parallel: " + c.named), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("vetra-parallel: 4 lines of 4 not checked"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.result.out, "totals: 0 distinct lines, 0 repeats, 0 working, 0 failed\n");
    EXPECT_EQ(readFile(dir.file("out")), "");
  }
}

// A time limit that vetra refuses is refused before anything starts, and one that vetra
// takes is taken: the same verdict as vetra's own, bounds included.
TEST(Parallel, RefusesTheTimeLimitsVetraRefuses) {
  TempDir dir;
  writeFile(dir.file("empty"), "");
  const char* limits[] = {
      "5", "5s ", " 5s", "5sec", "5S", "1d", "", "-", "+", ".", ".s", "5.", "00", "s",
      "5s5", "1.2.3s", "1e3s", "+-5s", "0", "-0", "+0", "0s", "5s", "1.5s", ".5s", "5.s",
      "300ms", "1m30s", "2h45m", "-1.5h", "+10s", "250us", "250\u00b5s", "250\u03bcs", "100ns",
      "1h1h", "1.0000000000000000009s", "9223372036854775807ns", "9223372036854775808ns",
      "-9223372036854775807ns", "-9223372036854775808ns", "2562047h47m16.854775807s",
      "2562047h47m16.854775808s", "2562047h47m16.8547758075s", "2562047h47m16s854775807ns",
      "2562047h47m16s854775808ns", "99999999999999999999ns",
  };
  int refused = 0;
  for (const char* limit : limits) {
    SCOPED_TRACE(testing::PrintToString(std::string(limit)));
    RunResult one = runVetra({dir.file("empty"), dir.file("out"), limit});
    bool vetraRefuses = one.out == kBadTimeLimit;
    refused += vetraRefuses;
    // No such INPUT: a limit that passes meets that error next, and nothing starts.
    ParallelRun run = runParallel(dir, {"-S", ":", dir.file("no-such-list"), dir.file("out2"), limit});
    EXPECT_EQ(run.result.status, 2);
    EXPECT_EQ(run.err.find("vetra-parallel: not a time limit: ") == 0, vetraRefuses) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out2")));
  }
  EXPECT_GT(refused, 10);
  EXPECT_LT(refused, static_cast<int>(std::size(limits)) - 10);

  ParallelRun run = runParallel(dir, {"-S", ":", dir.file("empty"), dir.file("out3"), "5"});
  EXPECT_EQ(run.result.status, 2);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.err,
            "vetra-parallel: not a time limit: 5 (a number and a unit: 5s, 1.5s, 300ms, 1m30s; "
            "0 for none)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("out3")));
}

// Ctrl-C, timeout(1) and a hang-up stop every vetra, as they stop one: what was found is
// in OUTPUT and counted, the probes cut short count as failed, and nothing is reported
// lost that was checked. The run ends long before the silent proxies' limit.
TEST(Parallel, InterruptKeepsWhatWasFound) {
  TempDir dir;
  StubProxy works("marker", dir), silent("silent", dir);
  std::vector<std::string> good = namedLines("u", 3, works.address());
  std::vector<std::string> lines = good;
  for (const auto& line : namedLines("s", 50, silent.address())) lines.push_back(line);
  writeFile(dir.file("list"), joinLines(lines));
  // This machine and one behind the ssh stand-in, so that both ways of stopping are taken.
  writeFile(dir.file("hosts"), ":\n" + localSsh() + " one\n");
  struct Case {
    const char* name;
    int signal;
    bool toScriptFirst;  // timeout(1) signals its child, then the child's group
    std::chrono::milliseconds gap;
  } cases[] = {
      {"Ctrl-C", SIGINT, false, std::chrono::milliseconds(0)},
      {"timeout(1)", SIGTERM, true, std::chrono::milliseconds(0)},
      {"a hang-up, to the script and 20 ms later to its group", SIGHUP, true,
       std::chrono::milliseconds(20)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err = dir.file("interrupt-" + std::to_string(++n) + ".err");
    std::string out = dir.file("out-" + std::to_string(n));
    LiveRun run(parallelCommand({"--slf", dir.file("hosts"), dir.file("list"), out, "60s"}),
                parallelEnv(err));
    for (const auto& line : good)
      ASSERT_TRUE(run.waitFor(line + " [", std::chrono::seconds(60))) << run.out();
    auto stop = std::chrono::steady_clock::now();
    kill(c.toScriptFirst ? run.pid() : -run.pid(), c.signal);
    std::this_thread::sleep_for(c.gap);
    if (c.toScriptFirst) kill(-run.pid(), c.signal);
    RunResult r = run.finish(std::chrono::seconds(50));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();

    EXPECT_EQ(r.status, 0) << describe(run.waitStatus()) << "\n" << readFile(err);
    EXPECT_LT(seconds, 30) << "the run waited for the silent proxies";
    EXPECT_EQ(readFile(err), "");
    EXPECT_EQ(parallelTotals(r.out), (Totals{53, 0, 3, 50})) << r.out;
    EXPECT_EQ(fileLines(readFile(out)), std::multiset<std::string>(good.begin(), good.end()));
    EXPECT_EQ(values(taggedSuccesses(r.out)), std::multiset<std::string>(good.begin(), good.end()));
  }
}

// Writes `data` to the non-blocking `fd` as the reader takes it; false if the reader
// has not taken it all by `deadline`.
bool writeBounded(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
  for (size_t at = 0; at < data.size();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n > 0) at += static_cast<size_t>(n);
  }
  return true;
}

// A list that is still coming when the stop comes (a pipe left open, say a producer that
// hangs): the reading ends at once, what was found is kept, and every line read is either
// counted by a vetra or reported not checked.
TEST(Parallel, InterruptWhileTheListIsStillComing) {
  TempDir dir;
  StubProxy works("marker", dir);
  std::vector<std::string> good = namedLines("u", 3, works.address());
  // More than parallel holds before it hands a block on, so that the shares start.
  std::string list = joinLines(good) + joinLines(namedLines("filler-", 150000, "no port"));
  std::string in = dir.file("list");
  ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
  int writer = open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // stays open
  ASSERT_GE(writer, 0);
  std::string err = dir.file("err"), out = dir.file("out");
  writeFile(dir.file("hosts"), ":\n" + localSsh() + " one\n");
  LiveRun run(parallelCommand({"--slf", dir.file("hosts"), in, out, "60s"}), parallelEnv(err));
  EXPECT_TRUE(writeBounded(writer, list, std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  for (const auto& line : good)
    ASSERT_TRUE(run.waitFor(line + " [", std::chrono::seconds(60))) << run.out();
  kill(-run.pid(), SIGINT);
  RunResult r = run.finish(std::chrono::seconds(30));
  close(writer);

  ASSERT_TRUE(WIFEXITED(run.waitStatus())) << describe(run.waitStatus()) << "\n" << readFile(err);
  Totals totals = parallelTotals(r.out);
  EXPECT_EQ(totals.working, 3) << r.out;
  EXPECT_EQ(fileLines(readFile(out)), std::multiset<std::string>(good.begin(), good.end()));
  long long read = 3 + 150000;  // at most; the rest of the list was never read
  if (r.status == 0) {
    EXPECT_EQ(readFile(err), "");
    EXPECT_LE(totals.distinct, read);
  } else {
    static const std::regex lost("vetra-parallel: ([0-9]+) lines? of ([0-9]+) not checked\n");
    std::smatch m;
    std::string text = readFile(err);
    ASSERT_TRUE(std::regex_match(text, m, lost)) << text;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(totals.distinct + totals.repeats + std::stoll(m[1]), std::stoll(m[2]));
    EXPECT_LE(std::stoll(m[2]), read);
  }
}

// After the first Ctrl-C the run still waits for its vetras; a second one, later, ends
// everything at once.
TEST(Parallel, SecondInterruptEndsEverythingAtOnce) {
  TempDir dir;
  writeFile(dir.file("list"), "127.0.0.1:1\n");
  // A vetra that takes no notice of a stop: it shows a line, then sleeps.
  writeFile(dir.file("deaf-vetra"),
            "#!/bin/sh\ntrap '' INT TERM\necho $$ >\"" + dir.file("deaf.pid") +
                "\"\nprintf '\\033[0;32m[Proxy IP successfully] - deaf [0.01s]\\033[0m\\n'\n"
                "exec sleep 300\n");
  std::filesystem::permissions(dir.file("deaf-vetra"), std::filesystem::perms::owner_all);
  std::string err = dir.file("err");
  LiveRun run(parallelCommand({"-S", ":", "--vetra", dir.file("deaf-vetra"), dir.file("list"),
                               dir.file("out"), "10s"}),
              parallelEnv(err));
  ASSERT_TRUE(run.waitFor("deaf [0.01s]", std::chrono::seconds(60))) << run.out();
  kill(-run.pid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int status = 0;
  ASSERT_EQ(waitpid(run.pid(), &status, WNOHANG), 0) << "the first Ctrl-C ended the run: "
                                                     << describe(status);
  kill(-run.pid(), SIGINT);
  run.finish(std::chrono::seconds(10));
  EXPECT_TRUE(WIFSIGNALED(run.waitStatus()) && WTERMSIG(run.waitStatus()) == SIGINT)
      << describe(run.waitStatus());
  pid_t deaf = std::stoi(readFile(dir.file("deaf.pid")));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(deaf, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the vetra that took no notice still runs";
}

// A machine whose link breaks after it showed some success lines has its share checked
// again elsewhere; the lines it showed are marked as not counted, so that what the screen
// counts is what OUTPUT holds.
TEST(Parallel, SuccessLinesOfAFailedMachineAreMarkedNotCounted) {
  TempDir dir;
  StubProxy works("marker", dir);
  writeFile(dir.file("list"), joinLines(namedLines("u", 24, works.address())));
  OneRun one = oneRun(dir, dir.file("list"));
  writeFile(dir.file("hosts"), ":\n" + localSsh() + " --break-after 200 two\n");
  ParallelRun run =
      runParallel(dir, {"--slf", dir.file("hosts"), dir.file("list"), dir.file("out"), "10s"});
  EXPECT_EQ(run.result.status, 0) << run.err;
  EXPECT_NE(run.err.find(" two failed (exit status 255): its share of "), std::string::npos)
      << run.err;
  EXPECT_EQ(parallelTotals(run.result.out), one.totals) << run.result.out;
  EXPECT_EQ(fileLines(readFile(dir.file("out"))), one.output);

  Screen screen = screenLines(run.result.out);
  EXPECT_FALSE(screen.notCounted.empty()) << run.result.out;
  std::multiset<std::string> counted = values(screen.shown);
  for (const auto& [tag, line] : screen.notCounted) {
    EXPECT_EQ(tag, "two");
    auto shown = counted.find(line);
    ASSERT_NE(shown, counted.end()) << line << " is marked but was not shown";
    counted.erase(shown);
  }
  EXPECT_EQ(counted, one.output) << run.result.out;
}

// A byte-order mark in the middle of the list is part of its line, also when that line
// happens to open a share: each line means what it means in one vetra run.
TEST(Parallel, ByteOrderMarkMidListStaysPartOfItsLine) {
  TempDir dir;
  StubProxy works("marker", dir);
  std::string list = "no port\n";  // the very first line: a mark there would be dropped
  for (const auto& line : namedLines("b", 8, works.address())) list += kBom + line + "\n";
  for (const auto& line : namedLines("b", 8, works.address())) list += line + "\n";
  list += kBom + "b0@" + works.address() + "\n";  // a repeat, mark and all
  writeFile(dir.file("list"), list);
  OneRun one = oneRun(dir, dir.file("list"));
  // Four shares: the marked lines come right after the first line, so some open a share.
  ParallelRun run =
      runParallel(dir, {"-S", ":", "-j", "4", dir.file("list"), dir.file("out"), "10s"});
  EXPECT_EQ(run.result.status, 0) << run.err;
  EXPECT_EQ(parallelTotals(run.result.out), one.totals) << run.result.out;
  EXPECT_EQ(fileLines(readFile(dir.file("out"))), one.output);
  EXPECT_EQ(values(taggedSuccesses(run.result.out)), one.successes) << run.result.out;
}

// The figures of a machine come from its summary block alone: ads after it that read like
// its lines change nothing.
TEST(Parallel, FiguresComeFromTheSummaryBlockAlone) {
  TempDir dir;
  MixedList list(dir);
  OneRun one = oneRun(dir, list.path());
  auto ads = startAdService(
      {"--body", R"([{"message":"可用代理: 123"},{"message":"本次检查代理数量: 999"},)"
                 R"({"message":"x\n\u001b[1;32m              可用代理: 77 个\u001b[0m"}])"});
  ParallelRun run = runParallel(dir, {"-S", ":", "-j", "2", list.path(), dir.file("out"), "10s"},
                                trustingEnv());
  EXPECT_EQ(run.result.status, 0) << run.err;
  EXPECT_EQ(parallelTotals(run.result.out), one.totals) << run.result.out;
  EXPECT_EQ(fileLines(readFile(dir.file("out"))), one.output);
}

// Working lines that do not fit in OUTPUT are lost as they are for one vetra: those that
// fit stay, whole, and are counted; the shares count as checked; standard error says
// how many were not written and why, and the exit status says that something was lost.
// A full device takes none; a small tmpfs takes the first few.
TEST(Parallel, WorkingLinesThatDoNotFitAreLostAsForOneVetra) {
  TempDir dir;
  MixedList list(dir);
  OneRun one = oneRun(dir, list.path());
  ASSERT_GT(one.totals.working, 0);
  for (const auto& machines : std::vector<std::vector<std::string>>{
           {"-S", ":"}, {"-S", localSsh() + " one"}}) {
    SCOPED_TRACE(machines[1]);
    std::vector<std::string> args = machines;
    args.insert(args.end(), {list.path(), "/dev/full", "10s"});
    ParallelRun run = runParallel(dir, args);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.err, "vetra-parallel: working lines not written to /dev/full: " +
                           std::to_string(one.totals.working) + " (no space left on device)\n");
    Totals expected = one.totals;
    expected.working = 0;
    EXPECT_EQ(parallelTotals(run.result.out), expected) << run.result.out;
    EXPECT_EQ(values(taggedSuccesses(run.result.out)), one.successes);
  }

  // Lines of a kilobyte: four fit in a tmpfs of one page.
  StubProxy works("marker", dir);
  std::vector<std::string> lines = namedLines(std::string(1000, 'u'), 8, works.address());
  std::string longList = dir.file("long.txt"), disk = dir.file("disk");
  writeFile(longList, joinLines(lines));
  std::filesystem::create_directory(disk);
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c",
                                   "mount -t tmpfs -o size=4k tmpfs \"$0\" && exec \"$@\"", disk};
  if (runProgram({argv[0], argv[1], argv[2], argv[3], argv[4] + " true", disk}).status != 0)
    GTEST_SKIP() << "no tmpfs of our own here: `unshare -m` and `mount -t tmpfs` need root";
  std::string err = dir.file("tmpfs.err"), output = disk + "/out";
  for (const auto& a : parallelCommand({"-S", ":", longList, output, "10s"})) argv.push_back(a);
  // The output is read back inside the namespace, before the tmpfs goes with it.
  std::string copy = dir.file("stored");
  argv[4] = "mount -t tmpfs -o size=4k tmpfs \"$0\" && \"$@\"; s=$?; cat \"$0/out\" >\"$COPY\"; "
            "exit $s";
  RunResult r = runProgram(argv, parallelEnv(err, {"COPY=" + copy}), std::chrono::seconds(90));
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> stored = orderedLines(readFile(copy));
  EXPECT_EQ(stored.size(), 4u);
  for (const auto& line : stored)
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  EXPECT_EQ(readFile(err), "vetra-parallel: working lines not written to " + output +
                               ": 4 (no space left on device)\n");
  EXPECT_EQ(parallelTotals(r.out), (Totals{8, 0, 4, 0})) << r.out;
}

// A directory as OUTPUT: refused with a word of our own, and no word of bash's before it.
TEST(Parallel, OutputThatCannotBeCreatedIsSaidOnce) {
  TempDir dir;
  MixedList list(dir);
  ParallelRun run = runParallel(dir, {"-S", ":", list.path(), dir.path(), "10s"});
  EXPECT_EQ(run.result.status, 2);
  EXPECT_EQ(run.err, "vetra-parallel: cannot create " + dir.path() + ": is a directory\n");
  EXPECT_EQ(run.result.out, "");
}

}  // namespace
}  // namespace fixtures
