#pragma once
// Storage of operators, groups, tokens and history over the shared database handle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/user/domain/entity/user.h"
#include "apps/user/model/model.h"
#include "internal/db/db.h"
#include "internal/errcode/errcode.h"

namespace user::repo {

class IUserRepo {
 public:
  virtual ~IUserRepo() = default;
  // Guarantees the group "admin" and the operator "admin"; existing ones are kept as they are.
  virtual errcode::Status CreateAdminUsers() = 0;
  // nullopt when the user row or the group it names does not exist.
  virtual errcode::Result<std::optional<entity::User>> GetById(int64_t id) = 0;
  virtual errcode::Result<std::optional<entity::User>> GetByUser(const std::string& user_name) = 0;
};

class ITokenRepo {
 public:
  virtual ~ITokenRepo() = default;
  // Issues a new token and stores it as the operator's only token row.
  virtual errcode::Result<model::Token> CreateToken(int64_t user_id, std::chrono::seconds lifetime) = 0;
  // The stored row; nullopt without one. Database errors are passed on unchanged.
  virtual errcode::Result<std::optional<model::Token>> GetTokenByUserId(int64_t user_id) = 0;
  // The stored row; no row or a read failure fails with code 5.
  virtual errcode::Result<model::Token> GetByUserId(int64_t user_id) = 0;
};

class IHistoryRepo {
 public:
  virtual ~IHistoryRepo() = default;
  virtual errcode::Status Create(model::History& row) = 0;
  struct Filter {
    int page_no = 0;
    int page_len = 0;
    int64_t user_id = 0;  // 0: any
    std::string op_resource_type, op_resource_group, op_resource_key, method;  // empty: any
  };
  struct Page {
    std::vector<model::History> rows;
    int64_t total_count = 0;
  };
  // Newest first; page_no >= 1 and 1 <= page_len <= 1000, otherwise code 9.
  virtual errcode::Result<Page> List(const Filter& filter) = 0;
};

std::unique_ptr<IUserRepo> NewUserRepo(db::Session& db, std::string admin_init_pass);
std::unique_ptr<ITokenRepo> NewTokenRepo(db::Session& db, std::string token_hmac_key);
std::unique_ptr<IHistoryRepo> NewHistoryRepo(db::Session& db);

}  // namespace user::repo
