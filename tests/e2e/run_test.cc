// The run as the user sees it: the command line, the start-up errors, the rules by
// which lines of the list become probes, and the output file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_helpers.h"

namespace fixtures {
namespace {

namespace fs = std::filesystem;

// The proxy lines of the requests a stub received, told apart by the user name each
// line carries ("" for a line without one).
std::multiset<std::string> usersSeen(const StubProxy& stub) {
  static const std::map<std::string, std::string> byAuth = {
      {"Proxy-Authorization: Basic Y3JsZjo=", "crlf"},
      {"Proxy-Authorization: Basic emVybzo=", "zero"},
      {"Proxy-Authorization: Basic c3BhY2U6", "space"},
      {"Proxy-Authorization: Basic bGFzdDo=", "last"},
      {"Proxy-Authorization: Basic YmVmb3JlOg==", "before"},
      {"Proxy-Authorization: Basic YWZ0ZXI6", "after"},
  };
  std::multiset<std::string> users;
  for (const auto& r : stub.requests()) {
    std::string user;
    for (const auto& h : r.headers)
      if (h.rfind("Proxy-Authorization:", 0) == 0)
        user = byAuth.count(h) ? byAuth.at(h) : "unknown " + h;
    users.insert(user);
  }
  return users;
}

TEST(Run, UsageUnlessThreeArguments) {
  TempDir dir;
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, "127.0.0.1:1\n");
  const std::vector<std::vector<std::string>> cases = {
      {}, {in, out}, {in, out, "2s", "extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = runVetra(args);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(out));
  }
}

// Standard output keeps its one line; standard error says what was given and why it
// will not do.
TEST(Run, StartUpErrorsPrintOneLineAndTouchNoOutput) {
  TempDir dir;
  std::string in = dir.file("in"), missing = dir.file("missing");
  writeFile(in, "127.0.0.1:1\n");
  const std::string limitForm = " (a number and a unit, such as 5s or 1m30s; 0 for none)";
  struct Case {
    const char* limit;
    std::string input;
    std::string output;
    const char* message;
    std::string why;
  } cases[] = {
      {"5", in, dir.file("out"), kBadTimeLimit, "not a time limit: \"5\"" + limitForm},
      {"5s ", in, dir.file("out"), kBadTimeLimit, "not a time limit: \"5s \"" + limitForm},
      {"", in, dir.file("out"), kBadTimeLimit, "not a time limit: \"\"" + limitForm},
      {"nope", missing, dir.file("out"), kBadTimeLimit, "not a time limit: \"nope\"" + limitForm},
      {"2s", missing, dir.file("out"), kInputError,
       "cannot open the list \"" + missing + "\": no such file or directory"},
      {"2s", in, dir.file("no-such-dir/out"), kOutputError,
       "cannot create the output file \"" + dir.file("no-such-dir/out") +
           "\": no such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("limit '") + c.limit + "' input " + c.input + " output " + c.output);
    std::string err = dir.file("err" + std::to_string(++n));
    RunResult r = runProgram(withStderrTo(err, {VETRA_BINARY, c.input, c.output, c.limit}));
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(readFile(err), "\033[1;31m" + c.why + "\033[0m\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(c.output));
  }
}

// Accepted limits, and inputs that yield no line: the run ends normally with an
// empty output file; a list that cannot be read says so on standard error.
TEST(Run, EmptyRunsCreateAnEmptyOutput) {
  TempDir dir;
  writeFile(dir.file("empty"), "");
  fs::create_directory(dir.file("a-directory"));
  struct Case {
    const char* limit;
    const char* input;
    const char* why;  // on standard error
  } cases[] = {{"0", "empty", ""},
               {"-3s", "empty", ""},
               {"1h", "a-directory",
                "\033[1;31mthe list could not be read: is a directory\033[0m\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + " " + c.input);
    std::string out = dir.file(std::string("out-") + c.input + c.limit);
    std::string err = out + ".err";
    RunResult r = runProgram(withStderrTo(err, {VETRA_BINARY, dir.file(c.input), out, c.limit}));
    EXPECT_EQ(readFile(err), c.why);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\033[1;31m错误"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("出错"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_EQ(readFile(out), "");
  }
}

// Lines are compared byte for byte after the line end is cut; malformed lines and
// repeats cost no request. The user name in each line tells its requests apart.
TEST(Run, EachDistinctWellFormedLineGetsOneRequest) {
  TempDir dir;
  StubProxy stub("marker", dir);
  const std::string p = std::to_string(stub.port());
  const std::string at = "127.0.0.1:" + p;
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in,
            "crlf@" + at + "\r\n"    // the same line twice: CRLF, then LF
            "crlf@" + at + "\n" +
            at + "\n" + at + "\n" + at + "\n" +   // three times, one request
            "zero@127.0.0.1:0" + p + "\n"         // same proxy, other text: distinct
            " space@" + at + "\n"                 // leading space: distinct, no URL
            "space@" + at + "\n"
            "127.0.0.1:+" + p + "\n"              // signed port: no URL, no traffic
            "127.0.0.1\n"                         // no port
            "\n\n"                                // empty line, then its repeat
            "bad@" + at + ":1\n"                  // colon inside the host
            "last@" + at + "\r");                 // last line: no LF, its CR dropped
  writeFile(out, "stale line\n");

  RunResult r = runVetra({in, out, kLimit});
  EXPECT_EQ(r.status, 0);

  const std::multiset<std::string> working = {"crlf@" + at, at, "zero@127.0.0.1:0" + p,
                                              "space@" + at, "last@" + at};
  EXPECT_EQ(usersSeen(stub),
            (std::multiset<std::string>{"crlf", "", "zero", "space", "last"}));
  EXPECT_EQ(successSet(r.out), working) << r.out;
  EXPECT_EQ(fileLines(readFile(out)), working);
  // Only the summary shows that lines without a probe were counted.
  EXPECT_EQ(summaryFigure(r.out, " 本次检查代理数量: "), 10) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 重复代理数量: "), 4) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 不可用代理: "), 2) << r.out;
}

// A line longer than 65535 bytes (a CR before the LF counted) ends the reading; the
// lines before it are still probed, and standard error says where the reading stopped
// and how many lines were not read.
TEST(Run, OverlongLineEndsTheReading) {
  TempDir dir;
  StubProxy stub("marker", dir);
  const std::string at = "127.0.0.1:" + std::to_string(stub.port());
  struct Case {
    size_t length;
    const char* ending;
    bool readOn;
  } cases[] = {
      {65535, "\n", true},
      {65536, "\n", false},
      {65534, "\r\n", true},
      {65535, "\r\n", false},
  };
  int run = 0;
  size_t requestsBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ending[0] == '\r' ? " + CRLF" : " + LF"));
    std::string in = dir.file("in" + std::to_string(run)), out = dir.file("out" + std::to_string(run));
    ++run;
    writeFile(in, "before@" + at + "\n" + std::string(c.length, 'a') + c.ending + "after@" + at +
                      "\n");
    std::string err = dir.file("err" + std::to_string(run));
    RunResult r = runProgram(withStderrTo(err, {VETRA_BINARY, in, out, kLimit}));

