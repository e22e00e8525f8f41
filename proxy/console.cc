#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vetra {
namespace {

std::size_t shownColumns = 0;  // length of the status line on screen; 0: none

// Takes the cursor to the start of the status line and clears from there down. The
// line was drawn shorter than the terminal, but a terminal narrowed since then has
// re-wrapped it over several rows, with the cursor on the last: climb to the first.
std::string eraseStatus() {
  std::string seq = "\r";
  std::size_t width = terminalColumns();
  if (width > 0 && shownColumns > width) {
    std::size_t rowsAbove = (shownColumns - 1) / width;
    seq += "\033[" + std::to_string(rowsAbove) + "A";
  }
  seq += "\033[J";
  return seq;
}

}  // namespace

std::size_t terminalColumns() {
  winsize ws{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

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
  std::string line = shownColumns > 0 ? eraseStatus() : "\r\033[K";
  line += text;
  shownColumns = writeAll(STDERR_FILENO, line) ? text.size() : 0;
}

void clearStatus() {
  if (shownColumns == 0) return;
  (void)writeAll(STDERR_FILENO, eraseStatus());
  shownColumns = 0;
}

}  // namespace vetra
