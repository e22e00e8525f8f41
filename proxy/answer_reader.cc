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
// libcurl counts the header bytes of every answer of a redirect chain against that
// limit; the chain it goes on with after a redirect we read starts from zero. A redirect
// with more than a few header lines is handed over whole, so the count is libcurl's own.
constexpr std::uint32_t kRedirectHeaderBytes = 4096;
// What one inflate() call of libcurl's gzip decoder may write.
constexpr std::size_t kInflateChunk = sizeof(ReaderScratch::inflated);
static_assert(kInflateChunk == 16 * 1024, "libcurl inflates into 16 KiB at a time");

AnswerReader* readerOf(llhttp_t* p) { return static_cast<AnswerReader*>(p->data); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Blanks as libcurl strips them around a header value it copies.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A byte of a header name as both llhttp and libcurl read one.
bool isToken(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  char l = lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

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
  prefix_ = statusAt_ = 0;
  line_ = Line::Status;
  chunk_ = Chunk::Hex;
  hexDigits_ = 0;
  chunkLeft_ = 0;
  trailerBytes_ = 0;
  trailerShape_ = Shape::Name;
  codings_ = lineCodings_ = 0;
  nameOpen_ = false;
  lineNameLen_ = 0;
  lineField_ = LineField::Other;
  lineStatus_ = 0;
  scanDone_ = false;
  result_ = CURLE_OK;
  outcome_ = Reading::More;
  field_ = Field::Other;
  nameLen_ = valueLen_ = 0;
  valueBlank_ = valueBad_ = false;
  closeAt_ = keepAt_ = 0;
  closeSeen_ = keepSeen_ = false;
  connection_ = -1;
  encoding_ = transfer_ = Coding::None;
  answered_ = headersDone_ = locationSeen_ = false;
  follow_ = Follow::No;
  gzip_ = streamEnded_ = false;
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
    // first bytes, nor past a byte the strict reading of the headers does not take, so
    // an answer is decided at the same byte however its bytes arrive. A chunked body is
    // read as libcurl reads it, llhttp left out.
    if (headersDone_ && transfer_ == Coding::Chunked) {
      readChunks(data, n);
      break;
    }
    std::size_t take = n;
    Reading trip = Reading::More;
    CURLcode tripResult = CURLE_OK;
    if (!scanDone_) take = scanHeaders(data, n, &trip, &tripResult);
    llhttp_errno_t err = llhttp_execute(&parser_, data, take);
    if (outcome_ != Reading::More) break;
    if (follow_ == Follow::AtNextByte) {
      // llhttp stopped where the headers end.
      if (llhttp_get_error_pos(&parser_) < data + take || take < n) decide(Reading::Redirect);
      break;
    }
    if (err != HPE_OK) {
      decide(Reading::HandOver);  // anything llhttp will not take, libcurl may
      break;
    }
    if (trip != Reading::More) {
      result_ = tripResult;
      decide(trip);
      break;
    }
    data += take;
    n -= take;
  }
  scratch_ = nullptr;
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
  if (transfer_ == Coding::Chunked) {
    // libcurl takes the chunks as whole once it waits for the very last line feed.
    if (chunk_ == Chunk::Stop) {
      bodyEnds();
    } else {
      result_ = CURLE_PARTIAL_FILE;
      decide(Reading::Judged);
    }
  } else if (llhttp_finish(&parser_) == HPE_INVALID_EOF_STATE && outcome_ == Reading::More) {
    result_ = CURLE_PARTIAL_FILE;  // inside a body of known length
    decide(Reading::Judged);
  }
  scratch_ = nullptr;
  if (outcome_ == Reading::More) decide(Reading::HandOver);
  return outcome_;
}

