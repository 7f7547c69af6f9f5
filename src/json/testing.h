// Test helper of the packages whose tests write JSON values as text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/value.h"

namespace morlisk::json {

// The value of `text`; a failure of the running test, and null, when it does not parse.
inline Value MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Text();
  return v.ok() ? *v : Value();
}

}  // namespace morlisk::json
