/*
 * Tests a line splitter, which is fed pieces of data with feedLines and closed with finishLines,
 * and countLines, which counts the lines read from a file descriptor. The table fixes the rules.
 * LF or CRLF ends a line, and a lone CR ends only the last one. An empty tail adds no line. A line
 * longer than kMaxLineBytes, a CR included, stops all reading but keeps the lines before it. One
 * leading byte-order mark is dropped and is not counted. The same table fed in pieces from 1 to
 * 4096 bytes must give the same lines, and countLines must agree with these rules on a real file.
 */
#include "lines.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vetra {
namespace {

using Lines = std::vector<std::string>;

// Splits `data` fed in pieces of `chunk` bytes (all at once when 0). The lines of each
// piece are read only once the call has returned: their views must outlive it.
Lines split(const std::string& data, std::size_t chunk = 0) {
  Lines out;
  LineSplitter s;
  std::vector<std::string_view> views;
  auto onLine = [&views](std::string_view l) { views.push_back(l); };
  auto take = [&] {
    out.insert(out.end(), views.begin(), views.end());
    views.clear();
  };
  std::string_view rest = data;
  // A chunk one byte larger than the data makes substr hand over everything in one piece.
  if (chunk == 0) chunk = rest.size() + 1;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    // Once feedLines returns false, no further data is fed, but finishLines still runs, as a
    // caller would run it.
    bool more = feedLines(s, piece, onLine);
    // Views are copied only after the call returns, so a view that pointed into memory the
    // splitter had already reused would show up as a wrong line.
    take();
    if (!more) break;
  }
  finishLines(s, onLine);
  take();
  return out;
}

// kLongest is exactly at the limit and must pass; kTooLong is one byte over and must stop the
// reading.
const std::string kLongest(kMaxLineBytes, 'x');
const std::string kTooLong(kMaxLineBytes + 1, 'x');
// The UTF-8 byte-order mark.
const std::string kBom = "\xEF\xBB\xBF";

struct LinesCase {
  const char* name;
  std::string data;
  Lines lines;
};

// A lone 0xEF is not a whole mark, so it stays and pushes the line to kMaxLineBytes + 1. The
// reading then stops before any line, and "b" is lost as well.
const LinesCase kCases[] = {
    {"mixed ends", "a\r\nb\n\nc", {"a", "b", "", "c"}},
    {"empty input", "", {}},
    {"one line feed", "\n", {""}},
    {"empty lines", "\n\n\r\n", {"", "", ""}},
    {"trailing line feed adds no line", "a\nb\n", {"a", "b"}},
    {"last line without line feed", "a\nb", {"a", "b"}},
    {"lone CR ends a last line", "a\nb\r", {"a", "b"}},
    {"lone CR alone", "\r", {""}},
    {"only one CR is dropped", "a\r\r\nb\r\r", {"a\r", "b\r"}},
    {"CR inside a line stays", "a\rb\n", {"a\rb"}},
    {"spaces and tabs stay", " a \t\n", {" a \t"}},
    {"longest line", kLongest + "\n" + "next\n", {kLongest, "next"}},
    {"longest last line", "a\n" + kLongest, {"a", kLongest}},
    {"longest line with its CR", kLongest.substr(1) + "\r\nnext", {kLongest.substr(1), "next"}},
    {"too long stops the reading", "a\n" + kTooLong + "\nb\n", {"a"}},
    {"too long last line", "a\n" + kTooLong, {"a"}},
    {"CR counts toward the limit", "a\n" + kLongest + "\r\nb\n", {"a"}},
    {"byte-order mark dropped", kBom + "a\nb", {"a", "b"}},
    {"byte-order mark before an empty line", kBom + "\n", {""}},
    {"byte-order mark alone", kBom, {}},
    {"only the first mark is dropped", kBom + kBom + "a\n", {kBom + "a"}},
    {"a mark after the start stays", "a\n" + kBom + "b\n", {"a", kBom + "b"}},
    {"the start of a mark stays", "\xEF\xBB" "a\n", {"\xEF\xBB" "a"}},
    {"the start of a mark as the whole input", "\xEF\xBB", {"\xEF\xBB"}},
    {"a mark counts not toward the limit", kBom + kLongest + "\nb", {kLongest, "b"}},
    {"the start of a mark counts toward it", "\xEF" + kLongest + "\nb", {}},
};

TEST(Lines, Table) {
  for (const LinesCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.data), c.lines);
  }
}

// Lines straddling reads come out the same as when the data arrives at once.
TEST(Lines, SmallFeedsGiveTheSameLines) {
  for (const LinesCase& c : kCases) {
    for (std::size_t chunk : {1, 2, 3, 7, 4096}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      EXPECT_EQ(split(c.data, chunk), c.lines);
    }
  }
}

TEST(Lines, FeedReportsTheStop) {
  LineSplitter s;
  Lines out;
  auto onLine = [&out](std::string_view l) { out.emplace_back(l); };
  // The pending kLongest is not yet too long, so this feed reports that reading goes on.
  EXPECT_TRUE(feedLines(s, "a\n" + kLongest, onLine));
  // One more byte makes kMaxLineBytes + 1, so the stop is reported here, before any line end
  // arrives.
  EXPECT_FALSE(feedLines(s, "y", onLine));
  // The stop holds for good: later feeds return false and give no lines, and finishing gives none
  // either.
  EXPECT_FALSE(feedLines(s, "\nb\n", onLine));
  finishLines(s, onLine);
  EXPECT_EQ(out, Lines{"a"});
}

class CountLinesFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's in place, so name holds the real path afterwards.
    char name[] = "/tmp/vetra-lines-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  // Replaces the file's content and rewinds it.
  void fill(const std::string& data) {
    // The offset is put back at 0 after writing, so each count starts at the file's beginning
    // whatever earlier reads did.
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(pwrite(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }
  int fd_ = -1;
  std::string path_;
};

// A too-long line ends the count, and only the lines before it are counted. This is why the CR
// case gives 1 and the last case gives 2.
TEST_F(CountLinesFile, CountsUnderTheLineRules) {
  // The long lines run across the reader's buffer boundary.
  const struct {
    std::string data;
    std::int64_t count;
  } cases[] = {
      {"", 0},
      {"1.2.3.4:80\n", 1},
      {"a\r\nb\n\nc", 4},
      {"a\n" + kLongest + "\n" + kLongest + "\nb", 4},
      {"a\n" + kLongest + "\r\nb\nc\n", 1},
      {"a\nb\n" + kTooLong, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    fill(c.data);
    EXPECT_EQ(countLines(fd_), c.count);
  }
}

TEST(CountLines, DirectoryHasNoLines) {
  // Reading a directory descriptor fails, and the test expects a count of zero.
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(countLines(fd), 0);
  close(fd);
}

}  // namespace
}  // namespace vetra
