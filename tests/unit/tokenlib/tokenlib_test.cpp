/*
 * Tests the token library: unpadded base64url, the exact three-part HS256 token it generates, and
 * the cases ValidToken refuses. Sign builds tokens on its own with OpenSSL HMAC-SHA256 over the
 * encoded header and claims. Tests can therefore set any header or claims and still carry a
 * matching signature. Split breaks a token at every dot for inspection.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/reflect/json.h"
#include "lib/tokenlib/tokenlib.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "brisk_lamp";
// 1296000 seconds is 15 days.
const auto kLifetime = std::chrono::seconds(1296000);

std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  // A trailing dot leaves an empty last part, and a string with no dots gives one part.
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

// An independent signer, so that forged tokens carry a correct HMAC where wanted.
std::string Sign(const std::string& header, const std::string& claims, std::string_view key = kKey) {
  // The header and claims are taken as raw text, so key order, and even a header that is not JSON,
  // are signed exactly as given.
  std::string signing = tokenlib::Base64UrlEncode(header) + "." + tokenlib::Base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &len);
  return signing + "." + tokenlib::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

TEST(TokenlibTest, Base64UrlRoundTripWithoutPadding) {
  struct Case {
    std::string in, out;
  };
  // The bytes 0xfb 0xff encode to the two characters where the URL alphabet differs from standard
  // base64. No output carries padding.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(tokenlib::Base64UrlEncode(c.in), c.out);
    auto back = tokenlib::Base64UrlDecode(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  // Padding, the standard alphabet's + and /, and a one-character input, which no byte count
  // encodes to, are all refused.
  for (std::string bad : {"Zg==", "Zm9v+", "Z", "a/b"}) EXPECT_FALSE(tokenlib::Base64UrlDecode(bad).has_value()) << bad;
}

TEST(TokenlibTest, FormatHasOrderedHeaderAndClaims) {
  // The 750 ms are dropped: exp is in whole seconds, 1700000000 plus 1296000.
  auto now = utils::FromUnixSeconds(1700000000) + 750ms;
  auto token = tokenlib::GenToken(kKey, 3, kLifetime, now);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  auto parts = Split(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(tokenlib::Base64UrlDecode(parts[0]).value(), R"({"alg":"HS256","typ":"JWT"})");
  // The claims keep the order user, iss, exp, with the user id as a string.
  EXPECT_EQ(tokenlib::Base64UrlDecode(parts[1]).value(), R"({"user":"3","iss":"test","exp":1701296000})");
  // An HMAC-SHA256 signature is 32 bytes.
  EXPECT_EQ(tokenlib::Base64UrlDecode(parts[2]).value().size(), 32u);
  EXPECT_EQ(*token, Sign(R"({"alg":"HS256","typ":"JWT"})", R"({"user":"3","iss":"test","exp":1701296000})"));
  EXPECT_EQ(token->find('='), std::string::npos);
}

TEST(TokenlibTest, ValidTokenChecksUserSignatureAndExpiry) {
  auto now = utils::FromUnixSeconds(1700000000);
  auto token = tokenlib::GenToken(kKey, 3, 10s, now).value();
  EXPECT_TRUE(tokenlib::ValidToken(kKey, token, 3, now).has_value());
  // The token is valid up to the last microsecond before exp and refused from exp on.
  EXPECT_TRUE(tokenlib::ValidToken(kKey, token, 3, now + 9s + 999999us).has_value());

  struct Case {
    const char* name;
    std::string key;
    std::string token;
    int64_t user;
    utils::Time at;
  };
  std::vector<Case> refused = {
      {"other user", std::string(kKey), token, 4, now},
      {"expired exactly at exp, no leeway", std::string(kKey), token, 3, now + 10s},
      {"expired", std::string(kKey), token, 3, now + 11s},
      {"changed key", "another_key", token, 3, now},
      {"empty key", "", token, 3, now},
      {"not a token", std::string(kKey), "abc", 3, now},
      {"four segments", std::string(kKey), token + ".x", 3, now},
      {"empty", std::string(kKey), "", 3, now},
  };
  for (const auto& c : refused) {
    auto st = tokenlib::ValidToken(c.key, c.token, c.user, c.at);
    ASSERT_FALSE(st.has_value()) << c.name;
    // Every refusal shares one error code, and in none of these cases does the message echo the
    // token.
    EXPECT_EQ(st.error().code(), 5) << c.name;
    EXPECT_EQ(st.error().Text().find(token), std::string::npos) << c.name << ": no token text in the error";
  }
}

TEST(TokenlibTest, RefusesOtherAlgorithmsAndTampering) {
  auto now = utils::FromUnixSeconds(1700000000);
  const std::string claims = R"({"user":"3","iss":"test","exp":1800000000})";
  // This baseline signed token is accepted, so each refusal below comes from the single change it
  // makes.
  ASSERT_TRUE(tokenlib::ValidToken(kKey, Sign(R"({"alg":"HS256","typ":"JWT"})", claims), 3, now).has_value());

  auto good = Split(Sign(R"({"alg":"HS256","typ":"JWT"})", claims));
  // Only the exact header alg HS256 is accepted, exp must be a number and user must be a string. A
  // correct MAC does not save a token that breaks any of these.
  std::vector<std::pair<const char*, std::string>> refused = {
      {"alg none, empty signature",
       tokenlib::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + tokenlib::Base64UrlEncode(claims) + "."},
      {"alg none, signed anyway", Sign(R"({"alg":"none","typ":"JWT"})", claims)},
      {"HS384 header with an HS256 mac", Sign(R"({"alg":"HS384","typ":"JWT"})", claims)},
      {"RS256 header", Sign(R"({"alg":"RS256","typ":"JWT"})", claims)},
      {"lower-case alg", Sign(R"({"alg":"hs256","typ":"JWT"})", claims)},
      {"no alg", Sign(R"({"typ":"JWT"})", claims)},
      {"claims changed after signing",
       good[0] + "." + tokenlib::Base64UrlEncode(R"({"user":"1","iss":"test","exp":1800000000})") + "." + good[2]},
      {"signature truncated", good[0] + "." + good[1] + "." + good[2].substr(0, 20)},
      {"signature of another key", Sign(R"({"alg":"HS256","typ":"JWT"})", claims, "brisk_lamq")},
      {"no exp", Sign(R"({"alg":"HS256","typ":"JWT"})", R"({"user":"3","iss":"test"})")},
      {"exp as text", Sign(R"({"alg":"HS256","typ":"JWT"})", R"({"user":"3","iss":"test","exp":"1800000000"})")},
      {"user as number", Sign(R"({"alg":"HS256","typ":"JWT"})", R"({"user":3,"iss":"test","exp":1800000000})")},
      {"header not JSON", Sign("not json", claims)},
  };
  for (const auto& [name, token] : refused) {
    auto st = tokenlib::ValidToken(kKey, token, 3, now);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().code(), 5) << name;
  }
}

}  // namespace
