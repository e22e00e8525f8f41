/*
 * Counts an open file's lines by feeding each read through the line splitter, so the count follows
 * the input list's rules.
 */
#include "lines.h"

#include <cerrno>
#include <unistd.h>

namespace vetra {

std::int64_t countLines(int fd) {
  LineSplitter s;
  std::int64_t count = 0;
  auto onLine = [&count](std::string_view) { ++count; };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the count with the lines seen so far.
    if (n <= 0) break;
    if (!feedLines(s, std::string_view(buf, static_cast<size_t>(n)), onLine)) break;
  }
  // A last line without "\n" still counts.
  finishLines(s, onLine);
  return count;
}

}  // namespace vetra
