#include "line_set.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <set>
#include <string>
#include <vector>

namespace vetra {
namespace {

using Added = LineSet::Added;

// Lines of many lengths, every one distinct: a counter in a few spellings and paddings.
std::vector<std::string> distinctLines(std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: lines.push_back(n); break;
      case 1: lines.push_back("10." + n + ":8080"); break;
      case 2: lines.push_back(std::string(i % 97, ' ') + n); break;
      case 3: lines.push_back(n + std::string(i % 41, '\0')); break;
    }
  }
  return lines;
}

// Every line added once is fresh, every second time a repeat, and none is lost while the
// table doubles many times over and the arena takes block after block.
TEST(LineSet, GrowthKeepsEveryLine) {
  std::vector<std::string> lines = distinctLines(300000);
  LineSet set;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(set.add(lines[i]), Added::Fresh) << i;
    // A line added a moment ago is found again at once, also right after a growth.
    ASSERT_EQ(set.add(lines[i / 2]), Added::Repeat) << i;
  }
  EXPECT_EQ(set.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(set.add(lines[i]), Added::Repeat) << i;
  EXPECT_EQ(set.size(), lines.size());
}

// Lines of the longest kind fill arena blocks with a few records each and leave gaps at
// their ends; the earliest ones must still read back whole.
TEST(LineSet, LongLinesAcrossArenaBlocks) {
  LineSet set;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    std::string line(LineSet::kMaxLength - i % 3, 'p');
    line[i % line.size()] = static_cast<char>('a' + i % 26);
    line.back() = static_cast<char>(i);
    line.front() = static_cast<char>(i / 7);
    lines.push_back(line);
    ASSERT_EQ(set.add(line), Added::Fresh) << i;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(set.add(lines[i]), Added::Repeat) << i;
    std::string changed = lines[i];
    changed[changed.size() / 2] ^= 1;
    ASSERT_EQ(set.add(changed), Added::Fresh) << i;
  }
  EXPECT_EQ(set.size(), 400u);
}

// Lines equal up to one byte, at every place where a hash or a comparison might stop
// looking, and lines that are a prefix of another: all distinct.
TEST(LineSet, OneByteMakesADifferentLine) {
  std::set<std::string> lines = {"", std::string(1, '\0'), std::string(2, '\0'), "ab",
                                 std::string("ab\0", 3), "ab\r"};
  for (std::size_t length : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 4096, 65535}) {
    std::string base(length, 'x');
    lines.insert(base);
    for (std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
      std::string other = base;
      other[at] = 'y';
      lines.insert(other);
    }
  }
  LineSet set;
  for (const std::string& line : lines) EXPECT_EQ(set.add(line), Added::Fresh) << line.size();
  for (const std::string& line : lines) EXPECT_EQ(set.add(line), Added::Repeat) << line.size();
  EXPECT_EQ(set.size(), lines.size());
}

// A batch gives the verdicts add() would give line by line, a repeat inside the batch
// included, and takes no more than kBatch lines.
TEST(LineSet, BatchTakesItsLinesInOrder) {
  LineSet set;
  ASSERT_EQ(set.add("b"), Added::Fresh);
  std::vector<std::string_view> lines = {"a", "b", "a", "", "c", ""};
  while (lines.size() < LineSet::kBatch) lines.push_back("a");
  lines.push_back("beyond the batch");
  Added added[LineSet::kBatch];
  ASSERT_EQ(set.addBatch(lines, added), LineSet::kBatch);
  const Added expected[] = {Added::Fresh, Added::Repeat, Added::Repeat,
                            Added::Fresh, Added::Fresh, Added::Repeat};
  for (std::size_t i = 0; i < LineSet::kBatch; ++i)
    EXPECT_EQ(added[i], i < 6 ? expected[i] : Added::Repeat) << i;
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(set.add("beyond the batch"), Added::Fresh);
}

// `count` bytes of `v`, least significant first, as a little-endian machine loads them.
std::string bytesOf(std::uint64_t v, std::size_t count) {
  std::string bytes;
  for (std::size_t k = 0; k < count; ++k) bytes.push_back(static_cast<char>(v >> 8 * k));
  return bytes;
}

