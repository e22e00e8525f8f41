/*
 * Tests an HTTP answer reader that is fed a proxy's reply in pieces and must end with one outcome:
 * More, Judged, Redirect or HandOver. The Table test feeds every case from cases() whole, one byte
 * at a time and in cycled odd sizes. For each outcome it checks the result code, status, marker,
 * cap and Location the reader reports, and that later input leaves the outcome unchanged. The
 * LibcurlAgrees test serves each Judged or Redirect answer from a ScriptedProxy on loopback and
 * runs libcurl with the probe options against it. It then checks that libcurl reaches the same
 * verdict, or follows the redirect to the same URL. The helpers above cases() build the bodies the
 * table needs: zlib streams, chunked and length framing, and a hand-built deflate block.
 */
#include "answer_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_rules.h"
#include "judge.h"
#include "proxy.h"

namespace vetra {
namespace {

// The reader's body limit; cap cases place the marker and size their bodies relative to it.
constexpr std::size_t kCap = AnswerReader::kMaxBodyBytes;
// A short page holding kMarker once; every case that expects the marker seen uses it, or a body
// from withMarkerAt.
const std::string kPage = "<html>" + std::string(kMarker) + "</html>";

// zlib's deflate: windowBits 15 + 16 writes a gzip stream, 15 a zlib one.
std::string deflated(const std::string& data, int windowBits = MAX_WBITS + 16) {
  // Zero-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocators.
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY);
  // deflateBound is an upper bound on the output for this input size, so the single deflate call
  // below with Z_FINISH can end the stream in one pass.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Trimmed to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzipped(const std::string& data) { return deflated(data); }

// Frames body as chunks of `size` bytes, each led by its length in hex, then the last chunk with
// no trailer. Example: "abcdefghijk" with size 10 gives "a\r\nabcdefghij\r\n1\r\nk\r\n0\r\n\r\n".
// An empty body gives only the last chunk. `size` must not be zero, or the loop never advances.
std::string chunked(const std::string& body, std::size_t size) {
  std::string out;
  // 32 bytes hold the longest %zx of a size_t (16 digits) plus CRLF and the NUL.
  char head[32];
  for (std::size_t i = 0; i < body.size(); i += size) {
    std::string piece = body.substr(i, size);
    snprintf(head, sizeof head, "%zx\r\n", piece.size());
    out += head + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Cases use it to cut framing: on chunked() output, 5 drops the whole last chunk, 4 leaves only
// its "0", 2 leaves "0\r\n", 1 drops the final line feed; on a gzip stream, 8 drops its CRC32 and
// length trailer. If n exceeds the size, the unsigned difference wraps and substr returns s whole.
std::string withoutLast(const std::string& s, std::size_t n) { return s.substr(0, s.size() - n); }

// `head` must already end with the CRLF of its last line. The length counts the body bytes as
// sent, so for okGzip it is the compressed size.
std::string withLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ok(const std::string& body) { return withLength("HTTP/1.1 200 OK\r\n", body); }

std::string okGzip(const std::string& body) {
  return withLength("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n", gzipped(body));
}

// A 200 page with `extra` header lines before its body.
std::string okWith(const std::string& extra, const std::string& body = kPage) {
  return withLength("HTTP/1.1 200 OK\r\n" + extra, body);
}

// A gzip stream of `runs` * 258 + 1 zero bytes in one deflate block of fixed codes (a
// literal zero, then copies of 258 bytes at distance 1), cut there; or, `broken`, with a
// code no decoder takes next, so that it breaks at that byte inside the block.
std::string zerosThen(std::size_t runs, bool broken) {
  // The fixed gzip member header of ten bytes; the deflate bits follow it, with no trailer after
  // them.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
  // Pending bits not yet written out. After every put, count is below 8, so shifting a value of up
  // to 8 bits by count stays within 32 bits.
  std::uint32_t bits = 0;
  int count = 0;
  // Appends the low n bits of v at the current bit offset and writes out each byte as soon as it
  // is full.
  auto put = [&](std::uint32_t v, int n) {  // LSB first
    bits |= v << count;
    count += n;
    while (count >= 8) {
      out += static_cast<char>(bits & 0xff);
      bits >>= 8;
      count -= 8;
    }
  };
  // Emits the code one bit at a time from its top bit, so that put's LSB-first packing stores it
  // in the order deflate reads Huffman codes.
  auto code = [&](std::uint32_t c, int n) {  // Huffman codes go MSB first
    for (int i = n - 1; i >= 0; --i) put((c >> i) & 1, 1);
  };
  // Deflate block header: BFINAL then the two BTYPE bits, value 1 for fixed codes.
  put(1, 1);                // the last block
  put(1, 2);                // of fixed codes
  code(0x30, 8);            // literal 0
  for (std::size_t i = 0; i < runs; ++i) {
    // Fixed-code symbol 285 is in the 8-bit group starting 11000000 at symbol 280, so it is 0xc5.
    // It has no extra bits, and neither does distance code 0. Each pass therefore adds 258 copied
    // zeros. Example: runs 4 gives 1 + 4 * 258 = 1033 zeros in 3 + 8 + 52 = 63 bits, padded to 8
    // bytes after the header.
    code(0xc5, 8);          // length 258
    code(0, 5);             // distance 1
  }
  if (broken) code(0xc6, 8);  // 286: no such code
  // Zero padding to a byte boundary. No end-of-block code follows, so an unbroken stream reads as
  // one cut short, never as complete.
  if (count > 0) put(0, 8 - count);
  return out;
}

// Fills `size` bytes with 'x' and overwrites them with kMarker starting at `at`. Example: at =
// kCap - kMarker.size() puts the marker's last byte at index kCap - 1, the last byte within the
// cap; one more puts it at index kCap, the first byte past it.
std::string withMarkerAt(std::size_t at, std::size_t size) {
  std::string body(size, 'x');
  body.replace(at, kMarker.size(), kMarker);
  return body;
}

// One table row. Rows are aggregate-initialised by position, so the fields must stay in this
// order; fields a row leaves out keep the defaults below.
struct Case {
  const char* name;
  std::string answer;
  bool closes;  // the proxy closes the connection after these bytes
  // The Reading the reader must return after all of `answer` and, if `closes`, the close.
  Reading outcome;
  // When Judged:
  CURLcode result = CURLE_OK;
  long status = 200;
  // Whether kMarker must be seen in the body as decoded, up to the cap.
  bool marker = false;
  // Whether the body must be cut at kCap.
  bool capped = false;
  // When Redirect:
  std::string location = {};
  // A gzip stream that breaks just past the cap: handed over when the break is among the
  // bytes at hand when the cap is reached (libcurl's read may have held it and failed),
  // judged at the cap when it is not (libcurl's read ended before it too).
  bool orCapped = false;
};

// Names for the `closes` field, so rows read as open or closing.
constexpr bool kOpen = false, kCloses = true;
using R = Reading;

// Built afresh on each call, so both tests get their own copy of the rows.
std::vector<Case> cases() {
  using namespace std::string_literals;
  // Marker at byte 0 of a body twice the cap, so it is seen before the cap cuts the rest.
  const std::string bigPage = withMarkerAt(0, 2 * kCap);
  // 16 caps of zeros; these compress to a small gzip stream but inflate far past the cap.
  const std::string zeros(16 * kCap, '\0');
  return {
      // 200 pages, whole.
      {"length", ok(kPage), kOpen, R::Judged, CURLE_OK, 200, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(kPage, 10),
       kOpen, R::Judged, CURLE_OK, 200, true},
      {"chunked in one chunk", "HTTP/1.0 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" +
       chunked(kPage, 1000), kOpen, R::Judged, CURLE_OK, 200, true},
      {"until close, 1.0", "HTTP/1.0 200 OK\r\n\r\n" + kPage, kCloses, R::Judged, CURLE_OK, 200,
       true},
      {"until close, 1.1", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + kPage, kCloses, R::Judged,
       CURLE_OK, 200, true},
      {"until close, not yet", "HTTP/1.0 200 OK\r\n\r\n" + kPage, kOpen, R::More},
      {"length, more to come", ok(kPage).substr(0, 60), kOpen, R::More},
      {"bytes past the length", ok(kPage) + "HTTP/1.1 200 OK\r\n\r\n", kOpen, R::Judged,
       CURLE_OK, 200, true},
      {"no marker", ok("<html>a captive portal</html>"), kOpen, R::Judged, CURLE_OK, 200, false},
      {"marker cut short", ok(kPage.substr(0, 20)), kOpen, R::Judged, CURLE_OK, 200, false},
      {"empty", ok(""), kOpen, R::Judged, CURLE_OK, 200, false},
      {"a header line of 64 KiB", okWith("X-Pad: " + std::string(64 * 1024, 'p') + "\r\n"),
       kOpen, R::Judged, CURLE_OK, 200, true},
      {"header lines of 250 KiB in all", okWith([] {
         // "X-Line: some value\r\n" is 20 bytes, so 12800 lines make 256000 bytes, exactly 250
         // KiB.
         std::string h;
         for (int i = 0; i < 12800; ++i) h += "X-Line: some value\r\n";
         return h;
       }()), kOpen, R::Judged, CURLE_OK, 200, true},
      {"header lines over 300 KiB in all", okWith([] {
         // 16000 lines of 20 bytes make 320000 bytes, 312.5 KiB, which the row expects to fail
         // with CURLE_RECV_ERROR.
         std::string h;
         for (int i = 0; i < 16000; ++i) h += "X-Line: some value\r\n";
         return h;
       }()), kOpen, R::Judged, CURLE_RECV_ERROR, 200},

      // gzip: a gzip or a zlib stream, framed any way.
      {"gzip", okGzip(kPage), kOpen, R::Judged, CURLE_OK, 200, true},
      {"gzip chunked", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" + chunked(gzipped(kPage), 7),
       kOpen, R::Judged, CURLE_OK, 200, true},
      {"gzip until close", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gzipped(kPage),
       kCloses, R::Judged, CURLE_OK, 200, true},
      {"zlib stream", okWith("Content-Encoding: gzip\r\n", deflated(kPage, MAX_WBITS)), kOpen,
       R::Judged, CURLE_OK, 200, true},
      {"gzip, upper case, blanks", okWith("Content-Encoding:  GZip \t\r\n", gzipped(kPage)),
       kOpen, R::Judged, CURLE_OK, 200, true},
      {"gzip, no marker", okGzip(std::string(50000, 'a')), kOpen, R::Judged, CURLE_OK, 200},
      {"gzip, empty body", okWith("Content-Encoding: gzip\r\n", ""), kOpen, R::Judged, CURLE_OK,
       200},
      {"gzip, marker across output buffers",
       okGzip(withMarkerAt(sizeof(ReaderScratch::inflated) - 10, 40000)), kOpen, R::Judged,
       CURLE_OK, 200, true},

      // The cap: judged at it, the rest unread.
      {"2 MiB, marker first", ok(bigPage), kOpen, R::Judged, CURLE_WRITE_ERROR, 200, true, true},
      {"2 MiB, marker after the cap", ok(withMarkerAt(kCap + 10, 2 * kCap)), kOpen, R::Judged,
       CURLE_WRITE_ERROR, 200, false, true},
      {"exactly the cap", ok(withMarkerAt(kCap - kMarker.size(), kCap)), kOpen, R::Judged,
       CURLE_OK, 200, true, false},
      {"marker ends at the cap", ok(withMarkerAt(kCap - kMarker.size(), kCap + 1)), kOpen,
       R::Judged, CURLE_WRITE_ERROR, 200, true, true},
      {"marker one byte past the cap", ok(withMarkerAt(kCap - kMarker.size() + 1, kCap + 1)),
       kOpen, R::Judged, CURLE_WRITE_ERROR, 200, false, true},
      {"2 MiB until close, marker first", "HTTP/1.0 200 OK\r\n\r\n" + bigPage, kOpen, R::Judged,
       CURLE_WRITE_ERROR, 200, true, true},
      {"gzip bomb", okGzip(zeros), kOpen, R::Judged, CURLE_WRITE_ERROR, 200, false, true},
      {"gzip bomb, chunked", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" + chunked(gzipped(zeros), 4000),
       kOpen, R::Judged, CURLE_WRITE_ERROR, 200, false, true},
      {"gzip, exactly the cap", okGzip(withMarkerAt(kCap - kMarker.size(), kCap)), kOpen,
       R::Judged, CURLE_OK, 200, true, false},
      {"gzip 2 MiB, marker first", okGzip(bigPage), kOpen, R::Judged, CURLE_WRITE_ERROR, 200,
       true, true},

      // Other statuses: judged at the end of their headers.
      {"407", withLength("HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"p\"\r\n", "no"),
       kOpen, R::Judged, CURLE_OK, 407},
      {"502 with a body", "HTTP/1.0 502 Bad Gateway\r\n\r\n" + kPage, kOpen, R::Judged,
       CURLE_OK, 502},
      {"404, body encoded oddly", "HTTP/1.1 404 Not Found\r\nContent-Encoding: br\r\n"
       "Content-Length: 2\r\n\r\nxx", kOpen, R::Judged, CURLE_OK, 404},
      {"302 without Location", withLength("HTTP/1.1 302 Found\r\n", kPage), kOpen, R::Judged,
       CURLE_OK, 302},
      {"Location of a 200", okWith("Location: http://elsewhere.test/\r\n"), kOpen, R::Judged,
       CURLE_OK, 200, true},

      // Redirects. libcurl follows at the first byte after the headers when the
      // connection is to close, after the body when it is not.
      {"302, 1.1, closes", "HTTP/1.1 302 Found\r\nConnection: close\r\n"
       "Location:  http://elsewhere.test/a?b \r\nContent-Length: 100\r\n\r\nnot read",
       kOpen, R::Redirect, CURLE_OK, 302, false, false, "http://elsewhere.test/a?b"},
      {"301, 1.0", "HTTP/1.0 301 Moved\r\nLOCATION: /moved\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n", kOpen, R::Redirect, CURLE_OK, 301, false, false, "/moved"},
      {"307, until close", "HTTP/1.1 307 Temporary\r\nLocation: /t\r\n\r\nbody", kOpen,
       R::Redirect, CURLE_OK, 307, false, false, "/t"},
      {"first Location", "HTTP/1.0 302 Found\r\nLocation: /one\r\nLocation: /two\r\n\r\nx",
       kOpen, R::Redirect, CURLE_OK, 302, false, false, "/one"},
      {"302, empty body", "HTTP/1.1 302 Found\r\nLocation: /e\r\nContent-Length: 0\r\n\r\n",
       kOpen, R::Redirect, CURLE_OK, 302, false, false, "/e"},
      {"302, closes, nothing after the headers yet", "HTTP/1.0 302 Found\r\nLocation: /w\r\n\r\n",
       kOpen, R::More},
      {"302, keep-alive, body read", withLength("HTTP/1.1 302 Found\r\nLocation: /k\r\n", kPage),
       kOpen, R::Redirect, CURLE_OK, 302, false, false, "/k"},
      {"302, keep-alive, chunked body read", "HTTP/1.1 302 Found\r\nLocation: /c\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" + chunked("moved", 2),
       kOpen, R::Redirect, CURLE_OK, 302, false, false, "/c"},
      {"302, keep-alive, body to come", withLength("HTTP/1.1 302 Found\r\nLocation: /k\r\n",
       kPage).substr(0, 60), kOpen, R::More},
      {"302, 1.0 keep-alive, body to come", withLength("HTTP/1.0 302 Found\r\nLocation: /k\r\n"
       "Proxy-Connection: keep-alive\r\n", kPage).substr(0, 90), kOpen, R::More},

      // What libcurl 7.88 reads otherwise than llhttp: the plain shapes are decided,
      // the rest handed over at the byte that leaves them.
      {"status code after two blanks", "HTTP/1.1  200 OK\r\n\r\n" + kPage, kCloses,
       R::HandOver},
      {"302 after two blanks", "HTTP/1.1  302 Found\r\nLocation: /x\r\n\r\n", kCloses,
       R::HandOver},
      {"status code of four digits", ok(kPage).replace(9, 3, "0200"), kOpen, R::HandOver},
      {"status code below 100", ok(kPage).replace(9, 3, "099"), kOpen, R::HandOver},
      {"NUL in the reason", "HTTP/1.1 200 O\0K\r\nContent-Length: 3\r\n\r\nabc"s, kOpen,
       R::HandOver},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc", kOpen, R::HandOver},
      {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 3\r\n\r\nabc", kOpen, R::Judged,
       CURLE_OK, 200},
      {"CR CR LF after the status line", "HTTP/1.1 200 OK\r\r\nContent-Length: 3\r\n\r\nabc",
       kOpen, R::HandOver},
      {"LF CR after the status line", "HTTP/1.1 200 OK\n\rContent-Length: 3\r\n\r\nabc",
       kOpen, R::HandOver},
      {"lines ended by LF alone", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", kOpen,
       R::HandOver},
      {"a header line begun by CR", okWith("\rX-Odd: 1\r\n"), kOpen, R::HandOver},
      {"Content-Length folded from an empty line", "HTTP/1.1 200 OK\r\nContent-Length:\r\n "
       + std::to_string(kPage.size()) + "\r\n\r\n" + kPage, kOpen, R::HandOver},
      {"Location folded from an empty line", "HTTP/1.1 302 Found\r\nLocation:\r\n /x\r\n"
       "Content-Length: 0\r\n\r\n", kOpen, R::HandOver},
      {"Content-Length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", kOpen,
       R::HandOver},
      {"Content-Length 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n" +
       kPage, kCloses, R::HandOver},
      {"Content-Length 2^63 - 1, closed early", "HTTP/1.1 200 OK\r\n"
       "Content-Length: 9223372036854775807\r\n\r\n" + kPage, kCloses, R::Judged,
       CURLE_PARTIAL_FILE, 200, true},
      {"empty Transfer-Encoding beside a length", okWith("Transfer-Encoding:\r\n"), kCloses,
       R::HandOver},
      {"chunk size of 16 hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "00000000000000" + chunked(kPage, 1000), kOpen, R::Judged, CURLE_OK, 200, true},
      {"chunk size of 17 hex digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "000000000000000" + chunked(kPage, 1000), kOpen, R::Judged, CURLE_RECV_ERROR, 200},
      {"chunk size of 2^63", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8000000000000000\r\n" + kPage, kOpen, R::Judged, CURLE_RECV_ERROR, 200},
      {"kept-alive 302, chunk size of 17 hex digits", "HTTP/1.1 302 Found\r\nLocation: /c\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0000000000000000" + chunked("moved", 10), kOpen,
       R::Judged, CURLE_RECV_ERROR, 302},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n"
       "abcde\r\n0\r\n\r\n", kOpen, R::Judged, CURLE_OK, 200},
      {"CR CR LF after a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nabcde\r\r\n0\r\n\r\n", kOpen, R::Judged, CURLE_OK, 200},
      {"last chunk ended by CR CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nabcde\r\n0\r\r\n\r\n", kOpen, R::Judged, CURLE_OK, 200},
      {"a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"
       "0\r\nX-Trailer: y\r\n\r\n", kOpen, R::Judged, CURLE_OK, 200},
      {"five decoders, the headers held open", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked, a, b\r\nContent-Encoding: c,, d\r\n", kOpen, R::More},
      {"six decoders, the headers held open", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked, a, b\r\nContent-Encoding: c,, d\r\nX-A: 1\r\n"
       "Content-Encoding:  e  \r\nX-B: 2", kOpen, R::Judged, CURLE_BAD_CONTENT_ENCODING, 200},
      {"six decoders, the last line cut", "HTTP/1.1 200 OK\r\nContent-Encoding: a, b, c\r\n"
       "Transfer-Encoding: d, e, f, g", kCloses, R::HandOver},
      {"seven decoders in one line of a 404", "HTTP/1.1 404 Not Found\r\nContent-Encoding: a,b,c,d,e,f,g\r\n",
       kOpen, R::Judged, CURLE_BAD_CONTENT_ENCODING, 404},
      {"a trailer without a colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nabcde\r\n0\r\nX-Trailer\r\n\r\n", kOpen, R::HandOver},
      {"a chunk size line with bytes after the digits", "HTTP/1.1 200 OK\r\n"
       "Transfer-Encoding: chunked\r\n\r\n00000000000000\x12" "a\r" + kPage + "\r\n0\r\n\r\n",
       kOpen, R::HandOver},
      {"HTTP/1.0 302, keep-alive, no length", "HTTP/1.0 302 Found\r\nLocation: /k\r\n"
       "Connection: keep-alive\r\n\r\nmoved", kOpen, R::HandOver},
      {"HTTP/1.0 302, proxy keep-alive inside a word, no length", "HTTP/1.0 302 Found\r\n"
       "Location: /k\r\nProxy-Connection: xKeep-Alivex\r\n\r\nmoved", kOpen, R::HandOver},
      {"302, Connection: closed", "HTTP/1.1 302 Found\r\nLocation: /w\r\nConnection: closed\r\n"
       "Content-Length: 100\r\n\r\nshort", kOpen, R::Redirect, CURLE_OK, 302, false, false,
       "/w"},
      {"302, proxy close on 1.1", "HTTP/1.1 302 Found\r\nLocation: /w\r\n"
       "Proxy-Connection: close\r\nContent-Length: 100\r\n\r\nshort", kOpen, R::Redirect,
       CURLE_OK, 302, false, false, "/w"},
      {"302 1.0, keep-alive then close", "HTTP/1.0 302 Found\r\nLocation: /k\r\n"
       "Connection: keep-alive\r\nConnection: close\r\nContent-Length: 100\r\n\r\nshort", kOpen,
       R::Redirect, CURLE_OK, 302, false, false, "/k"},
      {"302 1.0, close then keep-alive", "HTTP/1.0 302 Found\r\nLocation: /k\r\n"
       "Connection: close\r\nConnection: keep-alive\r\nContent-Length: 100\r\n\r\nshort",
       kOpen, R::More},
      {"302 with 5 KiB of headers", "HTTP/1.1 302 Found\r\nLocation: /h\r\nX-Pad: " +
       std::string(5 * 1024, 'p') + "\r\nContent-Length: 0\r\n\r\n", kOpen, R::HandOver},
      {"gzip without its trailer", okWith("Content-Encoding: gzip\r\n",
       withoutLast(gzipped(kPage), 8)), kOpen, R::Judged, CURLE_OK, 200, true},
      {"gzip breaks before the cap", okWith("Content-Encoding: gzip\r\n",
       zerosThen((kCap - 100000) / 258, true)), kOpen, R::Judged, CURLE_BAD_CONTENT_ENCODING,
       200},
      {"gzip breaks just past the cap", okWith("Content-Encoding: gzip\r\n",
       zerosThen((kCap + 3000) / 258, true)), kOpen, R::HandOver, CURLE_OK, 200, false, false,
       "", true},
      {"gzip breaks far past the cap", okWith("Content-Encoding: gzip\r\n",
       zerosThen((kCap + 100000) / 258, true)), kOpen, R::Judged, CURLE_WRITE_ERROR, 200,
       false, true},
      {"gzip cut past the cap", okWith("Content-Encoding: gzip\r\n",
       zerosThen((kCap + 3000) / 258, false)), kOpen, R::Judged, CURLE_WRITE_ERROR, 200, false,
       true},

      // Closed.
      {"nothing", "", kCloses, R::Judged, CURLE_GOT_NOTHING, 0},
      {"closed in the body", ok(kPage).substr(0, 70), kCloses, R::Judged, CURLE_PARTIAL_FILE,
       200},
      {"closed in the body after the marker", ok(kPage + "tail").substr(0, 80), kCloses,
       R::Judged, CURLE_PARTIAL_FILE, 200, true},
      {"closed in a chunk", ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
       chunked(kPage, 10)).substr(0, 70), kCloses, R::Judged, CURLE_PARTIAL_FILE, 200},
      {"closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
       withoutLast(chunked(kPage, 10), 5), kCloses, R::Judged, CURLE_PARTIAL_FILE, 200, true},
      {"closed in the last chunk's size line", "HTTP/1.1 200 OK\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" + withoutLast(chunked(kPage, 10), 4), kCloses,
       R::Judged, CURLE_PARTIAL_FILE, 200, true},
      {"closed before the last line feed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "\r\n" + withoutLast(chunked(kPage, 10), 1), kCloses, R::Judged, CURLE_OK, 200, true},
      {"closed in a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
       withoutLast(chunked(kPage, 10), 2) + "X-Trailer: y", kCloses, R::Judged,
       CURLE_PARTIAL_FILE, 200, true},
      {"closed in the headers", "HTTP/1.1 200 OK\r\nContent-Le", kCloses, R::HandOver},
      {"closed in the status line", "HTT", kCloses, R::HandOver},
      {"closed in a keep-alive 302's body", withLength("HTTP/1.1 302 Found\r\nLocation: /k\r\n",
       kPage).substr(0, 60), kCloses, R::HandOver},
      {"closed after a closing 302's headers", "HTTP/1.1 302 Found\r\nLocation: /w\r\n"
       "Connection: close\r\nContent-Length: 10\r\n\r\n", kCloses, R::HandOver},
      {"closed in a gzip stream", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
       gzipped(kPage).substr(0, 20), kCloses, R::Judged, CURLE_OK, 200},

      // Not HTTP, as libcurl judges it; and shapes outside the plain ones.
      {"status line after blanks", "  HTTP/1.1 200 OK\r\n\r\n" + kPage, kCloses, R::Judged,
       CURLE_UNSUPPORTED_PROTOCOL, 0},
      {"no version", "200 OK\r\n\r\n" + kPage, kCloses, R::Judged, CURLE_UNSUPPORTED_PROTOCOL, 0},
      {"not HTTP at all", "220 ftp.example ready\r\n" + kPage, kCloses, R::Judged,
       CURLE_UNSUPPORTED_PROTOCOL, 0},
      {"lower case", "http/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", kOpen, R::HandOver},
      {"HTTP/0.9 page", kPage, kCloses, R::Judged, CURLE_UNSUPPORTED_PROTOCOL, 0},
      {"obs-fold", okWith("X-Long: one\r\n two\r\n"), kOpen, R::HandOver},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + kPage,
       kOpen, R::Judged, CURLE_RECV_ERROR, 200},
      {"Content-Length and Transfer-Encoding", okWith("Transfer-Encoding: chunked\r\n"), kOpen,
       R::HandOver},
      {"two Content-Lengths", okWith("Content-Length: 5\r\n"), kOpen, R::HandOver},
      {"two equal Content-Lengths", okWith("Content-Length: " +
       std::to_string(kPage.size()) + "\r\n"), kOpen, R::HandOver},
      {"space before the colon", okWith("Content-Encoding : gzip\r\n"), kOpen, R::HandOver},
      {"space before the colon of a length", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc",
       kOpen, R::HandOver},
      // ... and what the reader leaves to libcurl.
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 3\r\n\r\nabc", kOpen, R::HandOver},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", kOpen, R::HandOver},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + ok(kPage), kOpen, R::HandOver},
      {"101", "HTTP/1.1 101 Switching\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n", kOpen,
       R::HandOver},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", kOpen, R::HandOver},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", kOpen, R::HandOver},
      {"Connection: upgrade", okWith("Connection: upgrade\r\nUpgrade: h2c\r\n"), kOpen,
       R::HandOver},
      {"Transfer-Encoding gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" +
       gzipped(kPage), kCloses, R::HandOver},
      {"Transfer-Encoding gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked"
       "\r\n\r\n" + chunked(gzipped(kPage), 100), kOpen, R::HandOver},
      {"Transfer-Encoding twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" + chunked(kPage, 100), kOpen, R::HandOver},
      {"302, Transfer-Encoding chunked, gzip", "HTTP/1.1 302 Found\r\nLocation: /x\r\n"
       "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked("moved", 2), kOpen, R::HandOver},
      {"Content-Encoding br", okWith("Content-Encoding: br\r\n"), kOpen, R::HandOver},
      {"Content-Encoding deflate", okWith("Content-Encoding: deflate\r\n",
       deflated(kPage, MAX_WBITS)), kOpen, R::HandOver},
      {"Content-Encoding identity", okWith("Content-Encoding: identity\r\n"), kOpen,
       R::HandOver},
      {"Content-Encoding x-gzip", okWith("Content-Encoding: x-gzip\r\n", gzipped(kPage)), kOpen,
       R::HandOver},
      {"Content-Encoding empty", okWith("Content-Encoding:\r\n"), kOpen, R::HandOver},
      {"Content-Encoding gzip, gzip", okWith("Content-Encoding: gzip, gzip\r\n",
       gzipped(gzipped(kPage))), kOpen, R::HandOver},
      {"Content-Encoding gzip gzip", okWith("Content-Encoding: gzip gzip\r\n", gzipped(kPage)),
       kOpen, R::HandOver},
      {"Content-Encoding twice", okWith("Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n",
       gzipped(gzipped(kPage))), kOpen, R::HandOver},
      {"a header line over 100 KB", okWith("X-Pad: " + std::string(100 * 1000, 'p') + "\r\n"),
       kOpen, R::HandOver},
      {"header lines near 300 KiB in all", okWith([] {
         // 15300 lines of 20 bytes make 306000 bytes, about 298.8 KiB, which lies between the
         // judged 250 KiB row and the failing 312.5 KiB row and is handed over.
         std::string h;
         for (int i = 0; i < 15300; ++i) h += "X-Line: some value\r\n";
         return h;
       }()), kOpen, R::HandOver},
      // gzip as libcurl 7.88 decodes it: a broken stream fails, bytes past its end fail the
      // write, a stream cut short counts as it is.
      {"not gzip at all", okWith("Content-Encoding: gzip\r\n"), kOpen, R::Judged,
       CURLE_BAD_CONTENT_ENCODING, 200},
      {"gzip stream broken", okWith("Content-Encoding: gzip\r\n",
       [] { std::string g = gzipped(kPage + kPage); g[g.size() / 2] ^= 0x55; return g; }()),
       kOpen, R::Judged, CURLE_BAD_CONTENT_ENCODING, 200},
      {"gzip stream cut short", okWith("Content-Encoding: gzip\r\n",
       gzipped(kPage).substr(0, 30)), kOpen, R::Judged, CURLE_OK, 200},
      {"byte after the gzip stream", okWith("Content-Encoding: gzip\r\n", gzipped(kPage) + "\n"),
       kOpen, R::Judged, CURLE_WRITE_ERROR, 200, true},
      {"two gzip members", okWith("Content-Encoding: gzip\r\n", gzipped(kPage) + gzipped(kPage)),
       kOpen, R::Judged, CURLE_WRITE_ERROR, 200, true},
      {"gzip until close, then a byte", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" +
       gzipped(kPage) + "x", kOpen, R::Judged, CURLE_WRITE_ERROR, 200, true},
      {"302, empty Location", "HTTP/1.1 302 Found\r\nLocation:  \r\nLocation: /two\r\n"
       "Content-Length: 0\r\n\r\n", kOpen, R::HandOver},
      {"302, broken body", "HTTP/1.1 302 Found\r\nLocation: /c\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n", kOpen, R::Judged, CURLE_RECV_ERROR, 302},
  };
}

// Feeds `answer` in pieces of the given sizes (cycled; 0: whole) and the close if the
// proxy closes.
Reading readAll(AnswerReader& reader, const Case& c, const std::vector<std::size_t>& sizes,
                ReaderScratch& scratch) {
  // reset() first, so nothing from the previous case or split carries over.
  reader.reset();
  Reading r = Reading::More;
  std::size_t at = 0;
  // Stops at the first outcome other than More. Later bytes stay unfed, as they would be on a live
  // connection.
  for (std::size_t i = 0; at < c.answer.size() && r == Reading::More; ++i) {
    // Piece sizes cycle through `sizes`. Example: {3, 1, 29} feeds 3, 1, 29, 3, 1, ... bytes. An
    // empty list feeds everything at once.
    std::size_t n = sizes.empty() ? c.answer.size() : sizes[i % sizes.size()];
    // The last piece is clamped to what remains of the answer.
    n = std::min(n, c.answer.size() - at);
    r = reader.feed(c.answer.data() + at, n, scratch);
    at += n;
  }
  // The close is only delivered to a reader still asking for more, and only when the proxy closes.
  // An empty closing answer skips the loop and goes straight here, which the "nothing" row expects
  // to give CURLE_GOT_NOTHING.
  if (r == Reading::More && c.closes) r = reader.closed(scratch);
  return r;
}

TEST(AnswerReader, Table) {
  // One scratch buffer serves every case and split.
  auto scratch = std::make_unique<ReaderScratch>();
  AnswerReader reader;  // one for every answer: reset() keeps nothing of the last
  // Each case runs three times: whole, one byte per feed, and in cycled odd sizes.
  const std::vector<std::vector<std::size_t>> splits = {
      {}, {1}, {3, 1, 29, 7, 1000, 2, 16411}};
  for (const Case& c : cases()) {
    for (const auto& sizes : splits) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " <<
                   (sizes.empty() ? "all" : sizes.size() == 1 ? "1" : "odd sizes"));
      Reading r = readAll(reader, c, sizes, *scratch);
      // A row marked orCapped may also end judged at the cap. That is accepted only as a capped
      // CURLE_WRITE_ERROR, and the remaining checks are skipped. Otherwise the row's own outcome,
      // HandOver, is required.
      if (c.orCapped && r == Reading::Judged) {
        EXPECT_TRUE(reader.capped());
        EXPECT_EQ(reader.result(), CURLE_WRITE_ERROR);
        continue;
      }
      // ASSERT ends the whole test on a wrong outcome, since the field checks below only make
      // sense for the expected one.
      ASSERT_EQ(static_cast<int>(r), static_cast<int>(c.outcome));
      // The reader counts itself answered once any byte has arrived, whatever the outcome.
      EXPECT_EQ(reader.answered(), !c.answer.empty());
      if (r == Reading::Judged) {
        EXPECT_EQ(reader.result(), c.result);
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_EQ(reader.markerSeen(), c.marker);
        EXPECT_EQ(reader.capped(), c.capped);
      } else if (r == Reading::Redirect) {
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_EQ(reader.location(), c.location);
      }
      // Nothing more is read after the outcome.
      if (r != Reading::More) {
        // Once decided, the reader must ignore further bytes and a close and keep returning the
        // same outcome.
        EXPECT_EQ(static_cast<int>(reader.feed("x", 1, *scratch)), static_cast<int>(r));
        EXPECT_EQ(static_cast<int>(reader.closed(*scratch)), static_cast<int>(r));
      }
    }
  }
}

// A proxy on loopback that gives the first connection the answer of a case and any
// later one (a redirect followed) the judge page. A connection whose answer does not
// close is held until the client closes it.
class ScriptedProxy {
 public:
  // Binds to loopback with port 0, left so by a{}, so the kernel picks a free port, which
  // getsockname reads back. If socket, bind, listen or getsockname fails, the constructor returns
  // with port_ still 0 and no acceptor thread; the test asserts on that.
  ScriptedProxy(std::string answer, bool closes) : answer_(std::move(answer)), closes_(closes) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Started only after port_ is set, and it is the last step, so the thread sees a fully built
    // object.
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  // stop_ is seen by the acceptor and every connection within one 20 ms poll. The acceptor is
  // joined before connections_ is walked, because only the acceptor appends to it. The listener
  // closes last.
  ~ScriptedProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : connections_) t.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  // Polls in 20 ms steps so stop_ is checked between them. A failed accept is retried. Only the
  // first connection accepted gets the case's answer; any later one, such as the follow-up request
  // after a redirect, gets the judge page.
  void acceptAll() {
    for (int served = 0; !stop_;) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      bool first = served++ == 0;
      connections_.emplace_back([this, fd, first] { serve(fd, first); });
    }
  }
  // Reads until the request's blank line, a close or error from the client, stop_, or a 20 second
  // deadline. The request's content is not checked. Then the whole answer is sent, whatever was
  // read.
  void serve(int fd, bool first) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop_ && wait(fd, deadline)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // A 200 page with a Content-Length, served to every connection after the first.
    const std::string page = ok(kPage);
    const std::string& answer = first ? answer_ : page;
    for (std::size_t at = 0; at < answer.size();) {
      // MSG_NOSIGNAL makes a client that has already gone produce an error return here instead of
      // SIGPIPE.
      ssize_t n = send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    // Only the first connection of a closing case is closed right after the answer. Every other
    // connection is drained until the client closes it, stop_ is set or the deadline passes.
    if (!first || !closes_) {  // held until the client is done with it
      while (!stop_ && wait(fd, deadline) && recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    close(fd);
  }
  // Returns true as soon as fd is readable, which includes the client closing, seen by the next
  // recv as 0. Returns false on stop_ or at the deadline. A failed poll simply tries again.
  bool wait(int fd, std::chrono::steady_clock::time_point deadline) {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) return true;
    }
    return false;
  }

