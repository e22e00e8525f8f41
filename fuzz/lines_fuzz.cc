// The line reader on input cut at arbitrary points: the cuts must not change the lines.
//
// Input layout: byte 0 picks how many 16-bit chunk sizes follow (1 to 8); the rest is
// the text, fed in chunks of those sizes in turn.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>


#include "lines.h"
#include "pieces.h"

namespace {

using Lines = std::vector<std::string>;

// The rules written out plainly: a byte-order mark at the very start is dropped, lines
// end at "\n", one "\r" before it is dropped, a last line without "\n" counts unless
// empty, and a line longer than kMaxLineBytes ("\r" included) ends the reading without
// being delivered.
Lines reference(std::string_view text) {
  Lines out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > vetra::kMaxLineBytes) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The lines of each chunk are read only after the call that delivered them has
// returned: their views must outlive it.
Lines feedInChunks(std::string_view text, const std::vector<std::size_t>& sizes) {
  Lines out;
  vetra::LineSplitter s;
  std::vector<std::string_view> views;
  auto onLine = [&views](std::string_view l) { views.push_back(l); };
  bool going = true;
  for (std::size_t i = 0; !text.empty(); ++i) {
    std::string_view chunk = text.substr(0, sizes[i % sizes.size()]);
    text.remove_prefix(chunk.size());
    bool more = vetra::feedLines(s, chunk, onLine);
    // Once it has said stop, the reader keeps saying so and delivers nothing more.
    if (!going && (more || !views.empty())) std::abort();
    going = going && more;
    out.insert(out.end(), views.begin(), views.end());
    views.clear();
  }
  vetra::finishLines(s, onLine);
  out.insert(out.end(), views.begin(), views.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> sizes;
  std::string_view text;
  if (!splitPieces(data, size, sizes, text)) return 0;

  Lines whole = feedInChunks(text, {text.size() + 1});
  if (feedInChunks(text, sizes) != whole) std::abort();
  if (whole != reference(text)) std::abort();
  for (const std::string& line : whole)
    if (line.size() > vetra::kMaxLineBytes || line.find('\n') != std::string::npos) std::abort();
  return 0;
}
