// The de-duplication set against a plain set of strings: the same verdict for every
// line, the same count, across table growth.
//
// Input layout: the lines of the set, split at "\n", each added twice in turn (the
// second round finds them all).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "line_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vetra::LineSet set;
  std::unordered_set<std::string> model;
  for (int round = 0; round < 2; ++round) {
    std::string_view rest = text;
    for (bool more = true; more;) {
      std::size_t nl = rest.find('\n');
      more = nl != std::string_view::npos;
      std::string_view line = rest.substr(0, std::min(nl, vetra::LineSet::kMaxLength));
      if (more) rest.remove_prefix(nl + 1);
      bool fresh = model.emplace(line).second;
      vetra::LineSet::Added got = set.add(line);
      if (got != (fresh ? vetra::LineSet::Added::Fresh : vetra::LineSet::Added::Repeat))
        std::abort();
      if (round == 1 && fresh) std::abort();
    }
    if (set.size() != model.size()) std::abort();
  }
  return 0;
}