    std::multiset<std::string> working = {"before@" + at};
    if (c.readOn) working.insert("after@" + at);
    EXPECT_EQ(readFile(err), c.readOn ? ""
                                      : "\033[1;31mline 2 of the list is longer than 65535 bytes: "
                                        "the reading stopped there; lines not read: 2 (that one "
                                        "included)\033[0m\n");
    EXPECT_EQ(successSet(r.out), working) << r.out;
    EXPECT_EQ(fileLines(readFile(out)), working);
    auto requests = stub.requests().size();
    EXPECT_EQ(requests - requestsBefore, working.size());
    requestsBefore = requests;
  }
  // On a pipe the rest is not read on (it might never end): only that it was not read.
  std::string piped = dir.file("piped"), err = dir.file("err-piped");
  writeFile(piped, "before@" + at + "\n" + std::string(65536, 'a') + "\nafter@" + at + "\n");
  RunResult r = runProgram({"/bin/sh", "-c", "cat \"$0\" | exec \"$@\" 2>\"$ERR\"", piped,
                            VETRA_BINARY, "/dev/stdin", dir.file("out-piped"), kLimit},
                           {"ERR=" + err});
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{"before@" + at}) << r.out;
  EXPECT_EQ(readFile(err), "\033[1;31mline 2 of the list is longer than 65535 bytes: the reading "
                           "stopped there; the rest of the list was not read\033[0m\n");

  std::multiset<std::string> users = usersSeen(stub);
  EXPECT_EQ(users.count("before"), 5u);
  EXPECT_EQ(users.count("after"), 2u);
}

