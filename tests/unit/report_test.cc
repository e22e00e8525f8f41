/*
 * Tests countAvailableProxies and printSummary by capturing what they print to standard output.
 * captureStdout points descriptor 1 at an unlinked temporary file and restores it after the call,
 * and ScratchDir gives each test a fresh directory that is removed with its contents on
 * destruction. The count tests pair each path with the count and the open-error line, if any. The
 * summary test checks the coloured block line by line and then the one error line that follows it.
 */
#include "report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "console.h"
#include "proxy.h"
#include "scoped_env.h"

namespace vetra {
namespace {

// Runs `fn` with standard output sent to a file and returns what it printed.
template <typename Fn>
std::string captureStdout(Fn fn) {
  char path[] = "/tmp/vetra-report-XXXXXX";
  // The file is unlinked at once, so it lives only through fd and disappears when fd is closed.
  int fd = mkstemp(path);
  unlink(path);
  // Flushing first keeps output buffered before the call out of the capture file.
  std::fflush(stdout);
  // The saved duplicate lets the real standard output be put back after fn runs.
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  fn();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  // Writing left the offset at the end, so it is rewound before reading.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

class ScratchDir {
 public:
  // mkdtemp fills in the XXXXXX of tmpl, and path_ keeps the resulting name.
  ScratchDir() {
    char tmpl[] = "/tmp/vetra-report-dir-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  // Binary mode keeps "\r\n" exactly as given, and the full path is returned for use as a case.
  std::string file(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReportCount, Table) {
  ScratchDir dir;
  // Three lines are expected: the "\r\n" line and the last line without a newline both count.
  std::string lines = dir.file("lines", "1.2.3.4:80\n5.6.7.8:80\r\nlast-without-feed");
  std::string empty = dir.file("empty", "");
  // The expected count of 1 means only "a", the line before the 65536-byte line, is counted.
  std::string longLine = dir.file("long", "a\n" + std::string(65536, 'x') + "\nb\n");
  std::string loop = dir.path() + "/loop";
  // The link points at itself, so opening it fails with too many levels of symbolic links.
  std::filesystem::create_symlink(loop, loop);
  std::string longName = dir.path() + "/" + std::string(300, 'n');

  const struct {
    std::string path;
    std::int64_t count;
    std::string reason;  // empty: nothing printed
  } cases[] = {
      {lines, 3, ""},
      {empty, 0, ""},
      {longLine, 1, ""},
      {dir.path(), 0, ""},  // opens; reading it fails at once
      {dir.path() + "/missing", 0, "no such file or directory"},
      {lines + "/below", 0, "not a directory"},
      {loop, 0, "too many levels of symbolic links"},
      {longName, 0, "file name too long"},
      {"", 0, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starting at -1 shows when the lambda never assigned a result.
    std::int64_t count = -1;
    std::string out = captureStdout([&] { count = countAvailableProxies(c.path); });
    EXPECT_EQ(count, c.count);
    // A failed open prints "Error opening output file: open <path>: <reason>" and the count is 0.
    EXPECT_EQ(out, c.reason.empty()
                       ? ""
                       : "Error opening output file: open " + c.path + ": " + c.reason + "\n");
  }
}

TEST(ReportCount, PermissionDenied) {
  // Root ignores the permission bits, so the denial could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ScratchDir dir;
  std::string path = dir.file("locked", "1.2.3.4:80\n");
  // Mode 0222 leaves the file write-only, so opening it for reading fails.
  chmod(path.c_str(), 0222);
  std::int64_t count = -1;
  std::string out = captureStdout([&] { count = countAvailableProxies(path); });
  EXPECT_EQ(count, 0);
  EXPECT_EQ(out, "Error opening output file: open " + path + ": permission denied\n");
}

// Builds one expected summary line: colour code, text, kReset and a newline.
std::string line(std::string_view colour, const std::string& text) {
  return std::string(colour) + text + std::string(kReset) + "\n";
}

TEST(ReportSummary, Block) {
  // The feed that follows the block is refused at once: no request leaves.
  ScopedEnv env({{"HTTPS_PROXY", nullptr},
                 {"https_proxy", nullptr},
                 {"HTTP_PROXY", "127.0.0.1:9"},
                 {"REQUEST_METHOD", "GET"}});
  // Every line after the heading is indented by these 14 spaces.
  const std::string pad(14, ' ');
  const struct {
    // Both times are in nanoseconds: 90'000'000'000 prints as "1m30s", 2'500 as "2.5µs", and
    // negative values keep their sign. The rows also cover a non-ASCII path with a space, an empty
    // path and a total beyond the 32-bit range.
    std::int64_t timeLimit, runTime;
    std::int64_t total, available, duplicates, unavailable;
    std::string path;
    std::string timeText, runText;
  } cases[] = {
      {90'000'000'000, 1'500'000'000, 12, 3, 4, 5, "out.txt", "1m30s", "1.5s"},
      {-2'000'000'000, 2'500, 0, 0, 0, 0, "/tmp/输出 file.txt", "-2s", "2.5µs"},
      {0, 3'600'000'000'000, 9'000'000'000, 1, 0, 7, "", "0s", "1h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeText);
    // printSummary reads the timeout from this global, so it is set before each capture.
    proxyTimeout = c.timeLimit;
    std::string out = captureStdout([&] {
      printSummary(c.total, c.available, c.duplicates, c.unavailable, c.path, c.runTime);
    });
    std::string block =
        line(kBold, "     代理检查完毕! 版本: v1.1.3 " + std::string(kCredit)) +
        line(kYellow, pad + "代理超时时间: " + c.timeText) +
        line(kCyan, pad + "检查完成，共用时 " + c.runText) +
        line(kRed, pad + "本次检查代理数量: " + std::to_string(c.total)) +
        line(kBlue, pad + "重复代理数量: " + std::to_string(c.duplicates)) +
        line(kGreen, pad + "可用代理: " + std::to_string(c.available) + " 个") +
        line(kMagenta, pad + "不可用代理: " + std::to_string(c.unavailable) + " 个") +
        line(kBlack, pad + "可用代理已保存到: " + c.path) +
        line(kBold, "     " + std::string(48, '-'));
    // The size check keeps the substr calls below in range.
    ASSERT_GE(out.size(), block.size());
    EXPECT_EQ(out.substr(0, block.size()), block);
    // Only the refused feed request's error line may follow the block.
    EXPECT_EQ(out.substr(block.size()),
              "获取广告信息失败: refusing to use HTTP_PROXY in a CGI process "
              "(REQUEST_METHOD is set)\n");
  }
}

}  // namespace
}  // namespace vetra