// Lines built against a multiply-fold hash with the fixed odd multipliers below: 8 bytes
// of the line equal to the constant they are mixed with zero the product, whatever the
// other bytes hold. Unseeded, every line of a shape hashes alike and lands in one run
// of slots that each new line walks to its end.
constexpr std::uint64_t kOdd0 = 0x9e3779b97f4a7c15, kOdd1 = 0xbf58476d1ce4e5b9;

struct BuiltShape {
  const char* name;
  std::string (*line)(std::size_t i);  // the i-th line of the shape; all distinct
};

const BuiltShape kBuiltShapes[] = {
    {"10 to 16 bytes, the last 8 those of kOdd0",
     [](std::size_t i) { return bytesOf(i, 2 + i % 7) + bytesOf(kOdd0, 8); }},
    {"10 to 16 bytes, the first 8 those of kOdd1",
     [](std::size_t i) { return bytesOf(kOdd1, 8) + bytesOf(i, 2 + i % 7); }},
    {"24 to 40 bytes: 8, those of kOdd0, then zeros",
     [](std::size_t i) {
       return bytesOf(i, 8) + bytesOf(kOdd0, 8) + std::string(8 + i % 17, '\0');
     }},
};

// Lines built to share one slot spread over the table like any others, with the seed a
// run draws and with a fixed one: no run of taken slots grows near their number.
TEST(LineSet, LinesBuiltToCollideSpreadOut) {
  constexpr std::size_t kLines = 10000;
  for (const BuiltShape& shape : kBuiltShapes) {
    for (bool drawn : {true, false}) {
      LineSet set = drawn ? LineSet() : LineSet(0);
      for (std::size_t i = 0; i < kLines; ++i)
        ASSERT_EQ(set.add(shape.line(i)), Added::Fresh) << shape.name << ", line " << i;
      EXPECT_EQ(set.size(), kLines);
      // Random slots for 10,000 lines in a table of 16,384 leave runs of a few dozen.
      EXPECT_LT(set.longestRun(), 500u) << shape.name << (drawn ? ", drawn seed" : ", seed 0");
    }
  }
}

// The empty line is a line like any other, however its view was made.
TEST(LineSet, EmptyLine) {
  LineSet set;
  EXPECT_EQ(set.add(std::string_view()), Added::Fresh);
  std::string empty;
  EXPECT_EQ(set.add(empty), Added::Repeat);
  EXPECT_EQ(set.add(std::string_view("x", 0)), Added::Repeat);
  EXPECT_EQ(set.add("x"), Added::Fresh);
  EXPECT_EQ(set.size(), 2u);
}

// Address-space limits do not mix with the sanitizers' own huge reservations.
#if defined(__SANITIZE_ADDRESS__)
#define VETRA_NO_ADDRESS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VETRA_NO_ADDRESS_LIMIT 1
#endif
#endif

#ifndef VETRA_NO_ADDRESS_LIMIT
// Adds distinct lines under a tight address-space limit until memory runs out. Until
// then nothing is lost: a failed growth leaves the set whole and still answering.
// Runs in a child process, so the limit stays there.
bool fillUntilNoMemory() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return false;
  char row[256];
  unsigned long long vmKiB = 0;
  while (fgets(row, sizeof row, status))
    if (sscanf(row, "VmSize: %llu kB", &vmKiB) == 1) break;
  fclose(status);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = (vmKiB << 10) + (std::size_t{64} << 20);
  if (vmKiB == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return false;

  LineSet set;
  char line[32];
  std::size_t fresh = 0;
  for (;;) {
    int n = snprintf(line, sizeof line, "10.%zu:%zu", fresh / 60000, fresh % 60000);
    LineSet::Added a = set.add(std::string_view(line, static_cast<std::size_t>(n)));
    if (a == LineSet::Added::NoMemory) break;
    if (a != LineSet::Added::Fresh || fresh > 100000000) return false;
    ++fresh;
  }
  if (set.size() != fresh || fresh < 100000) return false;
  for (std::size_t i = 0; i < fresh; i += 997) {
    int n = snprintf(line, sizeof line, "10.%zu:%zu", i / 60000, i % 60000);
    if (set.add(std::string_view(line, static_cast<std::size_t>(n))) != LineSet::Added::Repeat)
      return false;
  }
  return set.size() == fresh;
}
#endif

TEST(LineSet, OutOfMemoryKeepsWhatItHas) {
#ifdef VETRA_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#else
  EXPECT_EXIT(_exit(fillUntilNoMemory() ? 0 : 1), testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace vetra
