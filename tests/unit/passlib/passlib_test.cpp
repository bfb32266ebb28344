#include <string>

#include <gtest/gtest.h>

#include "lib/passlib/passlib.h"

namespace {

TEST(PasslibTest, HashIsCost10Bcrypt2bAndVerifies) {
  auto h = passlib::Hash("ferny@739");
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(h->starts_with("$2b$10$")) << *h;
  EXPECT_TRUE(passlib::Verify(*h, "ferny@739"));
  EXPECT_FALSE(passlib::Verify(*h, "ferny@738"));
  EXPECT_FALSE(passlib::Verify(*h, ""));
  auto h2 = passlib::Hash("ferny@739");
  ASSERT_TRUE(h2.has_value());
  EXPECT_NE(*h, *h2) << "every hash has its own salt";
}

TEST(PasslibTest, VerifiesAllBcryptPrefixes) {
  // The same hash under the three prefixes: one algorithm, three historical names.
  auto h = passlib::Hash("s3cret<&>", 4);
  ASSERT_TRUE(h.has_value());
  std::string body = h->substr(3);
  for (const char* prefix : {"$2a", "$2b", "$2y"}) {
    EXPECT_TRUE(passlib::Verify(prefix + body, "s3cret<&>")) << prefix;
    EXPECT_FALSE(passlib::Verify(prefix + body, "s3cret<&")) << prefix;
  }
  // Not a bcrypt text: other schemes, truncated or empty texts never verify.
  for (std::string bad : {std::string("$1$abc$def"), std::string("$2x") + body, h->substr(0, 59), std::string(),
                          std::string("*0")}) {
    EXPECT_FALSE(passlib::Verify(bad, "s3cret<&>")) << bad;
  }
}

TEST(PasslibTest, LengthLimitIs72BytesWithoutTruncation) {
  std::string p72(72, 'a');
  auto h = passlib::Hash(p72, 4);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(passlib::Verify(*h, p72));
  // bcrypt would truncate a longer text and match it: it must not verify.
  EXPECT_FALSE(passlib::Verify(*h, p72 + "b"));
  auto too_long = passlib::Hash(p72 + "b", 4);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Text().find("aaaa"), std::string::npos) << "no password in the error";
  EXPECT_FALSE(passlib::Hash(std::string("ab\0cd", 5), 4).has_value());
  EXPECT_TRUE(passlib::Acceptable(p72));
  EXPECT_FALSE(passlib::Acceptable(p72 + "b"));
}

TEST(PasslibTest, KnownAnswerVectors) {
  // Published crypt_blowfish test vectors: hashes made elsewhere must verify here.
  EXPECT_TRUE(passlib::Verify("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_TRUE(passlib::Verify("$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"));
  EXPECT_FALSE(passlib::Verify("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U*"));
}

}  // namespace
