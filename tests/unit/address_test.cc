/*
 * Checks isValidProxyFormat against a table of lines and the verdict expected for each. The rows
 * show the rules: a port is required and must be digits after at most one sign, within the signed
 * 64-bit range; a bracketed host must be non-empty and stand alone before the port; an unbracketed
 * host may hold no colon or bracket; any other host characters pass unexamined.
 */
#include "run.h"

#include <gtest/gtest.h>

#include <string>

namespace vetra {
namespace {

TEST(IsValidProxyFormat, Table) {
  const struct {
    std::string line;
    bool valid;
  } cases[] = {
      {"1.2.3.4:8080", true},
      {"proxy.example:3128", true},
      {"[::1]:3128", true},
      {"[::1]", false},
      {"[::1]:80:90", false},
      {"[]:80", false},
      {"[a]b:80", false},
      {"[a]]:80", false},
      {"[a[b]:80", false},
      {"x]:80", false},
      {"x[:80", false},
      {"::1:80", false},
      {"1.2.3.4", false},
      {"1.2.3.4:", false},
      {":8080", false},
      {"1.2.3.4:http", false},
      {"1.2.3.4: 80", false},
      {"1.2.3.4:80 ", false},
      {"1.2.3.4:8_0", false},
      {"1.2.3.4:080", true},
      {"1.2.3.4:0", true},
      {"1.2.3.4:99999", true},
      {"1.2.3.4:+80", true},
      {"1.2.3.4:-1", true},
      {"1.2.3.4:+", false},
      {"1.2.3.4:-", false},
      {"1.2.3.4:++80", false},
      {"1.2.3.4:+-80", false},
      {"1.2.3.4:9223372036854775807", true},
      {"1.2.3.4:-9223372036854775808", true},
      {"1.2.3.4:9223372036854775808", false},
      {"1.2.3.4:-9223372036854775809", false},
      {"1.2.3.4:99999999999999999999", false},
      {"a b:80", true},  // the host's characters are not examined
      {"\t:80", true},
      {"", false},
      {":", false},
  };
  // SCOPED_TRACE quotes the line, so a failing row names itself and the loop goes on to the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE("line \"" + c.line + "\"");
    EXPECT_EQ(isValidProxyFormat(c.line), c.valid);
  }
}

}  // namespace
}  // namespace vetra
