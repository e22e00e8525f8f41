// The line rules shared by the input list and the count of the output file: a line
// ends at "\n", one "\r" before it is dropped, a last line without "\n" counts, and
// a line longer than kMaxLineBytes (its "\r" included) ends the reading there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vetra {

inline constexpr std::size_t kMaxLineBytes = 65535;

// Incremental splitter, so lines can be taken from a pipe as the bytes arrive.
struct LineSplitter {
  std::string partial;   // bytes of the line not yet ended
  bool stopped = false;  // an over-long line was met: no further line is delivered
};

// Hands every complete line in `data` to `onLine(std::string_view)`, in order.
// Returns false once the reading must stop (an over-long line).
template <typename OnLine>
bool feedLines(LineSplitter& s, std::string_view data, OnLine&& onLine);

// End of input (or a read error): delivers the unfinished last line, if any.
template <typename OnLine>
void finishLines(LineSplitter& s, OnLine&& onLine);

// Counts the lines of the open file `fd` under the same rules, reading it to its end,
// to its first over-long line or to its first read error.
std::int64_t countLines(int fd);

// --- implementation of the templates -------------------------------------------

namespace detail {
inline std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace detail

template <typename OnLine>
bool feedLines(LineSplitter& s, std::string_view data, OnLine&& onLine) {
  while (!s.stopped && !data.empty()) {
    std::size_t nl = data.find('\n');
    std::size_t take = nl == std::string_view::npos ? data.size() : nl;
    if (s.partial.size() + take > kMaxLineBytes) {
      s.stopped = true;
      s.partial.clear();
      break;
    }
    if (nl == std::string_view::npos) {
      s.partial.append(data);
      break;
    }
    if (s.partial.empty()) {
      onLine(detail::dropCR(data.substr(0, nl)));
    } else {
      s.partial.append(data.substr(0, nl));
      onLine(detail::dropCR(s.partial));
      s.partial.clear();
    }
    data.remove_prefix(nl + 1);
  }
  return !s.stopped;
}

template <typename OnLine>
void finishLines(LineSplitter& s, OnLine&& onLine) {
  if (!s.stopped && !s.partial.empty()) onLine(detail::dropCR(s.partial));
  s.partial.clear();
  s.stopped = true;
}

}  // namespace vetra
