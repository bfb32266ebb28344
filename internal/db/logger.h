#pragma once
// The statement log adapter: every message begins with the ORM tag "[gorm] ".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/db/value.h"

namespace db {

inline constexpr std::string_view kOrmTag = "[gorm] ";
// Statements slower than this are warnings.
inline constexpr int64_t kSlowThresholdMs = 2000;

class DbLogger {
 public:
  // The adapter cannot change its verbosity; returns itself.
  const DbLogger& LogMode(int level) const;
  void Info(std::string_view msg) const;
  void Warn(std::string_view msg) const;
  void Error(std::string_view msg) const;
  // Called after every statement. `sql` returns the SQL text with its values filled in and
  // the affected row count; it is only called when a line is written. `error` is empty
  // when the statement succeeded.
  void Trace(std::chrono::steady_clock::time_point begin,
             const std::function<std::pair<std::string, int64_t>()>& sql, std::string_view error) const;
};

// The statement log's adapter instance.
const DbLogger& Logger();

// The SQL text with each "?" replaced by its value's literal; secret values and values
// compared with or assigned to a column whose name contains "pass" or is "token" are
// shown as "***".
std::string FillSql(std::string_view sql, const Args& args);

}  // namespace db
