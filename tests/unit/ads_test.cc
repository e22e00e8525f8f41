/*
 * Tests the decoding of the ad feed and the choice of proxy for fetching it, each as a table of
 * inputs and expected results. decodeAds either returns the ads or fills an error string; flatten
 * turns its result into pairs so whole lists compare. parseProxyValue, bypassesProxy and
 * chooseProxy are checked apart and then combined through ProxyEnv, and proxyEnvFromProcess is
 * checked against real environment variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ad_proxy.h"
#include "ad_feed.h"
#include "scoped_env.h"

namespace vetra {
namespace {

using Ads = std::vector<std::pair<std::int64_t, std::string>>;

// Keeps order and duplicates, so a row also checks that ads come out in feed order, one per
// element.
Ads flatten(const std::vector<Ad>& ads) {
  Ads out;
  for (const Ad& a : ads) out.emplace_back(a.ID, a.Message);
  return out;
}

struct DecodeCase {
  std::string body;
  // Exactly one of the two is used: ads when set, error otherwise.
  std::optional<Ads> ads;  // nullopt: the decoding fails
  std::string error;       // part of the error text when it fails
};

// Two hundred thousand nested empty arrays; the row using it expects this unknown value to be
// skipped and the message after it still read.
const std::string kDeep = std::string(200000, '[') + std::string(200000, ']');

// Successes first: null or an empty array gives no ads; field names match in any case; missing or
// null fields stay 0 and empty; unknown keys of any type are skipped; text after the first
// complete value is ignored. The failures cover a top level or element of the wrong type, a wrong
// field type, a non-integer or out-of-range id, and ill-formed text in a string.
const DecodeCase kDecodeCases[] = {
    {"[]", Ads{}, ""},
    {" \n[ ]\n", Ads{}, ""},
    {"null", Ads{}, ""},
    {R"([{"id":1,"message":"a"},{"ID":2,"Message":"b"},{"iD":3,"MESSAGE":"c"}])",
     Ads{{1, "a"}, {2, "b"}, {3, "c"}}, ""},
    {"[null,{}]", Ads{{0, ""}, {0, ""}}, ""},
    {R"([{"id":7},{"message":"m"}])", Ads{{7, ""}, {0, "m"}}, ""},
    {R"([{"id":null,"message":null}])", Ads{{0, ""}}, ""},
    // A later key of the same field wins; null leaves the field as it was.
    {R"([{"id":1,"ID":2,"message":"a","Message":"b","MESSAGE":null}])", Ads{{2, "b"}}, ""},
    {R"([{"x":{"id":"no","a":[1,{"message":5}]},"y":true,"z":1.5e3,"message":"m"}])", Ads{{0, "m"}},
     ""},
    {R"([{"id":-9223372036854775808},{"id":9223372036854775807},{"id":-0}])",
     Ads{{INT64_MIN, ""}, {INT64_MAX, ""}, {0, ""}}, ""},
    {R"([{"message":"two\nlines \u00e9 \ud83d\ude00 广告"}])",
     Ads{{0, "two\nlines \xC3\xA9 \xF0\x9F\x98\x80 广告"}}, ""},
    {R"([{"message":"a"}] trailing {"not": json)", Ads{{0, "a"}}, ""},
    {"null garbage", Ads{}, ""},
    {R"([{"skip":)" + kDeep + R"(,"message":"deep"}])", Ads{{0, "deep"}}, ""},

    {"", std::nullopt, "unexpected end of input"},
    {"  ", std::nullopt, "unexpected end of input"},
    {R"({"id":1,"message":"a"})", std::nullopt, "the ad list is an object, not an array"},
    {R"("text")", std::nullopt, "the ad list is a string, not an array"},
    {"5", std::nullopt, "the ad list is a number, not an array"},
    {"[1]", std::nullopt, "ad 1 is a number, not an object"},
    {"[{},[]]", std::nullopt, "ad 2 is an array, not an object"},
    {R"([{"id":1,"message":"a"},{"id":"2","message":"b"}])", std::nullopt,
     "\"id\" of ad 2 is a string, not an integer"},
    {R"([{"id":true}])", std::nullopt, "\"id\" of ad 1 is a boolean, not an integer"},
    {R"([{"id":1.0}])", std::nullopt, "\"id\" of ad 1 is not an integer: 1.0"},
    {R"([{"id":1e2}])", std::nullopt, "\"id\" of ad 1 is not an integer: 1e2"},
    {R"([{"id":9223372036854775808}])", std::nullopt, "\"id\" of ad 1 is out of the 64-bit range"},
    {R"([{"id":-9223372036854775809}])", std::nullopt, "\"id\" of ad 1 is out of the 64-bit range"},
    {R"([{"message":5}])", std::nullopt, "\"message\" of ad 1 is a number, not a string"},
    {R"([{"message":["a"]}])", std::nullopt, "\"message\" of ad 1 is an array, not a string"},
    {R"([{"message":{"a":1}}])", std::nullopt, "\"message\" of ad 1 is an object, not a string"},
    // A syntax error anywhere in the value outweighs a wrong type before it.
    {R"([{"id":"x"}, oops])", std::nullopt, "syntax error"},
    {R"([{"message":"a"})", std::nullopt, "unexpected end of input"},
    {"<html><body>404 Not Found</body></html>", std::nullopt, "syntax error"},
    {"[{\"message\":\"\xff\"}]", std::nullopt, "ill-formed UTF-8"},
    {R"([{"message":"\ud800"}])", std::nullopt, "surrogate"},
    {"[{\"message\":\"a\nb\"}]", std::nullopt, "control character"},
};

TEST(AdsDecode, Table) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    std::string err;
    auto ads = decodeAds(c.body, &err);
    if (c.ads) {
      // ASSERT returns from the whole test, so a failing success row hides the rows after it.
      ASSERT_TRUE(ads.has_value()) << err;
      EXPECT_EQ(flatten(*ads), *c.ads);
    } else {
      EXPECT_FALSE(ads.has_value());
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      // Each error is in the decoder's own words, never the text of a library exception.
      EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
    }
  }
}

TEST(AdsProxyValue, Table) {
  const struct {
    const char* value;
    std::optional<std::string> url;
  } cases[] = {
      {"", std::nullopt},
      {"http://p.example:8080", "http://p.example:8080"},
      {"https://user:pw@p.example", "https://user:pw@p.example"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"p.example:3128", "http://p.example:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://a b", std::nullopt},
      {"http://[bad", std::nullopt},
      {"http:foo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseProxyValue(c.value), c.url);
  }
}

// Entries are comma-separated, trimmed and compared without case; "*" matches everything; a name
// matches itself and its subdomains on a label boundary, so "example" matches ads.example but not
// badexample, and ".example" or "*.example" do not match example itself; an entry with a port
// matches only that port; CIDR entries match addresses, and a prefix of /33 matches nothing.
TEST(AdsNoProxy, Table) {
  const struct {
    const char* noProxy;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"", "ads.example", "443", false},
      {"*", "ads.example", "443", true},
      {"other.example, *", "ads.example", "443", true},
      {"ads.example", "ads.example", "443", true},
      {"example", "ads.example", "443", true},
      {"example", "badexample", "443", false},
      {".example", "ads.example", "443", true},
      {".example", "example", "443", false},
      {"*.example", "ads.example", "443", true},
      {"*.example", "example", "443", false},
      {" other.example ,  ADS.Example ", "ads.example", "443", true},
      {"ads.example", "ADS.EXAMPLE", "443", true},
      {"ads.example:443", "ads.example", "443", true},
      {"ads.example:8443", "ads.example", "443", false},
      {"127.0.0.1", "127.0.0.1", "47802", true},
      {"127.0.0.1:47802", "127.0.0.1", "47802", true},
      {"127.0.0.1:80", "127.0.0.1", "47802", false},
      {"127.0.0.2", "127.0.0.1", "47802", false},
      {"127.0.0.0/8", "127.0.0.1", "47802", true},
      {"10.0.0.0/8", "127.0.0.1", "47802", false},
      {"127.0.0.0/33", "127.0.0.1", "47802", false},
      {"::1", "::1", "443", true},
      {"[::1]:443", "::1", "443", true},
      {"[::1]:80", "::1", "443", false},
      {"::/0", "::1", "443", true},
      {"::/0", "127.0.0.1", "443", false},
      {"0.0.1", "127.0.0.1", "443", false},  // a name never matches an address
      {"127.0.0.1", "localhost", "443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host + ":" + c.port);
    EXPECT_EQ(bypassesProxy(c.noProxy, c.host, c.port), c.direct);
  }
}

TEST(AdsProxyChoice, Table) {
  const struct {
    ProxyEnv env;
    std::optional<std::string> proxy;  // nullopt: refused
  } cases[] = {
      {{}, ""},
      {{"http://s:1", "http://h:2", "", false}, "http://s:1"},
      {{"s:1", "", "", false}, "http://s:1"},
      {{"http://[bad", "h:2", "", false}, "http://h:2"},
      {{"http://[bad", "", "", false}, ""},
      {{"", "http://h:2", "", false}, "http://h:2"},
      {{"", "http://a b", "", false}, ""},
      {{"http://s:1", "", "127.0.0.1", false}, ""},
      {{"http://s:1", "", "other.example", false}, "http://s:1"},
      {{"http://s:1", "http://h:2", "", true}, "http://s:1"},
      {{"", "http://h:2", "", true}, std::nullopt},
      {{"", "http://h:2", "*", true}, std::nullopt},
      {{"", "", "", true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("https=" + c.env.httpsProxy + " http=" + c.env.httpProxy + " no=" + c.env.noProxy +
                 " cgi=" + std::to_string(c.env.cgi));
    std::string err;
    auto proxy = chooseProxy(c.env, "127.0.0.1", "47802", &err);
    EXPECT_EQ(proxy, c.proxy);
    // A refusal must explain itself by naming HTTP_PROXY.
    if (!c.proxy) {
      EXPECT_NE(err.find("HTTP_PROXY"), std::string::npos) << err;
    }
  }
}

// Upper-case names are read first; an empty upper-case value, like an unset one, falls through to
// the lower-case one. cgi follows REQUEST_METHOD: empty counts as unset, "GET" sets it.
TEST(AdsProxyEnv, UpperCaseFirstThenLowerCase) {
  ScopedEnv env({{"HTTPS_PROXY", "upper:1"},
                 {"https_proxy", "lower:1"},
                 {"HTTP_PROXY", ""},
                 {"http_proxy", "lower:2"},
                 {"NO_PROXY", nullptr},
                 {"no_proxy", "lower.example"},
                 {"REQUEST_METHOD", ""}});
  ProxyEnv e = proxyEnvFromProcess();
  EXPECT_EQ(e.httpsProxy, "upper:1");
  EXPECT_EQ(e.httpProxy, "lower:2");
  EXPECT_EQ(e.noProxy, "lower.example");
  EXPECT_FALSE(e.cgi);
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_TRUE(proxyEnvFromProcess().cgi);
}

}  // namespace
}  // namespace vetra
