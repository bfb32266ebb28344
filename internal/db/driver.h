#pragma once
// One open connection of a driver. Used by one thread at a time (the pool hands it out).

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/db/db.h"

namespace db {

struct ExecResult {
  int64_t affected = 0;
  int64_t last_id = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual errcode::Result<ExecResult> Exec(std::string_view sql, const Args& args) = 0;
  virtual errcode::Result<QueryResult> Query(std::string_view sql, const Args& args) = 0;
  // The connection can no longer be used (lost server); the pool closes it.
  virtual bool Broken() const { return false; }
};

errcode::Result<std::unique_ptr<Conn>> OpenSqlite(const std::string& file);
errcode::Result<std::unique_ptr<Conn>> OpenMysql(const OpenOptions& opts);

}  // namespace db
