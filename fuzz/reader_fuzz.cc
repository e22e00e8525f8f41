// The answer reader on random answers cut at random points: no crash, the same
// outcome whatever the cuts, and never inflated much past the cap.
//
// Input layout: byte 0 picks how many 16-bit piece sizes follow (1 to 8); the rest is
// the answer, fed in pieces of those sizes in turn, and then whole. A proxy that
// has sent it all closes the connection: closed() follows when the reader wants more.
#include <dlfcn.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


#include "answer_reader.h"
#include "pieces.h"

// Every inflate() of the reader comes through here on its way to zlib, so the driver
// sees how much came out without the reader telling. The reader inflates 16 KiB at a
// time as libcurl does, and looks at most 16 KiB further on past the cap.
extern "C" int inflate(z_streamp strm, int flush) {
  static const auto real = reinterpret_cast<int (*)(z_streamp, int)>(dlsym(RTLD_NEXT, "inflate"));
  int rc = real(strm, flush);
  if (strm->total_out > vetra::AnswerReader::kMaxBodyBytes + 3 * 16 * 1024) std::abort();
  return rc;
}

namespace {

struct Seen {
  vetra::Reading outcome;
  CURLcode result;
  long status;
  bool marker;
  bool capped;
  bool answered;
  std::string location;

  bool operator==(const Seen&) const = default;
};

Seen read(vetra::AnswerReader& reader, std::string_view answer,
          const std::vector<std::size_t>& sizes, vetra::ReaderScratch& scratch) {
  using vetra::Reading;
  Reading r = Reading::More;
  for (std::size_t i = 0; !answer.empty() && r == Reading::More; ++i) {
    std::string_view piece = answer.substr(0, sizes[i % sizes.size()]);
    answer.remove_prefix(piece.size());
    r = reader.feed(piece.data(), piece.size(), scratch);
  }
  if (r == Reading::More) r = reader.closed(scratch);
  // Once decided, it stays so.
  if (r == Reading::More || reader.feed("x", 1, scratch) != r || reader.closed(scratch) != r)
    std::abort();
  Seen s{r, reader.result(), reader.status(), reader.markerSeen(), reader.capped(),
         reader.answered(), {}};
  if (r == Reading::Redirect) {
    s.location = reader.location();
    if (s.location.empty() || s.status / 100 != 3) std::abort();
  }
  if (r != Reading::Judged) s.result = CURLE_OK, s.marker = s.capped = false;
  // A broken gzip stream fails whatever came before the break: what did come depends on
  // where the decoder's calls began, as it does in libcurl.
  if (r == Reading::Judged && s.result == CURLE_BAD_CONTENT_ENCODING) s.marker = false;
  if (r == Reading::HandOver) s.status = 0;  // may or may not be known: not looked at
  // Bytes past the end of a gzip stream fail the write too.
  if (r == Reading::Judged && s.capped && s.result != CURLE_WRITE_ERROR) std::abort();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::size_t> sizes;
  std::string_view answer;
  if (!splitPieces(data, size, sizes, answer)) return 0;

  static const auto scratch = std::make_unique<vetra::ReaderScratch>();
  static vetra::AnswerReader reused;  // reset() must leave nothing of the last answer
  reused.reset();
  Seen whole = read(reused, answer, {answer.size() + 1}, *scratch);
  vetra::AnswerReader fresh;
  Seen cut = read(fresh, answer, sizes, *scratch);
  // A gzip stream that breaks just past the cap: whether libcurl reached the cap
  // depends on where its reads ended, and the reader hands over when the break is in
  // the bytes it has at the cap.
  auto capOrHandOver = [](const Seen& a, const Seen& b) {
    return a.outcome == vetra::Reading::HandOver && b.outcome == vetra::Reading::Judged &&
           b.capped;
  };
  if (cut != whole && !capOrHandOver(cut, whole) && !capOrHandOver(whole, cut)) std::abort();
  if (whole.answered != !answer.empty()) std::abort();
  return 0;
}