  // Sent only on the first connection.
  std::string answer_;
  bool closes_;
  int listener_ = -1;
  // Stays 0 when setup failed.
  int port_ = 0;
  // Atomic because the destructor writes it while the acceptor and connection threads read it.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor alone until joined
};

// Every answer the reader judges or follows alone gets the same verdict and status
// from libcurl 7.88, and every redirect takes libcurl to the same place.
TEST(AnswerReader, LibcurlAgrees) {
  // Only Judged and Redirect rows are run against libcurl; HandOver and More rows are skipped
  // below.
  auto scratch = std::make_unique<ReaderScratch>();
  AnswerReader reader;
  curl_slist* headers = probeHeaders();
  curl_slist* proxyHeaders = probeProxyHeaders();
  for (const Case& c : cases()) {
    if (c.outcome != Reading::Judged && c.outcome != Reading::Redirect) continue;
    SCOPED_TRACE(c.name);
    // The reader takes the whole answer first. Its verdict stays in `reader` until the next case,
    // for comparison with libcurl.
    ASSERT_EQ(static_cast<int>(readAll(reader, c, {}, *scratch)), static_cast<int>(c.outcome));
    // A new proxy and port for each case, so its first connection is this case's.
    ScriptedProxy proxy(c.answer, c.closes);
    ASSERT_NE(proxy.port(), 0);
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    CurlBody view;  // what libcurl, set up as the probes set it up, makes of the answer
    view.easy = curl_easy_init();
    CURL* e = view.easy;
    setProbeOptions(e, headers, proxyHeaders);
    // 15 s, shorter than the proxy's 20 s deadline, so an answer that leaves libcurl waiting ends
    // in libcurl's own timeout while the proxy still holds the connection.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L);
    // The judge URL is requested through the proxy; what comes back is the scripted answer,
    // whatever the URL.
    curl_easy_setopt(e, CURLOPT_URL, kJudgeUrl);
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onCurlBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &view);
    CURLcode result = curl_easy_perform(e);
    long status = 0, redirects = 0;
    char* url = nullptr;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
    // Copied before cleanup, since the effective URL string belongs to the easy handle and goes
    // with it.
    std::string effective = url ? url : "";
    curl_easy_cleanup(e);
    // The marker as seen by the body scan in the write callback, which gets the bytes libcurl
    // decoded.
    bool marker = view.scan.markerSeen();
    // A judged answer must not make libcurl follow anything. Its status must match, and judge()
    // must give the same verdict from both sides.
    if (c.outcome == Reading::Judged) {
      EXPECT_EQ(redirects, 0);
      EXPECT_EQ(status, reader.status());
      EXPECT_EQ(judge(result, status, marker, view.scan.capped),
                judge(reader.result(), reader.status(), reader.markerSeen(), reader.capped()))
          << "libcurl: " << curl_easy_strerror(result);
      // Other statuses are compared only through judge(); for a 200 the result code, marker and
      // cap must each match as well.
      if (status == 200) {  // a 200 page is read as libcurl reads it, to the same end
        EXPECT_EQ(result, reader.result()) << curl_easy_strerror(result);
        EXPECT_EQ(marker, reader.markerSeen());
        EXPECT_EQ(view.scan.capped, reader.capped());
      }
    } else {
      // Resolves the reader's Location against the judge URL with libcurl's URL parser: setting a
      // relative URL second resolves it against the first. libcurl must follow exactly once and
      // end at that URL.
      CURLU* u = curl_url();
      char* followed = nullptr;
      curl_url_set(u, CURLUPART_URL, kJudgeUrl, 0);
      curl_url_set(u, CURLUPART_URL, reader.location().c_str(), 0);
      curl_url_get(u, CURLUPART_URL, &followed, 0);
      EXPECT_EQ(redirects, 1);
      EXPECT_EQ(effective, followed ? followed : "");
      curl_free(followed);
      curl_url_cleanup(u);
    }
  }
  // The lists are freed only after every easy handle that used them is cleaned up.
  curl_slist_free_all(headers);
  curl_slist_free_all(proxyHeaders);
}

}  // namespace
}  // namespace vetra
