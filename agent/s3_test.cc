#include "agent/s3.h"

#include <gtest/gtest.h>

namespace morlisk::agent {
namespace {

// The GET Object example of AWS's signature version 4 documentation.
TEST(SignV4Test, MatchesThePublishedExample) {
  S3Settings s{"examplebucket.s3.amazonaws.com", "AKIAIOSFODNN7EXAMPLE",
               "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
  std::string auth = SignV4(
      s, "GET", "/test.txt", {},
      {{"host", "examplebucket.s3.amazonaws.com"},
       {"range", "bytes=0-9"},
       {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       {"x-amz-date", "20130524T000000Z"}});
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(XMLValuesTest, ValuesInOrderWithEntitiesDecoded) {
  std::string xml = "<R><Key>a&amp;b</Key><Other><Key>&lt;c&#x41;&#66;&gt;</Key></Other><Key></Key></R>";
  EXPECT_EQ(XMLValues(xml, "Key"), (std::vector<std::string>{"a&b", "<cAB>", ""}));
  EXPECT_TRUE(XMLValues("<Key>open", "Key").empty());
  EXPECT_EQ(XMLValues("<KeyCount>2</KeyCount><Key>k</Key>", "Key"), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace morlisk::agent
