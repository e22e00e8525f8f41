#include "console.h"

#include <cerrno>
#include <unistd.h>

namespace vetra {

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

void printLine(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }

}  // namespace vetra
