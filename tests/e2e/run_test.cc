// The run as the user sees it: the command line, the start-up errors, the rules by
// which lines of the list become probes, and the output file.
#include <fcntl.h>
#include <sys/stat.h>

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

TEST(Run, StartUpErrorsPrintOneLineAndTouchNoOutput) {
  TempDir dir;
  std::string in = dir.file("in");
  writeFile(in, "127.0.0.1:1\n");
  struct Case {
    const char* limit;
    std::string input;
    std::string output;
    const char* message;
  } cases[] = {
      {"5", in, dir.file("out"), kBadTimeLimit},
      {"5s ", in, dir.file("out"), kBadTimeLimit},
      {"", in, dir.file("out"), kBadTimeLimit},
      {"nope", dir.file("missing"), dir.file("out"), kBadTimeLimit},
      {"2s", dir.file("missing"), dir.file("out"), kInputError},
      {"2s", in, dir.file("no-such-dir/out"), kOutputError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("limit '") + c.limit + "' input " + c.input + " output " + c.output);
    RunResult r = runVetra({c.input, c.output, c.limit});
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(c.output));
  }
}

// Accepted limits, and inputs that yield no line: the run ends normally with an
// empty output file.
TEST(Run, EmptyRunsCreateAnEmptyOutput) {
  TempDir dir;
  writeFile(dir.file("empty"), "");
  fs::create_directory(dir.file("a-directory"));
  struct Case {
    const char* limit;
    const char* input;
  } cases[] = {{"0", "empty"}, {"-3s", "empty"}, {"1h", "a-directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + " " + c.input);
    std::string out = dir.file(std::string("out-") + c.input + c.limit);
    RunResult r = runVetra({dir.file(c.input), out, c.limit});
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
// lines before it are still probed.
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
    RunResult r = runVetra({in, out, kLimit});

    std::multiset<std::string> working = {"before@" + at};
    if (c.readOn) working.insert("after@" + at);
    EXPECT_EQ(successSet(r.out), working) << r.out;
    EXPECT_EQ(fileLines(readFile(out)), working);
    auto requests = stub.requests().size();
    EXPECT_EQ(requests - requestsBefore, working.size());
    requestsBefore = requests;
  }
  std::multiset<std::string> users = usersSeen(stub);
  EXPECT_EQ(users.count("before"), 4u);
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

TEST(Run, SamePathAsInputAndOutputIsTruncatedFirst) {
  TempDir dir;
  StubProxy stub("marker", dir);
  std::string file = dir.file("list");
  writeFile(file, stub.address() + "\n");
  RunResult r = runVetra({file, file, "2s"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(file), "");
  EXPECT_TRUE(successLines(r.out).empty()) << r.out;
  EXPECT_TRUE(stub.requests().empty());
}

// A list fed through a pipe: the proxy is found while the list is still open, but
// the output file stays empty until the list ends.
TEST(Run, NothingIsWrittenBeforeTheListEnds) {
  TempDir dir;
  StubProxy stub("marker", dir);
  std::string in = dir.file("in"), out = dir.file("out");
  int writer = listOnOpenPipe(in, stub.address() + "\n");
  ASSERT_GE(writer, 0);

  LiveRun run({VETRA_BINARY, in, out, kLimit});
  bool found = run.waitFor("\n", std::chrono::seconds(10));  // the success line
  // A program that wrote each find at once would have done so by now, or a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string early = readFile(out);
  close(writer);
  RunResult r = run.finish(std::chrono::seconds(60));

  EXPECT_TRUE(found) << r.out;
  EXPECT_EQ(early, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(out), stub.address() + "\n");
  EXPECT_EQ(successSet(r.out), std::multiset<std::string>{stub.address()}) << r.out;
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