// Follows the header lines as libcurl counts them, up to the empty line that ends them,
// and holds them to the plain shape. Returns n, or where to stop when the bytes so far
// decide: *trip says how.
std::size_t AnswerReader::scanHeaders(const char* data, std::size_t n, Reading* trip,
                                      CURLcode* result) {
  for (std::size_t i = 0; i < n; ++i) {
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
    if (!(line_ == Line::Status ? statusByte(c) : headerByte(c))) {
      *trip = Reading::HandOver;
      return i;
    }
    if (c == '\n') {
      headerBytes_ += lineBytes_ + 1;
      lineBytes_ = 0;
      if (headerBytes_ > kHeadersLimit + kHeadersMargin) {
        *trip = Reading::Judged;
        *result = CURLE_RECV_ERROR;
        return i + 1;
      }
      // libcurl stacks a decoder for each coding named, and fails the answer at the
      // line that brings a sixth.
      if (codings_ > 5) {
        *trip = Reading::Judged;
        *result = CURLE_BAD_CONTENT_ENCODING;
        return i + 1;
      }
      if (line_ == Line::Done) {
        scanDone_ = true;
        return i + 1;  // the body is read another way
      }
    } else if (++lineBytes_ > kLongestLine) {
      *trip = Reading::HandOver;
      return i + 1;
    }
  }
  return n;
}

// "HTTP/1.x 200 reason" ended by CR LF, where libcurl and llhttp read the same version
// and status: libcurl skips blanks before the code and takes leading zeros, refuses a
// NUL anywhere, and ends the line at a line feed alone.
bool AnswerReader::statusByte(char c) {
  static constexpr char kFixed[] = "HTTP/1.";
  switch (statusAt_) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
      if (c != kFixed[statusAt_]) return false;
      break;
    case 7:
      if (c != '0' && c != '1') return false;
      break;
    case 8:
    case 12:
      if (c != ' ') return false;
      break;
    case 9:
      if (c < '1' || c > '9') return false;
      lineStatus_ = c - '0';
      break;
    case 10:
    case 11:
      if (!isDigit(c)) return false;
      lineStatus_ = lineStatus_ * 10 + (c - '0');
      break;
    case 13:  // the reason, up to its CR
      if (c == '\r') break;
      return c != '\0' && c != '\n';
    default:
      if (c != '\n') return false;
      line_ = Line::Start;
      return true;
  }
  ++statusAt_;
  return true;
}

// A header line is a name of token bytes, a colon and a value without NUL, CR or other
// control bytes but the tab, ended by CR LF; an empty line ends the headers. What libcurl
// reads otherwise than llhttp lies outside: folded lines, blanks before the colon, a
// line that begins with CR, a lone CR or LF.
bool AnswerReader::headerByte(char c) {
  switch (line_) {
    case Line::Start:
      if (c == '\r') {
        line_ = Line::EndCr;
        return true;
      }
      line_ = Line::Name;
      lineNameLen_ = 0;
      [[fallthrough]];
    case Line::Name:
      if (c == ':') {
        std::string_view name(lineName_, std::min<std::size_t>(lineNameLen_, sizeof lineName_));
        if (lineNameLen_ > sizeof lineName_) name = {};
        lineField_ = name == "content-encoding"    ? LineField::Content
                     : name == "transfer-encoding" ? LineField::Transfer
                                                   : LineField::Other;
        lineCodings_ = 0;
        nameOpen_ = false;
        line_ = Line::Value;
        return lineNameLen_ > 0;
      }
      if (lineNameLen_ < sizeof lineName_) lineName_[lineNameLen_] = lower(c);
      if (lineNameLen_ <= sizeof lineName_) ++lineNameLen_;
      return isToken(c);
    case Line::Value:
      if (c == '\r') {
        line_ = Line::ValueCr;
        return true;
      }
      if (lineField_ != LineField::Other) countCoding(c);
      return c == '\t' || static_cast<unsigned char>(c) >= 0x20;
    case Line::ValueCr:
      line_ = Line::Start;
      if (lineField_ != LineField::Other) {
        countCoding(',');
        codings_ = static_cast<std::uint8_t>(std::min(6, codings_ + lineCodings_));
        lineField_ = LineField::Other;
      }
      return c == '\n';
    case Line::EndCr:
      line_ = Line::Done;
      return c == '\n';
    default:
      return false;
  }
}

