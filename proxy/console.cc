#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vetra {
namespace {

std::size_t shownColumns = 0;  // length of the status line on screen; 0: none

// Clears the status line and leaves the cursor at its start. The line was drawn
// shorter than the terminal, but a terminal narrowed since then has re-wrapped it
// over several rows, with the cursor on the last: clear those rows upward. Row by
// row, because clearing to the end of the screen from its top-left corner makes some
// terminals push the whole screen into their scrollback.
std::string eraseStatus() {
  std::string seq = "\r\033[K";
  std::size_t width = terminalColumns();
  if (width > 0 && shownColumns > width)
    for (std::size_t up = (shownColumns - 1) / width; up > 0; --up) seq += "\033[A\033[K";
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
  std::string line = eraseStatus();
  line += text;
  shownColumns = writeAll(STDERR_FILENO, line) ? text.size() : 0;
}

void clearStatus() {
  if (shownColumns == 0) return;
  (void)writeAll(STDERR_FILENO, eraseStatus());
  shownColumns = 0;
}

}  // namespace vetra
