/*
 * Issues and reads each operator's login token row. CreateToken signs a token with the configured
 * key and upserts it on user_id, so a new token replaces the previous one. The two readers differ
 * only in failures. GetTokenByUserId passes database errors through and reports a missing row as
 * nullopt. GetByUserId turns both cases into token-invalid failures.
 */
#include "apps/user/domain/repo/repo.h"
#include "lib/tokenlib/tokenlib.h"

namespace user::repo {

namespace {

// A driver message never quotes the token, but the error texts must not carry it.
std::string Scrub(std::string text, const std::string& token) {
  // An empty search string is found at position 0 every time, so without this guard the loop below
  // would never end.
  if (token.empty()) return text;
  for (size_t pos; (pos = text.find(token)) != std::string::npos;) text.replace(pos, token.size(), "***");
  return text;
}

class tokenRepoImpl : public ITokenRepo {
 public:
  tokenRepoImpl(db::Session& db, std::string key) : db_(db), key_(std::move(key)) {}

  errcode::Result<model::Token> CreateToken(int64_t user_id, std::chrono::seconds lifetime) override {
    // One `now` is used for both signing and ExpireAt, so the stored expiry matches the one inside
    // the token.
    utils::Time now = utils::Now();
    auto text = tokenlib::GenToken(key_, user_id, lifetime, now);
    if (!text) {
      return errcode::Unexpected(
          errcode::New(errcode::kServerError, "gen token for user:{} error:{}", user_id, text.error()));
    }
    model::Token row;
    row.Token = std::move(*text);
    row.UserId = user_id;
    row.ExpireAt = now + lifetime;
    // On a user_id conflict only token and expire_at are updated, which keeps a single row per
    // operator.
    if (auto st = db_.Upsert(db::MetaOf<model::Token>(), &row, "user_id", {"token", "expire_at"}); !st) {
      return errcode::Unexpected(errcode::New(errcode::kDBError, "create token for user:{} error:{}", user_id,
                                              Scrub(st.error().Text(), row.Token)));
    }
    return row;
  }

  errcode::Result<std::optional<model::Token>> GetTokenByUserId(int64_t user_id) override {
    model::Token row;
    auto found = db_.First(db::MetaOf<model::Token>(), &row, "`user_id` = ?", {user_id});
    if (!found) return errcode::Unexpected(found.error());
    if (!*found) return std::nullopt;
    return row;
  }

  errcode::Result<model::Token> GetByUserId(int64_t user_id) override {
    model::Token row;
    auto found = db_.First(db::MetaOf<model::Token>(), &row, "`user_id` = ?", {user_id});
    if (!found) {
      return errcode::Unexpected(
          errcode::New(errcode::kTokenInvalid, "user {} found token error:{}", user_id, found.error()));
    }
    if (!*found) return errcode::Unexpected(errcode::New(errcode::kTokenInvalid, "user {} not found token", user_id));
    return row;
  }

 private:
  db::Session& db_;
  std::string key_;
};

}  // namespace

std::unique_ptr<ITokenRepo> NewTokenRepo(db::Session& db, std::string token_hmac_key) {
  return std::make_unique<tokenRepoImpl>(db, std::move(token_hmac_key));
}

}  // namespace user::repo
