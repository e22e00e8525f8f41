#include "answer_reader.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include "proxy.h"

namespace vetra {
namespace {

// libcurl fails an answer whose header lines add up to more than 300 KiB (a receive
// error), and one with a line over 100 KiB. Its count of those bytes is not quite ours
// (which lines it counts, line ends): a margin either side of its limit says which side
// an answer is on, and the few inside the margin are libcurl's to read.
constexpr std::uint32_t kHeadersLimit = 300 * 1024;
constexpr std::uint32_t kHeadersMargin = 2048;
constexpr std::uint32_t kLongestLine = 100000;

AnswerReader* readerOf(llhttp_t* p) { return static_cast<AnswerReader*>(p->data); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Blanks as libcurl strips them around a header value it copies.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

AnswerReader::AnswerReader() {
  llhttp_init(&parser_, HTTP_RESPONSE, settings());
  parser_.data = this;
}

AnswerReader::~AnswerReader() { endInflater(); }

void AnswerReader::endInflater() {
  if (inflater_) {
    inflateEnd(inflater_);
    delete inflater_;
    inflater_ = nullptr;
  }
}

void AnswerReader::reset() {
  endInflater();
  std::string().swap(location_);
  body_ = BodyScan{};
  headerBytes_ = lineBytes_ = 0;
  prefix_ = 0;
  scanDone_ = lastWasCr_ = false;
  result_ = CURLE_OK;
  status_ = 0;
  outcome_ = Reading::More;
  field_ = Field::Other;
  nameLen_ = valueLen_ = 0;
  valueBlank_ = valueOpen_ = valueCut_ = false;
  encoding_ = transfer_ = Coding::None;
  answered_ = headersDone_ = locationSeen_ = false;
  follow_ = Follow::No;
  lastChunk_ = gzip_ = streamEnded_ = false;
  llhttp_init(&parser_, HTTP_RESPONSE, settings());
  parser_.data = this;
}

Reading AnswerReader::feed(const char* data, std::size_t n, ReaderScratch& scratch) {
  if (outcome_ != Reading::More || n == 0) return outcome_;
  answered_ = true;
  if (follow_ == Follow::AtNextByte) {
    decide(Reading::Redirect);
    return outcome_;
  }
  scratch_ = &scratch;
  while (n > 0 && outcome_ == Reading::More) {
    // llhttp is given no byte past the one that decides on the headers' size or on the
    // first bytes, so an answer is decided at the same byte however its bytes arrive.
    std::size_t take = n;
    Reading trip = Reading::More;
    CURLcode tripResult = CURLE_OK;
    if (!scanDone_) take = scanHeaders(data, n, &trip, &tripResult);
    input_ = data;
    inputEnd_ = data + take;
    llhttp_errno_t err = llhttp_execute(&parser_, data, take);
    if (outcome_ != Reading::More) break;
    if (follow_ == Follow::AtNextByte) {
      // llhttp stopped where the headers end.
      if (llhttp_get_error_pos(&parser_) < inputEnd_ || take < n) decide(Reading::Redirect);
      break;
    }
    if (err != HPE_OK) {
      decide(Reading::HandOver);  // anything llhttp will not take, libcurl may
      break;
    }
    if (trip != Reading::More && !headersDone_) {
      result_ = tripResult;
      status_ = parser_.status_code;  // as libcurl has it once the status line is read
      decide(trip);
      break;
    }
    data += take;
    n -= take;
  }
  scratch_ = nullptr;
  input_ = inputEnd_ = nullptr;
  return outcome_;
}

Reading AnswerReader::closed(ReaderScratch& scratch) {
  if (outcome_ != Reading::More) return outcome_;
  if (!answered_) {
    result_ = CURLE_GOT_NOTHING;
    decide(Reading::Judged);
    return outcome_;
  }
  // libcurl takes some cut headers as whole; and for a 3xx cut before or in its body
  // it follows after one framing and fails after another. Neither is worth guessing.
  if (!headersDone_ || follow_ != Follow::No) {
    decide(Reading::HandOver);
    return outcome_;
  }
  scratch_ = &scratch;
  llhttp_errno_t err = llhttp_finish(&parser_);  // a body that ends at close completes
  scratch_ = nullptr;
  if (outcome_ != Reading::More) return outcome_;
  // Inside a body of known length, or a chunk. Cut after the last chunk, libcurl
  // takes some endings as whole (the final line feed missing) and not others.
  if (err == HPE_INVALID_EOF_STATE && !lastChunk_) {
    result_ = CURLE_PARTIAL_FILE;
    decide(Reading::Judged);
  } else {
    decide(Reading::HandOver);
  }
  return outcome_;
}

// Follows the header lines as libcurl counts them, up to the empty line that ends them.
// Returns n, or where to stop when the bytes so far decide: *trip says how.
std::size_t AnswerReader::scanHeaders(const char* data, std::size_t n, Reading* trip,
                                      CURLcode* result) {
  for (std::size_t i = 0; i < n && !scanDone_; ++i) {
    char c = data[i];
    // libcurl fails an answer that does not begin "HTTP/" (in any case) as HTTP/0.9.
    if (prefix_ < 5) {
      if (lower(c) != "http/"[prefix_]) {
        *trip = Reading::Judged;
        *result = CURLE_UNSUPPORTED_PROTOCOL;
        return i;
      }
      ++prefix_;
    }
    if (c == '\n') {
      headerBytes_ += lineBytes_ + 1;
      scanDone_ = lineBytes_ == 0 || (lineBytes_ == 1 && lastWasCr_);
      lineBytes_ = 0;
      if (headerBytes_ > kHeadersLimit + kHeadersMargin) {
        *trip = Reading::Judged;
        *result = CURLE_RECV_ERROR;
        return i + 1;
      }
    } else if (++lineBytes_ > kLongestLine) {
      *trip = Reading::HandOver;
      return i + 1;
    }
    lastWasCr_ = c == '\r';
  }
  return n;
}

int AnswerReader::decide(Reading outcome) {
  outcome_ = outcome;
  endInflater();
  return -1;
}

int AnswerReader::onHeaderField(llhttp_t* p, const char* at, std::size_t n) {
  AnswerReader* r = readerOf(p);
  // llhttp takes blanks before the colon of some names; libcurl reads such a header as
  // a different name or not at all.
  if (std::any_of(at, at + n, isBlank)) return r->decide(Reading::HandOver);
  for (std::size_t i = 0; i < n && r->nameLen_ <= sizeof r->name_; ++i, ++r->nameLen_)
    if (r->nameLen_ < sizeof r->name_) r->name_[r->nameLen_] = lower(at[i]);
  return 0;
}

int AnswerReader::onHeaderFieldComplete(llhttp_t* p) {
  AnswerReader* r = readerOf(p);
  // Longer than name_: none of ours.
  std::string_view name(r->name_, r->nameLen_ <= sizeof r->name_ ? r->nameLen_ : 0);
  if (name == "content-encoding")
    r->field_ = Field::ContentEncoding;
  else if (name == "transfer-encoding")
    r->field_ = Field::TransferEncoding;
  else if (name == "location")
    r->field_ = Field::Location;
  else
    r->field_ = Field::Other;
  r->valueLen_ = 0;
  r->valueBlank_ = r->valueOpen_ = false;
  return 0;
}

int AnswerReader::onHeaderValue(llhttp_t* p, const char* at, std::size_t n) {
  AnswerReader* r = readerOf(p);
  // llhttp takes a value folded onto the next line (obs-fold) and gives it in parts;
  // libcurl 7.88 does not unfold. A part that neither ends nor starts where the input
  // does is such a fold, not a value cut between two feeds.
  if (r->valueOpen_ && !(r->valueCut_ && at == r->input_)) return r->decide(Reading::HandOver);
  r->valueOpen_ = true;
  r->valueCut_ = at + n == r->inputEnd_;
  switch (r->field_) {
    case Field::Location:
      // libcurl follows the first Location of a 3xx only. Nothing may throw through
      // llhttp's C frames.
      if (p->status_code / 100 == 3 && !r->locationSeen_) {
        try {
          r->location_.append(at, n);
        } catch (const std::bad_alloc&) {
          return r->decide(Reading::HandOver);
        }
      }
      break;
    case Field::ContentEncoding:
    case Field::TransferEncoding:
      // One word, blanks around it: anything else (a list, a second word) is too long
      // or has a blank inside, and counts as a coding we do not read.
      for (std::size_t i = 0; i < n && r->valueLen_ <= sizeof r->value_; ++i) {
        if (isBlank(at[i])) {
          r->valueBlank_ = r->valueLen_ > 0;
        } else if (r->valueBlank_ || r->valueLen_ == sizeof r->value_) {
          r->valueLen_ = sizeof r->value_ + 1;
        } else {
          r->value_[r->valueLen_++] = lower(at[i]);
        }
      }
      break;
    case Field::Other:
      break;
  }
  return 0;
}

int AnswerReader::onHeaderValueComplete(llhttp_t* p) {
  AnswerReader* r = readerOf(p);
  std::string_view value(r->value_, std::min<std::size_t>(r->valueLen_, sizeof r->value_));
  if (r->valueLen_ > sizeof r->value_) value = {};
  switch (r->field_) {
    case Field::Location:
      if (p->status_code / 100 == 3 && !r->locationSeen_) {
        r->locationSeen_ = true;
        std::string& l = r->location_;
        std::size_t end = l.size();
        while (end > 0 && isSpace(l[end - 1])) --end;
        std::size_t begin = 0;
        while (begin < end && isSpace(l[begin])) ++begin;
        l.erase(end);
        l.erase(0, begin);
      }
      break;
    case Field::ContentEncoding:
      // Each Content-Encoding adds a decoder in libcurl: two are two.
      r->encoding_ = r->encoding_ == Coding::None && value == "gzip" ? Coding::Gzip : Coding::Other;
      break;
    case Field::TransferEncoding:
      r->transfer_ =
          r->transfer_ == Coding::None && value == "chunked" ? Coding::Chunked : Coding::Other;
      break;
    case Field::Other:
      break;
  }
  r->field_ = Field::Other;
  r->nameLen_ = 0;
  return 0;
}

int AnswerReader::onHeadersComplete(llhttp_t* p) {
  AnswerReader* r = readerOf(p);
  r->headersDone_ = true;
  r->status_ = p->status_code;
  long status = r->status_;
  if (r->headerBytes_ > kHeadersLimit - kHeadersMargin) return r->decide(Reading::HandOver);
  if (p->http_major != 1 || p->http_minor > 1) return r->decide(Reading::HandOver);
  // Interim answers, answers without a body, and a switch of protocol: libcurl's own.
  if (status / 100 == 1 || status == 204 || status == 304) return r->decide(Reading::HandOver);
  if (p->upgrade || (p->flags & F_CONNECTION_UPGRADE)) return r->decide(Reading::HandOver);

  bool redirect = status / 100 == 3 && r->locationSeen_;
  if (status != 200 && !redirect) {
    // The probe fails such an answer at its first body byte: the body decides nothing.
    r->result_ = CURLE_OK;
    return r->decide(Reading::Judged);
  }
  // llhttp frames the body alone only when chunked is the one transfer coding, and
  // takes a Content-Length beside it, which libcurl may not.
  if ((p->flags & F_TRANSFER_ENCODING) &&
      (r->transfer_ != Coding::Chunked || (p->flags & F_CONTENT_LENGTH)))
    return r->decide(Reading::HandOver);

  if (redirect) {
    // libcurl ignores an empty Location and takes the next one.
    if (r->location_.empty()) return r->decide(Reading::HandOver);
    if ((p->flags & F_CONTENT_LENGTH) && p->content_length == 0)
      return r->decide(Reading::Redirect);
    // With a body to come, libcurl follows at the first byte after the headers when
    // the connection is to close after this answer, and once it has read the body
    // through when it is not. When the answer says both, the order of its headers
    // decides.
    constexpr unsigned kBoth = F_CONNECTION_CLOSE | F_CONNECTION_KEEP_ALIVE;
    if ((p->flags & kBoth) == kBoth) return r->decide(Reading::HandOver);
    if (!llhttp_should_keep_alive(p)) {
      r->follow_ = Follow::AtNextByte;
      return -1;  // stops llhttp where the headers end: feed() looks on from there
    }
    r->follow_ = Follow::AfterBody;
    return 0;
  }
  if (r->encoding_ == Coding::Other) return r->decide(Reading::HandOver);
  r->gzip_ = r->encoding_ == Coding::Gzip;
  return 0;
}

int AnswerReader::onChunkHeader(llhttp_t* p) {
  if (p->content_length == 0) readerOf(p)->lastChunk_ = true;
  return 0;
}

int AnswerReader::onBody(llhttp_t* p, const char* at, std::size_t n) {
  AnswerReader* r = readerOf(p);
  if (r->follow_ == Follow::AfterBody) return 0;  // read through, not decoded, as libcurl does
  if (r->gzip_) return r->inflateBody(at, n);
  return r->passBody(at, n) ? 0 : -1;
}

int AnswerReader::onMessageComplete(llhttp_t* p) {
  AnswerReader* r = readerOf(p);
  if (r->follow_ == Follow::AfterBody) return r->decide(Reading::Redirect);
  // A gzip stream cut short: libcurl 7.88 keeps what it decoded, later ones do not.
  if (r->inflater_ && !r->streamEnded_) return r->decide(Reading::HandOver);
  r->result_ = CURLE_OK;
  return r->decide(Reading::Judged);
}

// The body as the probe's write callback sees it: searched up to the cap, judged at it.
bool AnswerReader::passBody(const char* data, std::size_t n) {
  if (body_.pass(data, n)) return true;
  result_ = CURLE_WRITE_ERROR;
  decide(Reading::Judged);
  return false;
}

// Inflates as libcurl's gzip decoder does (a gzip or a zlib stream), into the loop's
// scratch, never further than one byte past the cap: that byte tells a body of
// exactly the cap from a longer one.
int AnswerReader::inflateBody(const char* at, std::size_t n) {
  if (streamEnded_) return decide(Reading::HandOver);
  if (!inflater_) {
    inflater_ = new (std::nothrow) z_stream{};
    if (!inflater_) return decide(Reading::HandOver);
    if (inflateInit2(inflater_, MAX_WBITS + 32) != Z_OK) {
      delete inflater_;
      inflater_ = nullptr;
      return decide(Reading::HandOver);
    }
  }
  z_stream* z = inflater_;
  while (n > 0) {
    std::size_t in = std::min<std::size_t>(n, UINT_MAX);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(at));
    z->avail_in = static_cast<uInt>(in);
    int rc;
    do {
      std::uint64_t room = kMaxBodyBytes + 1 - body_.bytes;
      char* out = scratch_->inflated;
      z->next_out = reinterpret_cast<Bytef*>(out);
      z->avail_out = static_cast<uInt>(std::min<std::uint64_t>(sizeof scratch_->inflated, room));
      uInt before = z->avail_out;
      rc = inflate(z, Z_NO_FLUSH);
      // What came out counts even when the stream breaks after it: the cap may have
      // been reached first, whatever the pieces the bytes arrived in.
      if (before != z->avail_out && !passBody(out, before - z->avail_out)) return -1;
      if (rc == Z_STREAM_END) {
        streamEnded_ = true;
        if (z->avail_in > 0 || in < n) return decide(Reading::HandOver);
        return 0;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return decide(Reading::HandOver);
    } while (rc == Z_OK && (z->avail_in > 0 || z->avail_out == 0));
    at += in;
    n -= in;
  }
  return 0;
}

const llhttp_settings_t* AnswerReader::settings() {
  static const llhttp_settings_t s = [] {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_header_field = onHeaderField;
    s.on_header_field_complete = onHeaderFieldComplete;
    s.on_header_value = onHeaderValue;
    s.on_header_value_complete = onHeaderValueComplete;
    s.on_headers_complete = onHeadersComplete;
    s.on_chunk_header = onChunkHeader;
    s.on_body = onBody;
    s.on_message_complete = onMessageComplete;
    return s;
  }();
  return &s;
}

}  // namespace vetra
