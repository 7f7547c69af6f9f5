/*
 * Checks the hex form against known digests, from empty input to a million bytes, and the raw form
 * by its length and its first and last byte.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace morlisk::base {
namespace {

TEST(HashTest, KnownDigests) {
  struct Case {
    std::string data, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // Bytes after a NUL count too.
      {std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sha256Hex(c.data), c.hex);
}

TEST(HashTest, RawDigestIsThe32BytesOfTheHex) {
  std::string raw = Sha256("abc");
  ASSERT_EQ(raw.size(), 32u);
  // Where char is signed, the byte 0xba reads as -70 and would not equal 186, hence the cast.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xba);
  EXPECT_EQ(static_cast<unsigned char>(raw[31]), 0xad);
}

}  // namespace
}  // namespace morlisk::base
