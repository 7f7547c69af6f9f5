#include "agent/body.h"

#include <gtest/gtest.h>

namespace morlisk::agent {
namespace {

TEST(BodyTextTest, TextAsItIsAndBytesInBase64) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"plain", "plain"},
           {"sixteen ascii ch", "sixteen ascii ch"},
           {"h\xc3\xa9llo, long enough for words", "h\xc3\xa9llo, long enough for words"},
           {"a\0b"s, "base64:YQBi"},
           {"eight ch\0"s, "base64:ZWlnaHQgY2gA"},
           {"\0eight ch"s, "base64:AGVpZ2h0IGNo"},
           {"\xff", "base64:/w=="},
           {"twelve bytes\x80", "base64:dHdlbHZlIGJ5dGVzgA=="},
       }) {
    EXPECT_EQ(BodyText(c.bytes), c.text);
    auto back = BodyBytes(c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.bytes);
  }
}

}  // namespace
}  // namespace morlisk::agent
