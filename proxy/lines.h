// The line rules shared by the input list and the count of the output file: a line
// ends at "\n", one "\r" before it is dropped, a last line without "\n" counts, and
// a line longer than kMaxLineBytes (its "\r" included) ends the reading there. A UTF-8
// byte-order mark at the very start of the input is no part of the first line.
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
  std::string joined;    // the last line put together from more than one piece
  bool stopped = false;  // an over-long line was met: no further line is delivered
  bool atStart = true;   // still at the start: `partial` holds a possible mark's bytes
  // Once an over-long line stopped the reading: what was left of the data handed to
  // feedLines(), from that line's bytes on. Valid as long as that data is.
  std::string_view stoppedIn;
};

// Hands every complete line in `data` to `onLine(std::string_view)`, in order.
// Returns false once the reading must stop (an over-long line). The views handed out
// stay valid until the next call on the splitter, as long as `data` itself does, so a
// caller may gather the lines of a read and take them together.
template <typename OnLine>
bool feedLines(LineSplitter& s, std::string_view data, OnLine&& onLine);

// End of input (or a read error): delivers the unfinished last line, if any. Its view
// lives as long as the splitter.
template <typename OnLine>
void finishLines(LineSplitter& s, OnLine&& onLine);

// Counts the lines of the open file `fd` under the same rules, reading it to its end,
// to its first over-long line or to its first read error.
std::int64_t countLines(int fd);

// --- implementation of the templates -------------------------------------------

namespace detail {
// Drops the byte-order mark from the very start of the input, even when it arrives a
// byte at a time; bytes that only looked like its start stay in the first line.
inline std::string_view dropBom(LineSplitter& s, std::string_view data) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (!data.empty() && s.partial.size() < kBom.size() &&
         data.front() == kBom[s.partial.size()]) {
    s.partial += data.front();
    data.remove_prefix(1);
  }
  if (s.partial.size() == kBom.size()) {
    s.partial.clear();
    s.atStart = false;
  } else if (!data.empty()) {
    s.atStart = false;
  }
  return data;
}

inline std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace detail

template <typename OnLine>
bool feedLines(LineSplitter& s, std::string_view data, OnLine&& onLine) {
  if (s.atStart) data = detail::dropBom(s, data);
  while (!s.stopped && !data.empty()) {
    std::size_t nl = data.find('\n');
    std::size_t take = nl == std::string_view::npos ? data.size() : nl;
    if (s.partial.size() + take > kMaxLineBytes) {
      s.stopped = true;
      s.stoppedIn = data;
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
      // Moved aside, so the bytes of the next unfinished line cannot overwrite it.
      s.partial.append(data.substr(0, nl));
      s.joined.swap(s.partial);
      s.partial.clear();
      onLine(detail::dropCR(s.joined));
    }
    data.remove_prefix(nl + 1);
  }
  return !s.stopped;
}

template <typename OnLine>
void finishLines(LineSplitter& s, OnLine&& onLine) {
  s.joined.swap(s.partial);
  s.partial.clear();
  if (!s.stopped && !s.joined.empty()) onLine(detail::dropCR(s.joined));
  s.stopped = true;
}

}  // namespace vetra
