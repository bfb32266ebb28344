/*
 * Hashes and checks bcrypt passwords through libxcrypt's reentrant crypt_rn, refusing passwords
 * longer than 72 bytes or holding a NUL before calling it. Hash gets a fresh $2b$ setting from
 * crypt_gensalt_rn and runs crypt_rn in a heap-allocated crypt_data. Verify passes the stored hash
 * as the setting and compares the output with it. Both copy the password into a NUL-terminated
 * string, then wipe that copy and the crypt_data with OPENSSL_cleanse.
 */
#include "lib/passlib/passlib.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace passlib {

namespace {

constexpr size_t kBcryptTextLen = 60;

// A bcrypt text is exactly 60 characters: the 7 of $2b$10$ followed by 53 salt and hash
// characters. Length and prefix are the only checks.
bool IsBcryptText(std::string_view hash) {
  if (hash.size() != kBcryptTextLen) return false;
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_data is large (tens of KiB): keep it off the request thread's stack.
struct CryptBuf {
  crypt_data data;
};

}  // namespace

bool Acceptable(std::string_view password) {
  // A NUL would end early the C string that crypt_rn receives.
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

errcode::Result<std::string> Hash(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) {
    return errcode::Unexpected(errcode::Errorf("password longer than {} bytes", kMaxPasswordBytes));
  }
  if (password.find('\0') != std::string_view::npos) {
    return errcode::Unexpected(errcode::Errorf("password contains a NUL byte"));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random-bytes pointer lets libxcrypt obtain the salt's randomness itself. cost is
  // bcrypt's log2 work factor, so 10 means 2^10 rounds.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof(setting)) == nullptr) {
    return errcode::Unexpected(errcode::Errorf("bcrypt gensalt error:{}", std::strerror(errno)));
  }
  auto buf = std::make_unique<CryptBuf>();
  // crypt_rn expects a zeroed crypt_data on first use.
  std::memset(&buf->data, 0, sizeof(buf->data));
  std::string pw(password);
  char* out = crypt_rn(pw.c_str(), setting, &buf->data, sizeof(buf->data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // libxcrypt reports failure with a null pointer or an output starting with '*'; errno is saved
  // before the cleanse.
  if (out == nullptr || out[0] == '*') {
    int e = errno;
    OPENSSL_cleanse(&buf->data, sizeof(buf->data));
    return errcode::Unexpected(errcode::Errorf("bcrypt hash error:{}", std::strerror(e)));
  }
  std::string hash(out);
  OPENSSL_cleanse(&buf->data, sizeof(buf->data));
  if (!IsBcryptText(hash)) return errcode::Unexpected(errcode::Errorf("bcrypt hash has an unexpected form"));
  return hash;
}

bool Verify(std::string_view hash, std::string_view password) {
  if (!IsBcryptText(hash) || !Acceptable(password)) return false;
  auto buf = std::make_unique<CryptBuf>();
  std::memset(&buf->data, 0, sizeof(buf->data));
  std::string pw(password);
  std::string setting(hash);
  char* out = crypt_rn(pw.c_str(), setting.c_str(), &buf->data, sizeof(buf->data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // The length is checked first, then CRYPTO_memcmp, whose running time does not depend on where
  // the bytes differ.
  bool ok = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(&buf->data, sizeof(buf->data));
  return ok;
}

}  // namespace passlib
