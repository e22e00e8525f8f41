/*
 * Runs parseProxyUrl over a table of proxy lines, each marked as accepted or refused and, when
 * accepted, paired with the expected host, port and user information. The rows pin down the rules:
 * the port is kept as digit text without a range check, IPv6 brackets and host escapes are kept
 * undecoded, user information is decoded, and control bytes are refused except in the fragment.
 */
#include "proxy_url.h"

#include <gtest/gtest.h>

#include <string>

namespace vetra {
namespace {

// One table row; the fields after ok default to empty or false, so refused rows give only the line
// and ok.
struct UrlCase {
  std::string line;
  bool ok;
  const char* host = "";
  const char* port = "";
  bool hasUser = false;
  const char* user = "";
  const char* password = "";
};

// User information ends at the last "@" and splits at its first ":", then is decoded:
// "u:p%3Aq%40@h:1" gives user "u" and password "p:q@". A host escape must encode a byte of 0x80 or
// above, so "%41" is refused while "%80" is kept.
TEST(ParseProxyUrl, Table) {
  const UrlCase cases[] = {
      {"1.2.3.4:8080", true, "1.2.3.4", "8080"},
      {"proxy.example:3128", true, "proxy.example", "3128"},
      {"[::1]:3128", true, "[::1]", "3128"},
      {"[fe80::1%25eth0]:80", true, "[fe80::1%25eth0]", "80"},
      {"1.2.3.4:080", true, "1.2.3.4", "080"},
      {"1.2.3.4:99999", true, "1.2.3.4", "99999"},
      {"1.2.3.4:", true, "1.2.3.4", ""},
      {"[::1]:", true, "[::1]", ""},
      {"1.2.3.4:+80", false},
      {"1.2.3.4:-1", false},
      {"1.2.3.4:8 0", false},
      {"[::1]x:80", false},
      {"[::1:80", false},
      {"::1:80", true, "::1", "80"},  // the port follows the last colon
      // Host characters.
      {"a b:80", false},
      {"a\\b:80", false},
      {"a^b:80", false},
      {"a`b:80", false},
      {"a{b:80", false},
      {"a}b:80", false},
      {"a|b:80", false},
      {"a\"<>[]!$&'()*+,;=-._~b:80", true, "a\"<>[]!$&'()*+,;=-._~b", "80"},
      {"caf\xC3\xA9.example:80", true, "caf\xC3\xA9.example", "80"},
      {"caf%C3%A9.example:80", true, "caf%C3%A9.example", "80"},  // escapes kept
      {"a%25b:80", true, "a%25b", "80"},
      {"%41:80", false},  // ASCII is never escaped in a host
      {"%7F:80", false},
      {"%80:80", true, "%80", "80"},
      {"%zz:80", false},
      {"a%2:80", false},
      {"a%", false},
      // User information: before the last "@", decoded.
      {"user@host:80", true, "host", "80", true, "user", ""},
      {"user:secret@host:80", true, "host", "80", true, "user", "secret"},
      {"u%41@h:1", true, "h", "1", true, "uA", ""},
      {"u:p%3Aq%40@h:1", true, "h", "1", true, "u", "p:q@"},
      {"a@b@h:1", true, "h", "1", true, "a@b", ""},
      {"u:p:q@h:1", true, "h", "1", true, "u", "p:q"},
      {"@h:1", true, "h", "1", true, "", ""},
      {"!$&'()*+,-.;=_~@h:1", true, "h", "1", true, "!$&'()*+,-.;=_~", ""},
      {"u%zz@h:1", false},
      {"u%4@h:1", false},
      {"u b@h:1", false},
      {"u\"@h:1", false},
      {"u[@h:1", false},
      {"\xC3\xA9@h:1", false},
      // "/", "?" and "#" end the host and port; the port text behind them is not read.
      {"1.2.3.4/x:8080", true, "1.2.3.4", ""},
      {"1.2.3.4?x:80", true, "1.2.3.4", ""},
      {"1.2.3.4#x:80", true, "1.2.3.4", ""},
      {"1.2.3.4:81/x:8080", true, "1.2.3.4", "81"},
      {"h/u@x:80", true, "h", ""},  // an "@" in the path is no user information
      {"h:1/a%20b", true, "h", "1"},
      {"h:1/a%2", false},
      {"h:1/a?b%zz", false},
      {"h:1?q=%41", true, "h", "1"},
      {"h:1?%4", false},
      {"h:1#f%41", true, "h", "1"},
      {"h:1#f%g1", false},
      {"h:1#%", false},
      {"h:1#x%4/y", false},
      // Control bytes: refused before the fragment, allowed in it.
      {std::string("h:1\x01", 4), false},
      {"h:1\x7F", false},
      {"h:1\t", false},
      {"h:1/\r", false},
      {"h:1?\n", false},
      {std::string("h:1#\x00\x1F\x7F", 7), true, "h", "1"},
      {"h:1#\r\n", true, "h", "1"},
  };
  for (const UrlCase& c : cases) {
    // Labels any failure with the input line, since every row runs in the same test.
    SCOPED_TRACE(c.line);
    std::optional<ProxyUrl> url = parseProxyUrl(c.line);
    // An assertion is used because the checks below dereference url, and a mismatch stops the
    // whole test.
    ASSERT_EQ(url.has_value(), c.ok);
    // A refused line has no fields to compare.
    if (!url) continue;
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->hasUser, c.hasUser);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
  }
}

}  // namespace
}  // namespace vetra
