#pragma once
// The database handle: a pool of connections of one driver (SQLite or MySQL/MariaDB),
// statements built from model metadata with bound values only, migration and the
// process-wide handle made by NewDB.
//
// Column and table names in SQL text come only from ModelMeta (quote them with Quote);
// every value is a bound parameter ("?").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/model.h"
#include "internal/db/value.h"
#include "internal/errcode/errcode.h"

namespace db {

enum class Dialect { kSqlite, kMysql };

// `name` between backquotes (both databases accept them).
std::string Quote(std::string_view name);

// True when a database error reports a unique-key conflict: its text contains
// "UNIQUE constraint" (SQLite) or "Duplicate entry" (MySQL).
bool IsDuplicate(const errcode::Error& err);
bool IsDuplicate(std::string_view error_text);

// Rows of a raw query: column names and, per row, one value per column (integers,
// reals, texts, NULL; MySQL date-times as times).
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// What Select reads: WHERE text (without the keyword; empty = all rows) with its
// arguments, ORDER BY text (without the keyword; empty = the database's order), and
// paging (limit < 0 = no limit).
struct SelectQuery {
  std::string where;
  Args args;
  std::string order;
  int64_t limit = -1;
  int64_t offset = 0;
};

class Conn;

// Statements on the pool (DB) or on one connection inside a transaction. All methods
// are safe for concurrent use on a DB. Errors are plain errors holding the driver's
// message (MySQL: "Error <n> (<sqlstate>): <message>").
class Session {
 public:
  virtual ~Session() = default;

  Dialect dialect() const { return dialect_; }

  // Raw statements; Exec returns the affected row count.
  errcode::Result<int64_t> Exec(std::string_view sql, const Args& args = {});
  errcode::Result<QueryResult> Query(std::string_view sql, const Args& args = {});

  // Inserts one record. The database assigns the id when it is 0 (written back into the
  // record); CreatedAt is set to now when unset (the zero time or a default-constructed
  // utils::Time), UpdatedAt always.
  errcode::Status Insert(const ModelMeta& meta, void* rec);
  // Writes every column but the id of the row with the record's id (and `extra_where`
  // with its args, ANDed); UpdatedAt set to now. Returns the rows matched.
  errcode::Result<int64_t> UpdateById(const ModelMeta& meta, void* rec, std::string_view extra_where = {},
                                      const Args& extra_args = {});
  // Sets the given columns (by column name) of the row with that id; nothing else changes.
  errcode::Result<int64_t> UpdateColumns(const ModelMeta& meta, int64_t id,
                                         const std::vector<std::pair<std::string, Value>>& sets,
                                         std::string_view extra_where = {}, const Args& extra_args = {});
  // Deletes the row with that id (and `extra_where`); returns the rows deleted.
  errcode::Result<int64_t> DeleteById(const ModelMeta& meta, int64_t id, std::string_view extra_where = {},
                                      const Args& extra_args = {});
  // Deletes the rows passing `where` (must not be empty).
  errcode::Result<int64_t> Delete(const ModelMeta& meta, std::string_view where, const Args& args);

  // Reads rows into fresh records.
  errcode::Result<std::vector<std::shared_ptr<void>>> Select(const ModelMeta& meta, const SelectQuery& q);
  // Reads rows, calling `fn` with each fresh record in order.
  errcode::Status SelectEach(const ModelMeta& meta, const SelectQuery& q, const std::function<void(void* rec)>& fn);
  errcode::Result<int64_t> Count(const ModelMeta& meta, std::string_view where = {}, const Args& args = {});
  // Reads the first row passing `where` (in `order`) into `out`; false when none.
  errcode::Result<bool> First(const ModelMeta& meta, void* out, std::string_view where, const Args& args,
                              std::string_view order = {});
  // Reads the row with that id (and `extra_where`) into `out`; false when none.
  errcode::Result<bool> FirstById(const ModelMeta& meta, int64_t id, void* out, std::string_view extra_where = {},
                                  const Args& extra_args = {});

  // Inserts the record, or when a row with the same value of the unique column
  // `conflict_column` exists, overwrites that row's `update_columns` (UpdatedAt too when
  // the table has it). Then reads the stored row back into `rec`.
  errcode::Status Upsert(const ModelMeta& meta, void* rec, std::string_view conflict_column,
                         const std::vector<std::string>& update_columns);

  // The test "the JSON-array column `column` (a column name; quoted here) holds `?` as a
  // text element, or is NULL" for this dialect; takes exactly one argument (the element
  // text, bound, never pasted).
  std::string JsonListContains(std::string_view column) const;

  // The current time as this database stores it (MySQL keeps milliseconds).
  utils::Time Now() const;

 protected:
  Session(Dialect d, bool log_statements) : dialect_(d), log_(log_statements) {}
  // Runs `fn` on a connection of this session.
  virtual errcode::Status WithConn(const std::function<errcode::Status(Conn&)>& fn) = 0;

  Dialect dialect_;
  bool log_;  // statements go through the statement log adapter
};

struct PoolLimits {
  int max_idle = 10;
  int max_open = 50;
  std::chrono::milliseconds max_idle_time = std::chrono::minutes(5);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(10);
};

struct OpenOptions {
  Dialect dialect = Dialect::kSqlite;
  std::string sqlite_file;  // SQLite: the database file
  std::string addr;         // MySQL: host[:port] (3306 when absent), always over TCP
  std::string user;
  std::string pass;
  std::string database;     // MySQL: the database (empty: none selected)
  PoolLimits limits;
  bool log_statements = true;  // through the statement log adapter
};

class Pool;

class DB : public Session {
 public:
  ~DB() override;

  // Runs `fn` inside one transaction: committed when it succeeds, rolled back otherwise.
  // SQLite takes the write lock at the start (BEGIN IMMEDIATE).
  errcode::Status Transaction(const std::function<errcode::Status(Session&)>& fn);

  // Creates missing tables, columns and indexes of the models in order; never drops.
  errcode::Status Migrate(const std::vector<const ModelMeta*>& models);

  // The index name used on this database for a declared index of `meta` among `models`:
  // SQLite renames names that repeat across tables or equal a table name to
  // <table>_<name>; MySQL keeps the declared name.
  std::string IndexName(const ModelMeta& meta, const Index& index,
                        const std::vector<const ModelMeta*>& models) const;

  // Connections open now (in use + idle). For tests.
  int OpenConnections() const;

  // Opens a pool and verifies one connection. Error texts hold the driver's message.
  static errcode::Result<std::unique_ptr<DB>> Open(const OpenOptions& opts);

 protected:
  errcode::Status WithConn(const std::function<errcode::Status(Conn&)>& fn) override;

 private:
  DB(Dialect d, bool log_statements, std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// Builds both connection texts, ensures the database exists, opens the working pool,
// migrates the registered models and publishes the handle (Global). Failures of the
// database creation and of migration are fatal (exit status 1); the others are returned.
errcode::Result<DB*> NewDB(std::string_view db_type, std::string_view db_addr, std::string_view db_name,
                           std::string_view db_user, std::string_view db_pass);

// The process-wide handle set by NewDB; nullptr before.
DB* Global();
// Replaces the process-wide handle (tests); the caller keeps ownership.
void SetGlobalForTest(DB* db);

}  // namespace db
