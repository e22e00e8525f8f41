// Reads a proxy's answer to the judge request as its bytes arrive, for the probes that
// make their own connection: status, headers, a body plain, chunked or gzipped, the
// marker searched as it streams by, the body cap. It understands the plain shapes that
// nearly every proxy sends; for anything else it says so, and the probe asks libcurl
// to fetch the page again: a second connection to an odd proxy is cheaper than a
// verdict libcurl would not have given.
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
  long status() const { return status_; }
  bool markerSeen() const { return body_.markerSeen(); }
  bool capped() const { return body_.capped; }
  // Any byte of an answer arrived.
  bool answered() const { return answered_; }
  // After Redirect: the first Location value, blanks around it trimmed as libcurl trims them.
  const std::string& location() const { return location_; }

  static constexpr std::uint64_t kMaxBodyBytes = vetra::kMaxBodyBytes;

 private:
  enum class Field : std::uint8_t { Other, ContentEncoding, TransferEncoding, Location };
  // What a Content-Encoding or Transfer-Encoding header came to: Other is anything the
  // reader does not decode itself, a second such header included.
  enum class Coding : std::uint8_t { None, Gzip, Chunked, Other };
  // When libcurl would follow a 3xx: at once, at the first byte after its headers (the
  // connection is to close), or once its body is read through (it is not).
  enum class Follow : std::uint8_t { No, AtNextByte, AfterBody };

  // llhttp's callbacks, and what they decide.
  static const llhttp_settings_t* settings();
  static int onHeaderField(llhttp_t* p, const char* at, std::size_t n);
  static int onHeaderFieldComplete(llhttp_t* p);
  static int onHeaderValue(llhttp_t* p, const char* at, std::size_t n);
  static int onHeaderValueComplete(llhttp_t* p);
  static int onHeadersComplete(llhttp_t* p);
  static int onChunkHeader(llhttp_t* p);
  static int onBody(llhttp_t* p, const char* at, std::size_t n);
  static int onMessageComplete(llhttp_t* p);

  std::size_t scanHeaders(const char* data, std::size_t n, Reading* trip, CURLcode* result);
  int decide(Reading outcome);  // ends the reading; -1, for the callback to return
  int inflateBody(const char* at, std::size_t n);
  void endInflater();  // frees the inflater, if any
  bool passBody(const char* data, std::size_t n);  // false once judged at the cap

  llhttp_t parser_;
  z_stream* inflater_ = nullptr;  // only while a gzip body is read
  ReaderScratch* scratch_ = nullptr;  // lent for one feed()
  const char* input_ = nullptr;     // the bytes llhttp is given, while it has them
  const char* inputEnd_ = nullptr;
  std::string location_;
  BodyScan body_;
  std::uint32_t headerBytes_ = 0;  // of the header lines ended so far
  std::uint32_t lineBytes_ = 0;    // of the line going on
  std::uint8_t prefix_ = 0;        // bytes of "HTTP/" matched
  bool scanDone_ = false;          // the empty line that ends the headers was seen
  bool lastWasCr_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  Reading outcome_ = Reading::More;
  Field field_ = Field::Other;  // the header whose value llhttp is giving
  std::uint8_t nameLen_ = 0;    // bytes of the field name seen so far
  char name_[17] = {};          // enough of the name to tell the few we read apart
  std::uint8_t valueLen_ = 0;   // of value_; past its size: not a value we read
  char value_[8] = {};          // a coding's value, lower case, blanks left out
  bool valueBlank_ = false;     // a blank after the value's first byte
  bool valueOpen_ = false;      // llhttp gave part of the current value
  bool valueCut_ = false;       // ... and that part ended where its input did
  Coding encoding_ = Coding::None;  // Content-Encoding
  Coding transfer_ = Coding::None;  // Transfer-Encoding
  bool answered_ = false;
  bool headersDone_ = false;
  bool locationSeen_ = false;  // the first Location of a 3xx is in location_
  Follow follow_ = Follow::No;
  bool lastChunk_ = false;  // the chunk of size zero began: trailers or the end follow
  bool gzip_ = false;
  bool streamEnded_ = false;  // the gzip stream ended: any body byte after it hands over
};

}  // namespace vetra
