// One list over several machines with GNU parallel (scripts/vetra-parallel). This
// machine stands in for the others, through ':' logins and an ssh stand-in that runs
// the command here; every run is held against one vetra run over the same list.
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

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

// The success lines before the totals, each "machine<TAB>line as vetra prints it": the
// proxy lines found on each machine.
std::multimap<std::string, std::string> taggedSuccesses(const std::string& out) {
  static const std::regex shape("([^\t]+)\t\033\\[0;32m\\[Proxy IP successfully\\] - (.*) "
                                "\\[[0-9]+\\.[0-9]{2}s\\]\033\\[0m");
  std::multimap<std::string, std::string> found;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    if (line.rfind("totals: ", 0) == 0) break;
    std::smatch m;
    if (std::regex_match(line, m, shape))
      found.emplace(m[1], m[2]);
    else
      ADD_FAILURE() << "not a tagged success line: " << testing::PrintToString(line);
  }
  return found;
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

// Runs scripts/vetra-parallel with the loopback vetra on the machines.
ParallelRun runParallel(const TempDir& dir, const std::vector<std::string>& args) {
  static int count = 0;
  std::string err = dir.file("parallel-" + std::to_string(++count) + ".err");
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>\"$ERR_FILE\"", "sh",
                                   VETRA_PARALLEL_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  ParallelRun run;
  run.result = runProgram(argv, {"ERR_FILE=" + err, "VETRA_COMMAND=" VETRA_BINARY},
                          std::chrono::seconds(90));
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
      std::string share = readFile(entry.path());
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
  struct Case {
    const char* name;
    std::vector<std::string> machines;
    std::set<std::string> tags;
  } cases[] = {
      {"three vetras here", {"-S", ":", "-j", "3"}, {"local"}},
      {"hosts file", {"--sshloginfile", dir.file("hosts")}, {"local", "one", "two"}},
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
  const std::string broken = localSsh() + " --break-after 40 two";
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

}  // namespace
}  // namespace fixtures