// A chunked body as libcurl 7.88 reads it: a size of at most 16 hex digits below 2^63,
// anything up to the line feed after it, the data, CRs and a line feed after them; after
// the last chunk, trailer lines and the final line feed. A byte it refuses fails the
// answer as it fails it.
void AnswerReader::readChunks(const char* data, std::size_t n) {
  auto refuse = [this] {
    result_ = CURLE_RECV_ERROR;
    decide(Reading::Judged);
  };
  while (n > 0 && outcome_ == Reading::More) {
    char c = *data;
    std::size_t used = 1;
    switch (chunk_) {
      case Chunk::Hex: {
        int v = hexValue(c);
        if (v >= 0) {
          if (hexDigits_ == 16) return refuse();
          chunkLeft_ = chunkLeft_ << 4 | static_cast<unsigned>(v);
          ++hexDigits_;
        } else {
          if (hexDigits_ == 0 || chunkLeft_ > INT64_MAX) return refuse();
          chunk_ = Chunk::Lf;
          used = 0;
        }
        break;
      }
      case Chunk::Lf:
        if (c == '\n') chunk_ = chunkLeft_ > 0 ? Chunk::Data : Chunk::Trailer;
        break;
      case Chunk::Data:
        used = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, n));
        chunkLeft_ -= used;
        if (chunkLeft_ == 0) chunk_ = Chunk::PostLf;
        if (bodyBytes(data, used) != 0) return;
        break;
      case Chunk::PostLf:
        if (c == '\n') {
          chunk_ = Chunk::Hex;
          hexDigits_ = 0;
        } else if (c != '\r') {
          return refuse();
        }
        break;
      case Chunk::Trailer:
        // libcurl stores a trailer line as a header: a plain "name: value" it takes,
        // the rest it may fail in ways of its own (a line without a colon, a NUL, a
        // fold, a line near its bound): those are its to read.
        if (c == '\r' || c == '\n') {
          if (trailerBytes_ > 0 && trailerShape_ != Shape::Value) {
            decide(Reading::HandOver);
            return;
          }
          used = c == '\r' && trailerBytes_ > 0;
          chunk_ = trailerBytes_ > 0 ? Chunk::TrailerCr : Chunk::TrailerPostCr;
          trailerBytes_ = 0;
          trailerShape_ = Shape::Name;
          break;
        }
        if (trailerShape_ == Shape::Name && c == ':' && trailerBytes_ > 0)
          trailerShape_ = Shape::Value;
        else if ((trailerShape_ == Shape::Name && !isToken(c)) || c == '\0')
          trailerShape_ = Shape::Odd;
        if (++trailerBytes_ > 60000) {
          decide(Reading::HandOver);
          return;
        }
        break;
      case Chunk::TrailerCr:
        if (c != '\n') return refuse();
        chunk_ = Chunk::TrailerPostCr;
        break;
      case Chunk::TrailerPostCr:
        if (c == '\r' || c == '\n') {
          used = c == '\r';
          chunk_ = Chunk::Stop;
        } else {
          used = 0;
          chunk_ = Chunk::Trailer;
        }
        break;
      case Chunk::Stop:
        if (c != '\n') return refuse();
        bodyEnds();
        return;
    }
    data += used;
    n -= used;
  }
}

int AnswerReader::decide(Reading outcome) {
  outcome_ = outcome;
  endInflater();
  return -1;
}

int AnswerReader::onHeaderField(llhttp_t* p, const char* at, std::size_t n) {
  AnswerReader* r = readerOf(p);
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
  else if (name == "content-length")
    r->field_ = Field::ContentLength;
  else if (name == "connection")
    r->field_ = Field::Connection;
  else if (name == "proxy-connection")
    r->field_ = Field::ProxyConnection;
  else
    r->field_ = Field::Other;
  r->valueLen_ = 0;
  r->valueBlank_ = r->valueBad_ = false;
  r->closeAt_ = r->keepAt_ = 0;
  r->closeSeen_ = r->keepSeen_ = false;
  return 0;
}

// libcurl looks for "close" and "keep-alive" anywhere in a Connection value, in any
// case: "closed" closes too. Neither word has a proper prefix that is also its suffix, so
// a mismatch starts the match over at the byte itself.
void AnswerReader::matchWord(char c) {
  static constexpr std::string_view kClose = "close", kKeep = "keep-alive";
  c = lower(c);
  closeAt_ = c == kClose[closeAt_] ? closeAt_ + 1 : c == kClose[0];
  keepAt_ = c == kKeep[keepAt_] ? keepAt_ + 1 : c == kKeep[0];
  if (closeAt_ == kClose.size()) closeSeen_ = true, closeAt_ = 0;
  if (keepAt_ == kKeep.size()) keepSeen_ = true, keepAt_ = 0;
}