// A list saved with a UTF-8 byte-order mark: the mark is no part of the first line, so
// that proxy is probed and written as typed, and its repeat below is a repeat.
TEST(Run, ByteOrderMarkBeforeTheFirstLineIsDropped) {
  TempDir dir;
  StubProxy stub("marker", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, "\xEF\xBB\xBF" + stub.address() + "\r\n" + stub.address() + "\n");
  RunResult r = runVetra({in, out, "2s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{stub.address()}) << r.out;
  EXPECT_EQ(readFile(out), stub.address() + "\n");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(summaryFigure(r.out, " 本次检查代理数量: "), 1) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 重复代理数量: "), 1) << r.out;
}

// The list given as the output too, by its path, a hard link or a symbolic link: the
// run is refused before anything is truncated, as the output could not be created.
TEST(Run, ListGivenAsTheOutputIsRefusedUntouched) {
  TempDir dir;
  StubProxy stub("marker", dir);
  std::string list = dir.file("list");
  const std::string text = stub.address() + "\n";
  writeFile(list, text);
  fs::create_hard_link(list, dir.file("hard"));
  fs::create_symlink(list, dir.file("soft"));
  int n = 0;
  for (const std::string& output : {list, dir.file("hard"), dir.file("soft")}) {
    SCOPED_TRACE(output);
    std::string err = dir.file("err" + std::to_string(++n));
    RunResult r = runProgram(withStderrTo(err, {VETRA_BINARY, list, output, "2s"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOutputError);
    EXPECT_EQ(readFile(err), "\033[1;31mthe output file \"" + output + "\" is the list \"" + list +
                                 "\" itself: it would be emptied before it is read; give another "
                                 "output file\033[0m\n");
    EXPECT_EQ(readFile(list), text);
  }
  EXPECT_TRUE(stub.requests().empty());
}

// A FIFO as the output is written, never read back: without a reader the run is refused
// at once (its lines would reach nobody); with one, the reader gets every working line,
// and the summary counts what was written.
TEST(Run, OutputFifoNeedsAReader) {
  TempDir dir;
  StubProxy stub("marker", dir);
  std::string list = dir.file("list"), fifo = dir.file("fifo");
  writeFile(list, stub.address() + "\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::string err = dir.file("err");
  RunResult refused = runProgram(withStderrTo(err, {VETRA_BINARY, list, fifo, "2s"}));
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, kOutputError);
  EXPECT_EQ(readFile(err), "\033[1;31mthe output \"" + fifo +
                               "\" is a FIFO that nobody reads: the working lines would reach no "
                               "one; start its reader first\033[0m\n");
  EXPECT_TRUE(stub.requests().empty());

  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RunResult r = runVetra({list, fifo, "2s"});
  std::string received(4096, '\0');
  ssize_t got = read(reader, received.data(), received.size());
  close(reader);
  received.resize(got > 0 ? static_cast<size_t>(got) : 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(received, stub.address() + "\n");
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{stub.address()}) << r.out;
  EXPECT_EQ(summaryFigure(r.out, " 可用代理: "), 1) << r.out;
}

// The output holds exactly the working lines, each ended by a line feed, and is
// created with 0666 under the process umask.
TEST(Run, OutputHoldsTheWorkingLines) {
  TempDir dir;
  StubProxy good("marker", dir), captive("nomarker", dir), refusing("status407", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  writeFile(in, good.address() + "\n" + captive.address() + "\n" + refusing.address() + "\n" +
                    "127.0.0.1:" + std::to_string(freePort()) + "\n");

  mode_t old = umask(027);
  RunResult r = runVetra({in, out, kLimit});
  umask(old);

  EXPECT_EQ(readFile(out), good.address() + "\n");
  std::vector<Success> shown = successLines(r.out);
  ASSERT_EQ(shown.size(), 1u) << r.out;
  EXPECT_EQ(shown[0].line, good.address());
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace fixtures
