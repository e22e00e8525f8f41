// Reads a proxy's answer to the judge request as its bytes arrive, for the probes that
// make their own connection: status, headers, a body plain, chunked or gzipped, the
// marker searched as it streams by, the body cap. It decides alone only the plain shapes
// that nearly every proxy sends, where its verdict is libcurl 7.88's: a strict status
// line, plain header lines, a plain length or plain chunks, gzip as libcurl takes it.
// At the first byte it cannot place it says so, and the probe asks libcurl to fetch the
// page again: a second connection to an odd proxy is cheaper than a verdict libcurl
// would not have given.
#pragma once

#include <curl/curl.h>
#include <llhttp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "body_scan.h"

typedef struct z_stream_s z_stream;

namespace vetra {

// Room a loop lends to the reader of whichever probe is reading: inflated bytes pass
// through it on their way to the marker search and are not kept.
struct ReaderScratch {
  char inflated[16 * 1024];
};

enum class Reading {
  More,      // wants more bytes
  Judged,    // read far enough to judge: see result(), status(), markerSeen(), capped()
  Redirect,  // a 3xx with a Location: location() has its value, libcurl follows it
  HandOver,  // not an answer this reader fully understands: libcurl reads it again
};

class AnswerReader {
 public:
  AnswerReader();
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Ready for another answer; keeps nothing of the last one.
  void reset();

  // The next bytes of the answer. After anything but More, feed no more.
  Reading feed(const char* data, std::size_t n, ReaderScratch& scratch);
  // The proxy closed the connection in order (a read returned 0).
  Reading closed(ReaderScratch& scratch);

  // After Judged: what libcurl would have reported for the same answer, with the body
  // cut at the cap as the probes cut it (CURLE_WRITE_ERROR then, with capped()).
  CURLcode result() const { return result_; }
  // The status once its line is read whole, as libcurl has it from then on.
  long status() const { return line_ == Line::Status ? 0 : parser_.status_code; }
  bool markerSeen() const { return body_.markerSeen(); }
  bool capped() const { return body_.capped; }
  // Any byte of an answer arrived.
  bool answered() const { return answered_; }
  // After Redirect: the first Location value, blanks around it trimmed as libcurl trims them.
  const std::string& location() const { return location_; }
  // After Redirect: the answer was HTTP/1.0. libcurl asks every later hop of the chain
  // in HTTP/1.0 then.
  bool http10() const { return parser_.http_minor == 0; }

  static constexpr std::uint64_t kMaxBodyBytes = vetra::kMaxBodyBytes;

 private:
  enum class Field : std::uint8_t {
    Other, ContentEncoding, TransferEncoding, Location, ContentLength, Connection,
    ProxyConnection,
  };
  // What a Content-Encoding or Transfer-Encoding header came to: Other is anything the
  // reader does not decode itself, a second such header included.
  enum class Coding : std::uint8_t { None, Gzip, Chunked, Other };
  // When libcurl would follow a 3xx: at once, at the first byte after its headers (the
  // connection is to close), or once its body is read through (it is not).
  enum class Follow : std::uint8_t { No, AtNextByte, AfterBody };
  // Where the strict reading of the status and header lines is.
  enum class Line : std::uint8_t { Status, Start, Name, Value, ValueCr, EndCr, Done };
  // Where the reading of a chunked body is, in libcurl's states.
  enum class Chunk : std::uint8_t {
    Hex, Lf, Data, PostLf, Trailer, TrailerCr, TrailerPostCr, Stop,
  };

  // llhttp's callbacks, and what they decide.
  static const llhttp_settings_t* settings();
  static int onHeaderField(llhttp_t* p, const char* at, std::size_t n);
  static int onHeaderFieldComplete(llhttp_t* p);
  static int onHeaderValue(llhttp_t* p, const char* at, std::size_t n);
  static int onHeaderValueComplete(llhttp_t* p);
  static int onHeadersComplete(llhttp_t* p);
  static int onBody(llhttp_t* p, const char* at, std::size_t n);
  static int onMessageComplete(llhttp_t* p);