// libcurl stacks a decoder for every name in a Content-Encoding or Transfer-Encoding
// value (a list, split at commas; "chunked" is not one) and fails the answer at the line
// that brings a sixth, unless the status has no body. Takes the value's bytes, and a
// comma at its end; the count is the line's until the line is whole.
void AnswerReader::countCoding(char c) {
  if (!nameOpen_) {
    if (isBlank(c) || c == ',') return;
    nameOpen_ = true;
    nameAt_ = nameEnd_ = 0;
  }
  if (c != ',') {
    if (nameAt_ < sizeof coding_) coding_[nameAt_] = lower(c);
    ++nameAt_;
    if (!isSpace(c)) nameEnd_ = nameAt_;
    return;
  }
  nameOpen_ = false;
  if (lineField_ == LineField::Transfer && nameEnd_ == 7 &&
      std::string_view(coding_, 7) == "chunked")
    return;
  bool bodyless = lineStatus_ / 100 == 1 || lineStatus_ == 204 || lineStatus_ == 304;
  if (!bodyless && lineCodings_ <= 5) ++lineCodings_;
}

int AnswerReader::onHeaderValue(llhttp_t* p, const char* at, std::size_t n) {
  AnswerReader* r = readerOf(p);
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
    case Field::ContentLength:
      // Digits, blanks around them: libcurl reads a sign, or what follows the digits,
      // otherwise than llhttp.
      for (std::size_t i = 0; i < n; ++i) {
        if (isBlank(at[i])) {
          r->valueBlank_ = r->valueLen_ > 0;
        } else if (isDigit(at[i]) && !r->valueBlank_) {
          r->valueLen_ = 1;
        } else {
          r->valueBad_ = true;
        }
      }
      break;
    case Field::Connection:
    case Field::ProxyConnection:
      for (std::size_t i = 0; i < n; ++i) r->matchWord(at[i]);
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
  bool http10 = p->http_minor == 0;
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
    case Field::ContentLength:
      if (r->valueBad_ || r->valueLen_ == 0) return r->decide(Reading::HandOver);
      break;
    // libcurl's rules, in its order, the last header that matches deciding: an HTTP/1.0
    // answer closes unless it asks to be kept; a proxy's keep-alive counts for 1.0 and its
    // close for 1.1.
    case Field::ProxyConnection:
      if (http10 && r->keepSeen_)
        r->connection_ = 0;
      else if (!http10 && r->closeSeen_)
        r->connection_ = 1;
      break;
    case Field::Connection:
      if (http10 && r->keepSeen_)
        r->connection_ = 0;
      else if (r->closeSeen_)
        r->connection_ = 1;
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
  long status = p->status_code;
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
  // The body framed one way by both: chunked alone, or one length below 2^63 (libcurl
  // reads to the close past that), or neither. libcurl drops the length for any
  // Transfer-Encoding, an empty one too.
  bool length = p->flags & F_CONTENT_LENGTH;
  bool chunked = r->transfer_ == Coding::Chunked;
  if (r->transfer_ == Coding::Other || (chunked && length) ||
      chunked != ((p->flags & F_CHUNKED) != 0) || (length && p->content_length > INT64_MAX))
    return r->decide(Reading::HandOver);

  if (redirect) {
    // libcurl ignores an empty Location and takes the next one.
    if (r->location_.empty() || r->headerBytes_ > kRedirectHeaderBytes ||
        r->encoding_ == Coding::Other)
      return r->decide(Reading::HandOver);
    if (length && p->content_length == 0) return r->decide(Reading::Redirect);
    // With a body to come, libcurl follows at the first byte after the headers when
    // the connection is to close after this answer, and once it has read the body
    // through when it is not. An HTTP/1.1 answer without a length closes.
    bool closes = r->connection_ < 0 ? p->http_minor == 0 : r->connection_ == 1;
    if (!length && !chunked) {
      if (!closes && p->http_minor == 0) return r->decide(Reading::HandOver);  // to a close
      closes = true;
    }
    if (closes) {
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

int AnswerReader::onBody(llhttp_t* p, const char* at, std::size_t n) {
  return readerOf(p)->bodyBytes(at, n);
}

int AnswerReader::onMessageComplete(llhttp_t* p) { return readerOf(p)->bodyEnds(); }

// 0, or -1 once decided.
int AnswerReader::bodyBytes(const char* at, std::size_t n) {
  if (follow_ == Follow::AfterBody) return 0;  // read through, not decoded, as libcurl does
  if (gzip_) return inflateBody(at, n);
  return passBody(at, n) ? 0 : -1;
}

int AnswerReader::bodyEnds() {
  if (follow_ == Follow::AfterBody) return decide(Reading::Redirect);
  // A gzip stream cut short counts too: libcurl 7.88 keeps what it decoded.
  result_ = CURLE_OK;
  return decide(Reading::Judged);
}

// The body as the probe's write callback sees it: searched up to the cap, judged at it.
bool AnswerReader::passBody(const char* data, std::size_t n) {
  if (body_.pass(data, n)) return true;
  result_ = CURLE_WRITE_ERROR;
  decide(Reading::Judged);
  return false;
}

// Inflates as libcurl 7.88's gzip decoder does: a gzip or a zlib stream, one deflate
// block or 16 KiB at a time, and what a call made reaches the body only when that call
// did not fail. A broken stream fails with what came before; bytes past the stream's
// end fail the write; a stream cut short is taken as it is.
int AnswerReader::inflateBody(const char* at, std::size_t n) {
  if (streamEnded_) {
    result_ = CURLE_WRITE_ERROR;
    return decide(Reading::Judged);
  }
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
    for (;;) {
      char* out = scratch_->inflated;
      z->next_out = reinterpret_cast<Bytef*>(out);
      z->avail_out = static_cast<uInt>(kInflateChunk);
      int rc = inflate(z, Z_BLOCK);
      std::size_t made = kInflateChunk - z->avail_out;
      if (rc == Z_OK || rc == Z_STREAM_END) {
        if (made > 0 && !body_.pass(out, made)) {
          if (rc != Z_STREAM_END && !capStands()) return decide(Reading::HandOver);
          result_ = CURLE_WRITE_ERROR;
          return decide(Reading::Judged);
        }
        if (rc == Z_OK) continue;  // zlib may hold more of it
        streamEnded_ = true;
        if (z->avail_in == 0 && in == n) return 0;
        result_ = CURLE_WRITE_ERROR;
        return decide(Reading::Judged);
      }
      if (rc == Z_BUF_ERROR) break;  // wants more input
      // Broken. Had libcurl's call begun later than ours, it might have passed the cap.
      if (body_.bytes + made > kMaxBodyBytes) return decide(Reading::HandOver);
      result_ = CURLE_BAD_CONTENT_ENCODING;
      return decide(Reading::Judged);
    }
    at += in;
    n -= in;
  }
  return 0;
}

// The call that passed the cap gave the body its last bytes; libcurl's call over the
// same bytes may have begun later and so reach further (to the end of the deflate block,
// or 16 KiB on, or the end of the bytes it had), and drop all it made if the stream
// breaks within that. Looks on over the bytes at hand: false when it breaks there, and
// libcurl may not have reached the cap.
bool AnswerReader::capStands() {
  z_stream* z = inflater_;
  std::size_t ahead = 0;
  while (!(z->data_type & 128) && z->avail_in > 0 && ahead < kInflateChunk) {
    z->next_out = reinterpret_cast<Bytef*>(scratch_->inflated);
    z->avail_out = static_cast<uInt>(kInflateChunk);
    int rc = inflate(z, Z_BLOCK);
    ahead += kInflateChunk - z->avail_out;
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) return true;
    if (rc != Z_OK) return false;
  }
  return true;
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
    s.on_body = onBody;
    s.on_message_complete = onMessageComplete;
    return s;
  }();
  return &s;
}

}  // namespace vetra
