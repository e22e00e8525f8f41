/*
 * Builds the end-of-run report: the file count of working proxies, the coloured summary block and
 * then the ad feed. Errors are described from a fixed lower-case table, searched in order. An
 * error the table lacks is shown as "errno N", so an open failure always prints some reason.
 * printSummary prints proxyTimeout, so it belongs after the driver has set that value.
 */
#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ad_feed.h"
#include "console.h"
#include "duration.h"
#include "lines.h"
#include "proxy.h"

namespace vetra {
namespace {

// The system's descriptions, fixed here in lower case: strerror() follows the locale.
constexpr struct {
  // The errno value, matched exactly; text is what errnoDescription returns for it.
  int err;
  const char* text;
} kErrnoTexts[] = {
    {ENOENT, "no such file or directory"},
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {EISDIR, "is a directory"},
    {ENOTDIR, "not a directory"},
    {EMFILE, "too many open files"},
    {ENFILE, "too many open files in system"},
    {ENAMETOOLONG, "file name too long"},
    {ELOOP, "too many levels of symbolic links"},
    {ENXIO, "no such device or address"},
    {ENODEV, "no such device"},
    {EROFS, "read-only file system"},
    {ETXTBSY, "text file busy"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENOMEM, "cannot allocate memory"},
    {EOVERFLOW, "value too large for defined data type"},
    {EFAULT, "bad address"},
    {EINVAL, "invalid argument"},
    {EAGAIN, "resource temporarily unavailable"},
    {EBUSY, "device or resource busy"},
    {ESTALE, "stale file handle"},
    {EOPNOTSUPP, "operation not supported"},
    {ENOSPC, "no space left on device"},
    {EDQUOT, "disk quota exceeded"},
    {EFBIG, "file too large"},
    {EPIPE, "broken pipe"},
};

std::string errnoText(int err) {
  const char* text = errnoDescription(err);
  // An unlisted value such as 9999 gives "errno 9999".
  return text ? text : "errno " + std::to_string(err);
}

}  // namespace

const char* errnoDescription(int err) {
  for (const auto& e : kErrnoTexts)
    if (e.err == err) return e.text;
  return nullptr;
}

std::int64_t countAvailableProxies(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printLine("Error opening output file: open " + path + ": " + errnoText(errno) + "\n");
    // A file that cannot be opened counts as zero working proxies, after the message.
    return 0;
  }
  std::int64_t count = countLines(fd);
  ::close(fd);
  return count;
}

void printSummary(std::int64_t total, std::int64_t available, std::int64_t duplicates,
                  std::int64_t unavailable, const std::string& outputPath, std::int64_t runTime) {
  auto line = [](std::string_view colour, const std::string& text) {
    printLine(colourLine(colour, text));
  };
  // The title and the closing rule start five spaces in; the detail lines start fourteen in, under
  // the title.
  const std::string pad(14, ' ');
  line(kBold, "     代理检查完毕! 版本: " + std::string(kVersion) + " " + std::string(kCredit));
  line(kYellow, pad + "代理超时时间: " + formatDuration(proxyTimeout));
  line(kCyan, pad + "检查完成，共用时 " + formatDuration(runTime));
  line(kRed, pad + "本次检查代理数量: " + std::to_string(total));
  line(kBlue, pad + "重复代理数量: " + std::to_string(duplicates));
  line(kGreen, pad + "可用代理: " + std::to_string(available) + " 个");
  line(kMagenta, pad + "不可用代理: " + std::to_string(unavailable) + " 个");
  line(kBlack, pad + "可用代理已保存到: " + outputPath);
  line(kBold, "     " + std::string(48, '-'));
  // The ad feed always follows the rule, whatever the counts were.
  printAds();
}

}  // namespace vetra
