// The de-duplication set against a plain set of strings: the same verdict for every
// line, the same count, across table growth, line by line and in batches.
//
// Input layout: byte 0 picks the batch size of the first round (its low 4 bits, 1 to
// kBatch) and the hash's seed (its high 4 bits: fixed by the input, so a failure
// reproduces); the rest is the lines of the set, split at "\n". The first round adds
// them in batches, the second one by one (it finds them all).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <span>
#include <unordered_set>
#include <vector>

#include "line_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static_assert(vetra::LineSet::kBatch == 16, "the low 4 bits of byte 0 pick the batch");
  const std::size_t batch = data[0] % vetra::LineSet::kBatch + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> lines;
  for (bool more = true; more;) {
    std::size_t nl = text.find('\n');
    more = nl != std::string_view::npos;
    lines.push_back(text.substr(0, std::min(nl, vetra::LineSet::kMaxLength)));
    if (more) text.remove_prefix(nl + 1);
  }

  using Added = vetra::LineSet::Added;
  vetra::LineSet set(data[0] >> 4);
  std::unordered_set<std::string> model;
  for (std::size_t first = 0; first < lines.size(); first += batch) {
    std::size_t count = std::min(batch, lines.size() - first);
    std::span<const std::string_view> some(lines.data() + first, count);
    Added added[vetra::LineSet::kBatch];
    if (set.addBatch(some, added) != some.size()) std::abort();
    for (std::size_t i = 0; i < some.size(); ++i) {
      bool fresh = model.emplace(some[i]).second;
      if (added[i] != (fresh ? Added::Fresh : Added::Repeat)) std::abort();
    }
  }
  if (set.size() != model.size()) std::abort();
  for (std::string_view line : lines)
    if (set.add(line) != Added::Repeat) std::abort();
  if (set.size() != model.size()) std::abort();
  return 0;
}
