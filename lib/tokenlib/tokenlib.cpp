/*
 * Issues and checks HMAC-SHA-256 JSON Web Tokens. GenToken builds header and claims objects,
 * base64url-encodes each, signs "header.claims" with OpenSSL HMAC and appends the encoded MAC.
 * Parse checks in a fixed order: exactly three segments, all decodable, alg HS256, a constant-time
 * MAC match, and only then the claims and exp against now. ValidToken adds the user-id match on
 * top of Parse. Every verification failure is an errcode with kTokenInvalid.
 */
#include "lib/tokenlib/tokenlib.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "lib/reflect/json.h"

namespace tokenlib {

namespace {

// An empty key is refused before OpenSSL is called, so nothing is signed or verified with an empty
// secret. On success it returns the raw MAC bytes, len of them (32 for SHA-256).
errcode::Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  if (key.empty()) return errcode::Unexpected(errcode::Errorf("hmac key is empty"));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    return errcode::Unexpected(errcode::Errorf("hmac sha256 failed"));
  }
  return std::string(reinterpret_cast<const char*>(mac), len);
}

errcode::Error Invalid(std::string_view why) { return errcode::New(errcode::kTokenInvalid, "{}", why); }

}  // namespace

// The URL-safe alphabet without padding, on top of the standard encoding.
std::string Base64UrlEncode(std::string_view bytes) {
  // Example: bytes FB FF encode to "+/8=" in standard Base64, which becomes "-_8" here.
  std::string out = reflect::Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A length of 1 mod 4 cannot come from any byte string, because one leftover character carries
  // only 6 bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std_text(text);
  for (char& c : std_text) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;  // not in the URL alphabet
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Restores padding to a multiple of four, so "-_8" becomes "+/8=" for the standard decoder.
  std_text.append((4 - std_text.size() % 4) % 4, '=');
  return reflect::Base64Decode(std_text);
}

// The user id is written as a decimal string. exp is floored to whole seconds through UnixSeconds.
errcode::Result<std::string> GenToken(std::string_view key, int64_t user_id, std::chrono::seconds lifetime,
                                      utils::Time now) {
  reflect::Json header = reflect::Json::object();
  header["alg"] = "HS256";
  header["typ"] = "JWT";
  reflect::Json claims = reflect::Json::object();
  claims["user"] = std::to_string(user_id);
  claims["iss"] = kIssuer;
  claims["exp"] = utils::UnixSeconds(now + lifetime);
  std::string signing = Base64UrlEncode(reflect::Dump(header)) + "." + Base64UrlEncode(reflect::Dump(claims));
  auto mac = HmacSha256(key, signing);
  // Keeps the HMAC failure text, for example the empty-key message.
  if (!mac) return errcode::Unexpected(errcode::Errorf("token SignedString error:{}", mac.error().Text()));
  return signing + "." + Base64UrlEncode(*mac);
}

errcode::Result<Claims> Parse(std::string_view key, std::string_view token, utils::Time now) {
  // d1 and d2 are the first two dots; fewer than two dots, or a third one, is malformed. "a.b.c"
  // passes, while "a.b" and "a.b.c.d" fail.
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return errcode::Unexpected(Invalid("token is malformed: token contains an invalid number of segments"));
  }
  auto header_text = Base64UrlDecode(token.substr(0, d1));
  auto claims_text = Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = Base64UrlDecode(token.substr(d2 + 1));
  if (!header_text || !claims_text || !sig) {
    return errcode::Unexpected(Invalid("token is malformed: could not base64 decode a segment"));
  }
  auto header = reflect::Parse(*header_text);
  if (!header || !header->is_object()) return errcode::Unexpected(Invalid("token is malformed: invalid header"));
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return errcode::Unexpected(Invalid("token is unverifiable: signing method is not HS256"));
  }
  // The MAC is recomputed over the exact received text of the first two segments, not over
  // re-encoded JSON.
  auto mac = HmacSha256(key, token.substr(0, d2));
  if (!mac) return errcode::Unexpected(Invalid("token is unverifiable: " + mac.error().Text()));
  // Lengths are compared first because CRYPTO_memcmp compares a fixed count. Its timing does not
  // depend on where the bytes differ.
  if (sig->size() != mac->size() || CRYPTO_memcmp(sig->data(), mac->data(), mac->size()) != 0) {
    return errcode::Unexpected(Invalid("token signature is invalid"));
  }
  // Claims are read only after the signature has matched.
  auto claims = reflect::Parse(*claims_text);
  if (!claims || !claims->is_object()) return errcode::Unexpected(Invalid("token is malformed: invalid claims"));
  Claims out;
  // user and iss may be absent, which leaves them empty. If present they must be strings.
  if (auto it = claims->find("user"); it != claims->end()) {
    if (!it->is_string()) return errcode::Unexpected(Invalid("token is malformed: claim user is not a string"));
    out.user = it->get<std::string>();
  }
  if (auto it = claims->find("iss"); it != claims->end()) {
    if (!it->is_string()) return errcode::Unexpected(Invalid("token is malformed: claim iss is not a string"));
    out.iss = it->get<std::string>();
  }
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) {
    return errcode::Unexpected(Invalid("token has invalid claims: exp is missing or not a number"));
  }
  // exp may be fractional; compare at microsecond resolution, valid only strictly before it.
  double exp_seconds = exp->get<double>();
  // now's count is taken as microseconds. With exp 100, a now of 99.999999 s passes, while 100.0 s
  // is already expired.
  double now_seconds = static_cast<double>(now.time_since_epoch().count()) / 1e6;
  if (!(now_seconds < exp_seconds)) return errcode::Unexpected(Invalid("token has invalid claims: token is expired"));
  // Truncates toward zero, so 100.9 is stored as 100.
  out.exp = static_cast<int64_t>(exp_seconds);
  return out;
}

// The claim must equal the decimal text exactly, so "007" does not match 7. A token with no user
// claim never matches, because std::to_string never yields an empty string.
errcode::Status ValidToken(std::string_view key, std::string_view token, int64_t user_id, utils::Time now) {
  auto claims = Parse(key, token, now);
  if (!claims) return errcode::Unexpected(claims.error());
  std::string want = std::to_string(user_id);
  if (claims->user != want) {
    return errcode::Unexpected(
        errcode::New(errcode::kTokenInvalid, "token user:{} not match header user id:{}", claims->user, want));
  }
  return {};
}

}  // namespace tokenlib
