#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vetra {
namespace {

bool statusShown = false;

// Back to the start of the line and clear it: the status line is always shorter
// than the terminal, so it never wraps and this takes all of it.
constexpr std::string_view kEraseLine = "\r\033[K";

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void printLine(std::string_view text) {
  clearStatus();
  (void)writeAll(STDOUT_FILENO, text);
}

void showStatus(std::string_view text) {
  std::string line(kEraseLine);
  line += text;
  statusShown = writeAll(STDERR_FILENO, line);
}

void clearStatus() {
  if (!statusShown) return;
  (void)writeAll(STDERR_FILENO, kEraseLine);
  statusShown = false;
}

}  // namespace vetra