  // The strict readings, ahead of llhttp: how many of the n bytes llhttp may have, and
  // in *trip what the byte after them decides, if anything.
  std::size_t scanHeaders(const char* data, std::size_t n, Reading* trip, CURLcode* result);
  bool statusByte(char c);  // false: not the strict status line
  bool headerByte(char c);  // false: not a plain header line
  void readChunks(const char* data, std::size_t n);  // a chunked body, without llhttp
  int bodyBytes(const char* at, std::size_t n);   // the body's bytes, however framed
  int bodyEnds();                                 // ... and its end
  void matchWord(char c);  // for Connection values: see closeSeen_
  void countCoding(char c);  // for coding values: see codings_
  int decide(Reading outcome);  // ends the reading; -1, for the callback to return
  int inflateBody(const char* at, std::size_t n);
  bool capStands();  // after the cap was reached in a gzip body: see inflateBody
  void endInflater();  // frees the inflater, if any
  bool passBody(const char* data, std::size_t n);  // false once judged at the cap

  llhttp_t parser_;
  z_stream* inflater_ = nullptr;  // only while a gzip body is read
  ReaderScratch* scratch_ = nullptr;  // lent for one feed()
  std::string location_;
  BodyScan body_;
  std::uint32_t headerBytes_ = 0;  // of the header lines ended so far
  std::uint32_t lineBytes_ = 0;    // of the line going on
  std::uint8_t prefix_ = 0;        // bytes of "HTTP/" matched
  std::uint8_t statusAt_ = 0;      // bytes of the status line's fixed part matched
  Line line_ = Line::Status;
  Chunk chunk_ = Chunk::Hex;
  std::uint8_t hexDigits_ = 0;     // of the chunk size going on
  std::uint64_t chunkLeft_ = 0;    // the size, then what is left of the chunk's data
  std::uint32_t trailerBytes_ = 0;  // of the trailer line going on
  enum class Shape : std::uint8_t { Name, Value, Odd };
  Shape trailerShape_ = Shape::Name;  // ... and where in "name: value" it is
  bool scanDone_ = false;          // the empty line that ends the headers was seen
  CURLcode result_ = CURLE_OK;
  Reading outcome_ = Reading::More;
  Field field_ = Field::Other;  // the header whose value llhttp is giving
  std::uint8_t nameLen_ = 0;    // bytes of the field name seen so far
  char name_[17] = {};          // enough of the name to tell the few we read apart
  std::uint8_t valueLen_ = 0;   // of value_; past its size: not a value we read
  char value_[8] = {};          // a coding's value, lower case, blanks left out
  bool valueBlank_ = false;     // a blank after the value's first byte
  bool valueBad_ = false;       // a Content-Length that is not plain digits
  std::uint8_t closeAt_ = 0;    // bytes of "close" matched in a Connection value
  std::uint8_t keepAt_ = 0;     // ... of "keep-alive"
  bool closeSeen_ = false;      // "close" is in the value, anywhere, as libcurl looks
  bool keepSeen_ = false;       // ... "keep-alive"
  std::int8_t connection_ = -1;  // what the last Connection rule said: 1 close, 0 keep
  // The header line going on, as the strict reading sees it: its name, and whether it
  // names codings, whose decoders libcurl stacks as each line ends.
  enum class LineField : std::uint8_t { Other, Content, Transfer };
  char lineName_[17] = {};
  std::uint8_t lineNameLen_ = 0;  // past lineName_'s size: none we look at
  LineField lineField_ = LineField::Other;
  long lineStatus_ = 0;           // the status code, as the status line gives it
  std::uint8_t codings_ = 0;      // decoders libcurl would stack, up to 6
  std::uint8_t lineCodings_ = 0;  // ... of the line going on
  bool nameOpen_ = false;       // in a name of a coding list
  std::uint32_t nameAt_ = 0;    // its bytes so far
  std::uint32_t nameEnd_ = 0;   // ... up to its last that is not a blank
  char coding_[7] = {};         // its first bytes, lower case
  Coding encoding_ = Coding::None;  // Content-Encoding
  Coding transfer_ = Coding::None;  // Transfer-Encoding
  bool answered_ = false;
  bool headersDone_ = false;
  bool locationSeen_ = false;  // the first Location of a 3xx is in location_
  Follow follow_ = Follow::No;
  bool gzip_ = false;
  bool streamEnded_ = false;  // the gzip stream ended: any body byte after it fails
};

}  // namespace vetra
