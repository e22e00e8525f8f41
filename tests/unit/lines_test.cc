#include "lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace vetra {
namespace {

std::vector<std::string> split(const std::string& data) {
  std::vector<std::string> out;
  LineSplitter s;
  auto onLine = [&out](std::string_view l) { out.emplace_back(l); };
  feedLines(s, data, onLine);
  finishLines(s, onLine);
  return out;
}

TEST(Lines, Basic) {
  EXPECT_EQ(split("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace vetra
