/*
 * Turns model metadata into SQL for MySQL and SQLite and runs it through WithConn, which each
 * session kind supplies. DB leases a pool connection per call and returns it when the callback
 * ends, while TxSession, built by DB::Transaction, runs every statement on the one connection
 * holding the transaction. Each statement goes through LoggedExec or LoggedQuery, which time it
 * and give the logger the SQL with its arguments filled in. Rows come back by position and are
 * copied into fresh records by FillRecord.
 */
#include <chrono>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "internal/db/driver.h"
#include "internal/db/logger.h"
#include "internal/db/pool.h"

namespace db {

namespace {

using Clock = std::chrono::steady_clock;

errcode::Result<ExecResult> LoggedExec(Conn& c, bool log, std::string_view sql, const Args& args) {
  auto begin = Clock::now();
  auto r = c.Exec(sql, args);
  if (log) {
    // FillSql runs inside the callable handed to Trace, so the filled-in text is built only if
    // Trace calls it. A failed statement logs 0 rows along with the error text.
    Logger().Trace(
        begin, [&] { return std::pair<std::string, int64_t>(FillSql(sql, args), r ? r->affected : 0); },
        r ? std::string() : r.error().Text());
  }
  return r;
}

// `first`: an empty result is reported to the log as "record not found".
errcode::Result<QueryResult> LoggedQuery(Conn& c, bool log, std::string_view sql, const Args& args,
                                         bool first = false) {
  auto begin = Clock::now();
  auto r = c.Query(sql, args);
  if (log) {
    std::string err;
    if (!r) {
      err = r.error().Text();
    } else if (first && r->rows.empty()) {
      err = "record not found";
    }
    Logger().Trace(
        begin,
        [&] { return std::pair<std::string, int64_t>(FillSql(sql, args), r ? static_cast<int64_t>(r->rows.size()) : 0); },
        err);
  }
  return r;
}

bool IsUnsetTime(utils::Time t) { return utils::IsZero(t) || t == utils::Time{}; }

std::string ColumnList(const ModelMeta& meta) {
  std::string out;
  for (const auto& c : meta.columns) {
    if (!out.empty()) out += ',';
    out += Quote(c.name);
  }
  return out;
}

// The extra condition is bracketed so an OR inside it cannot widen the id match, as in WHERE `id`
// = ? AND (a=1 OR b=2).
std::string WithExtra(std::string base, std::string_view extra) {
  if (!extra.empty()) {
    base += " AND (";
    base += extra;
    base += ')';
  }
  return base;
}

errcode::Status NeedId(const ModelMeta& meta) {
  if (!meta.id) return errcode::Unexpected(errcode::Errorf("table {} has no id column", meta.table));
  return {};
}

// Statements of a transaction run on its one connection.
class TxSession : public Session {
 public:
  TxSession(Dialect d, bool log, Conn& c) : Session(d, log), conn_(c) {}

 protected:
  errcode::Status WithConn(const std::function<errcode::Status(Conn&)>& fn) override { return fn(conn_); }

 private:
  Conn& conn_;
};

}  // namespace

// Backticks inside the name are doubled, so a`b becomes `a``b` and cannot end the quoting early.
std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Matches the SQLite unique-violation text and the MySQL duplicate-key text.
bool IsDuplicate(std::string_view text) {
  return text.find("UNIQUE constraint") != std::string_view::npos ||
         text.find("Duplicate entry") != std::string_view::npos;
}
bool IsDuplicate(const errcode::Error& err) { return IsDuplicate(err.Text()); }

// Under MySQL the time is cut to whole milliseconds, so 12:00:00.1234567 becomes 12:00:00.123.
utils::Time Session::Now() const {
  auto t = utils::Now();
  if (dialect_ == Dialect::kMysql) t = std::chrono::floor<std::chrono::milliseconds>(t);
  return t;
}

// Both forms take one placeholder, compared as text with the array's string elements. A NULL
// column counts as containing any value.
std::string Session::JsonListContains(std::string_view column) const {
  std::string c = Quote(column);
  if (dialect_ == Dialect::kMysql) {
    return fmt::format("(JSON_CONTAINS({0}, JSON_QUOTE(CAST(? AS CHAR))) OR {0} IS NULL)", c);
  }
  // json_each fails on malformed text, so anything but a JSON array reads as [].
  return fmt::format(
      "(EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid({0}) THEN CASE WHEN json_type({0}) = 'array' THEN {0} "
      "ELSE '[]' END ELSE '[]' END) AS je WHERE je.type = 'text' AND je.value = CAST(? AS TEXT)) OR {0} IS NULL)",
      c);
}

errcode::Result<int64_t> Session::Exec(std::string_view sql, const Args& args) {
  int64_t affected = 0;
  auto st = WithConn([&](Conn& c) -> errcode::Status {
    auto r = LoggedExec(c, log_, sql, args);
    if (!r) return errcode::Unexpected(r.error());
    affected = r->affected;
    return {};
  });
  if (!st) return errcode::Unexpected(st.error());
  return affected;
}

errcode::Result<QueryResult> Session::Query(std::string_view sql, const Args& args) {
  QueryResult out;
  auto st = WithConn([&](Conn& c) -> errcode::Status {
    auto r = LoggedQuery(c, log_, sql, args);
    if (!r) return errcode::Unexpected(r.error());
    out = std::move(*r);
    return {};
  });
  if (!st) return errcode::Unexpected(st.error());
  return out;
}

namespace {

// The column list, placeholders and values of one row to insert; stamps CreatedAt (when
// unset) and UpdatedAt, and leaves out an id the database is to assign.
struct InsertRow {
  std::string cols, marks;
  Args args;
  bool assign_id = false;
};

// CreatedAt counts as unset only when it holds a time that IsUnsetTime accepts. The id is left out
// only for an auto-increment column still at 0, and assign_id tells Insert to copy the generated
// id back.
InsertRow PrepareInsert(const ModelMeta& meta, void* rec, utils::Time now) {
  if (meta.created_at) {
    Value v = meta.created_at->Get(rec);
    if (v.IsTime() && IsUnsetTime(v.AsTime())) (void)meta.created_at->Set(rec, Value(now));
  }
  if (meta.updated_at) (void)meta.updated_at->Set(rec, Value(now));
  InsertRow row;
  row.assign_id = meta.id && meta.id->auto_increment && meta.GetId(rec) == 0;
  for (const auto& c : meta.columns) {
    if (row.assign_id && &c == meta.id) continue;
    if (!row.cols.empty()) {
      row.cols += ',';
      row.marks += ',';
    }
    row.cols += Quote(c.name);
    row.marks += '?';
    row.args.push_back(c.Get(rec));
  }
  return row;
}

}  // namespace

errcode::Status Session::Insert(const ModelMeta& meta, void* rec) {
  auto [cols, marks, args, assign_id] = PrepareInsert(meta, rec, Now());
  std::string sql;
  // cols is empty when the only column is an id left to the database, and the two dialects spell
  // an all-default insert differently.
  if (cols.empty()) {
    sql = dialect_ == Dialect::kMysql ? fmt::format("INSERT INTO {} () VALUES ()", Quote(meta.table))
                                      : fmt::format("INSERT INTO {} DEFAULT VALUES", Quote(meta.table));
  } else {
    sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", Quote(meta.table), cols, marks);
  }
  return WithConn([&](Conn& c) -> errcode::Status {
    auto r = LoggedExec(c, log_, sql, args);
    if (!r) return errcode::Unexpected(r.error());
    // The driver's last_id is written into the record only when the database was to assign it.
    if (assign_id) meta.SetId(rec, r->last_id);
    return {};
  });
}

errcode::Result<int64_t> Session::UpdateById(const ModelMeta& meta, void* rec, std::string_view extra_where,
                                             const Args& extra_args) {
  // Every non-id column is written from the record. The arguments follow the placeholders: SET
  // values, then the id, then extra_args. With no non-id column nothing runs and 0 is returned.
  if (auto st = NeedId(meta); !st) return errcode::Unexpected(st.error());
  if (meta.updated_at) (void)meta.updated_at->Set(rec, Value(Now()));
  std::string sets;
  Args args;
  for (const auto& c : meta.columns) {
    if (&c == meta.id) continue;
    if (!sets.empty()) sets += ',';
    sets += Quote(c.name) + "=?";
    args.push_back(c.Get(rec));
  }
  if (sets.empty()) return 0;
  args.push_back(Value(meta.GetId(rec)));
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string sql = WithExtra(
      fmt::format("UPDATE {} SET {} WHERE {} = ?", Quote(meta.table), sets, Quote(meta.id->name)), extra_where);
  return Exec(sql, args);
}

errcode::Result<int64_t> Session::UpdateColumns(const ModelMeta& meta, int64_t id,
                                                const std::vector<std::pair<std::string, Value>>& sets,
                                                std::string_view extra_where, const Args& extra_args) {
  if (auto st = NeedId(meta); !st) return errcode::Unexpected(st.error());
  if (sets.empty()) return 0;
  std::string text;
  Args args;
  // Each name must be a column of the table, and the first unknown one fails the call before
  // anything runs.
  for (const auto& [name, v] : sets) {
    if (!meta.FindColumnByName(name)) {
      return errcode::Unexpected(errcode::Errorf("table {} has no column {}", meta.table, name));
    }
    if (!text.empty()) text += ',';
    text += Quote(name) + "=?";
    args.push_back(v);
    // A column whose name contains "pass", such as password, has its value marked secret.
    if (name.find("pass") != std::string::npos) args.back().MarkSecret();
  }
  args.push_back(Value(id));
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string sql = WithExtra(
      fmt::format("UPDATE {} SET {} WHERE {} = ?", Quote(meta.table), text, Quote(meta.id->name)), extra_where);
  return Exec(sql, args);
}

errcode::Result<int64_t> Session::DeleteById(const ModelMeta& meta, int64_t id, std::string_view extra_where,
                                             const Args& extra_args) {
  if (auto st = NeedId(meta); !st) return errcode::Unexpected(st.error());
  Args args{Value(id)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::string sql =
      WithExtra(fmt::format("DELETE FROM {} WHERE {} = ?", Quote(meta.table), Quote(meta.id->name)), extra_where);
  return Exec(sql, args);
}

errcode::Result<int64_t> Session::Delete(const ModelMeta& meta, std::string_view where, const Args& args) {
  // An empty condition is refused, so no call here deletes every row.
  if (where.empty()) return errcode::Unexpected(errcode::Errorf("delete from {} without a condition", meta.table));
  return Exec(fmt::format("DELETE FROM {} WHERE {}", Quote(meta.table), where), args);
}

namespace {

std::string SelectSql(Dialect d, const ModelMeta& meta, const SelectQuery& q) {
  // A negative limit means none. OFFSET is accepted only after a LIMIT, so an offset without a
  // limit gets the dialect's unbounded LIMIT first; for example, limit -1 and offset 20 on SQLite
  // give LIMIT -1 OFFSET 20.
  std::string sql = fmt::format("SELECT {} FROM {}", ColumnList(meta), Quote(meta.table));
  if (!q.where.empty()) sql += " WHERE " + q.where;
  if (!q.order.empty()) sql += " ORDER BY " + q.order;
  if (q.limit >= 0) {
    sql += fmt::format(" LIMIT {}", q.limit);
  } else if (q.offset > 0) {
    sql += d == Dialect::kMysql ? " LIMIT 18446744073709551615" : " LIMIT -1";
  }
  if (q.offset > 0) sql += fmt::format(" OFFSET {}", q.offset);
  return sql;
}

errcode::Status FillRecord(const ModelMeta& meta, const std::vector<Value>& row, void* rec) {
  // Cells map to columns by position, which relies on SelectSql listing meta.columns in order. The
  // first Set failure stops the fill and names the table.
  for (size_t i = 0; i < meta.columns.size() && i < row.size(); ++i) {
    if (auto st = meta.columns[i].Set(rec, row[i]); !st) {
      return errcode::Unexpected(errcode::Errorf("table {}: {}", meta.table, st.error().Text()));
    }
  }
  return {};
}

}  // namespace

errcode::Status Session::SelectEach(const ModelMeta& meta, const SelectQuery& q,
                                    const std::function<void(void* rec)>& fn) {
  std::string sql = SelectSql(dialect_, meta, q);
  QueryResult res;
  // All rows are read and the connection returned before fn runs, so fn may issue statements of
  // its own.
  auto st = WithConn([&](Conn& c) -> errcode::Status {
    auto r = LoggedQuery(c, log_, sql, q.args);
    if (!r) return errcode::Unexpected(r.error());
    res = std::move(*r);
    return {};
  });
  if (!st) return st;
  for (const auto& row : res.rows) {
    // The record is owned by this loop and freed after fn returns, so fn must copy whatever it
    // keeps.
    auto rec = meta.New();
    if (auto fs = FillRecord(meta, row, rec.get()); !fs) return fs;
    fn(rec.get());
  }
  return {};
}

errcode::Result<std::vector<std::shared_ptr<void>>> Session::Select(const ModelMeta& meta, const SelectQuery& q) {
  std::string sql = SelectSql(dialect_, meta, q);
  QueryResult res;
  auto st = WithConn([&](Conn& c) -> errcode::Status {
    auto r = LoggedQuery(c, log_, sql, q.args);
    if (!r) return errcode::Unexpected(r.error());
    res = std::move(*r);
    return {};
  });
  if (!st) return errcode::Unexpected(st.error());
  std::vector<std::shared_ptr<void>> out;
  out.reserve(res.rows.size());
  for (const auto& row : res.rows) {
    auto rec = meta.New();
    if (auto fs = FillRecord(meta, row, rec.get()); !fs) return errcode::Unexpected(fs.error());
    out.push_back(std::move(rec));
  }
  return out;
}

errcode::Result<int64_t> Session::Count(const ModelMeta& meta, std::string_view where, const Args& args) {
  std::string sql = fmt::format("SELECT COUNT(*) FROM {}", Quote(meta.table));
  if (!where.empty()) {
    sql += " WHERE ";
    sql += where;
  }
  auto r = Query(sql, args);
  if (!r) return errcode::Unexpected(r.error());
  // Exactly one integer cell is accepted; anything else is an error, not 0.
  if (r->rows.size() != 1 || r->rows[0].size() != 1 || !r->rows[0][0].IsInt()) {
    return errcode::Unexpected(errcode::Errorf("count of {}: unexpected result", meta.table));
  }
  return r->rows[0][0].AsInt();
}

errcode::Result<bool> Session::First(const ModelMeta& meta, void* out, std::string_view where, const Args& args,
                                     std::string_view order) {
  SelectQuery q;
  q.where = std::string(where);
  q.args = args;
  // With no order given, the id orders the rows, so the first match is the lowest id. A table with
  // neither is read unordered.
  q.order = !order.empty() ? std::string(order) : (meta.id ? Quote(meta.id->name) : std::string());
  q.limit = 1;
  std::string sql = SelectSql(dialect_, meta, q);
  QueryResult res;
  auto st = WithConn([&](Conn& c) -> errcode::Status {
    // true makes an empty result log as "record not found". No row returns false, and out is left
    // untouched.
    auto r = LoggedQuery(c, log_, sql, q.args, true);
    if (!r) return errcode::Unexpected(r.error());
    res = std::move(*r);
    return {};
  });
  if (!st) return errcode::Unexpected(st.error());
  if (res.rows.empty()) return false;
  if (auto fs = FillRecord(meta, res.rows[0], out); !fs) return errcode::Unexpected(fs.error());
  return true;
}

errcode::Result<bool> Session::FirstById(const ModelMeta& meta, int64_t id, void* out, std::string_view extra_where,
                                         const Args& extra_args) {
  if (auto st = NeedId(meta); !st) return errcode::Unexpected(st.error());
  Args args{Value(id)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The id argument comes first to match the id placeholder that precedes the bracketed extra
  // condition.
  return First(meta, out, WithExtra(Quote(meta.id->name) + " = ?", extra_where), args);
}

errcode::Status Session::Upsert(const ModelMeta& meta, void* rec, std::string_view conflict_column,
                                const std::vector<std::string>& update_columns) {
  const Column* conflict = meta.FindColumnByName(conflict_column);
  if (!conflict) {
    return errcode::Unexpected(errcode::Errorf("table {} has no column {}", meta.table, conflict_column));
  }
  std::vector<std::string> updates = update_columns;
  // UpdatedAt joins the update list so a row hit by the conflict also gets the new stamp.
  if (meta.updated_at && std::find(updates.begin(), updates.end(), meta.updated_at->name) == updates.end()) {
    updates.push_back(meta.updated_at->name);
  }
  for (const auto& u : updates) {
    if (!meta.FindColumnByName(u)) return errcode::Unexpected(errcode::Errorf("table {} has no column {}", meta.table, u));
  }
  auto [cols, marks, args, assign_id] = PrepareInsert(meta, rec, Now());
  std::string sets;
  for (const auto& u : updates) {
    if (!sets.empty()) sets += ',';
    // MySQL reads the proposed value with VALUES(col), SQLite with excluded.col.
    sets += dialect_ == Dialect::kMysql ? fmt::format("{0}=VALUES({0})", Quote(u))
                                        : fmt::format("{0}=excluded.{0}", Quote(u));
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", Quote(meta.table), cols, marks);
  if (dialect_ == Dialect::kMysql) {
    // With nothing to update, MySQL gets a self-assignment of the conflict column and SQLite gets
    // DO NOTHING, so an existing row keeps its values.
    sql += " ON DUPLICATE KEY UPDATE " + (sets.empty() ? fmt::format("{0}={0}", Quote(conflict->name)) : sets);
  } else {
    sql += fmt::format(" ON CONFLICT({}) DO ", Quote(conflict->name)) + (sets.empty() ? "NOTHING" : "UPDATE SET " + sets);
  }
  if (auto r = Exec(sql, args); !r) return errcode::Unexpected(r.error());
  // Reading the row back by its conflict value fills rec with the stored id and columns, whether
  // the row was inserted or updated.
  auto found = First(meta, rec, Quote(conflict->name) + " = ?", {conflict->Get(rec)});
  if (!found) return errcode::Unexpected(found.error());
  if (!*found) return errcode::Unexpected(errcode::Errorf("upsert into {}: row not found afterwards", meta.table));
  return {};
}

// ---- DB ----

DB::DB(Dialect d, bool log_statements, std::unique_ptr<Pool> pool)
    : Session(d, log_statements), pool_(std::move(pool)) {}
DB::~DB() = default;

int DB::OpenConnections() const { return pool_->Open(); }

errcode::Status DB::WithConn(const std::function<errcode::Status(Conn&)>& fn) {
  auto lease = pool_->Acquire();
  if (!lease) return errcode::Unexpected(lease.error());
  // Returner hands the lease back whether fn returns or throws. Release then uses Broken and the
  // limits to decide whether it stays idle.
  struct Returner {
    Pool* pool;
    Pool::Lease* lease;
    ~Returner() { pool->Release(std::move(*lease)); }
  } returner{pool_.get(), &*lease};
  return fn(*lease->conn);
}

errcode::Status DB::Transaction(const std::function<errcode::Status(Session&)>& fn) {
  return WithConn([&](Conn& c) -> errcode::Status {
    // BEGIN IMMEDIATE takes SQLite's write lock at the start, so a competing writer waits on the
    // busy timeout here and not partway through fn.
    const char* begin = dialect_ == Dialect::kMysql ? "START TRANSACTION" : "BEGIN IMMEDIATE";
    if (auto r = LoggedExec(c, log_, begin, {}); !r) return errcode::Unexpected(r.error());
    TxSession tx(dialect_, log_, c);
    errcode::Status st;
    // An exception rolls back and is rethrown, and Returner in WithConn still returns the
    // connection.
    try {
      st = fn(tx);
    } catch (...) {
      (void)LoggedExec(c, log_, "ROLLBACK", {});
      throw;
    }
    // A failed COMMIT is rolled back and its error returned, and a failed fn is rolled back with
    // its own status returned. Rollback results are ignored because the earlier error is the one
    // reported.
    if (st) {
      auto r = LoggedExec(c, log_, "COMMIT", {});
      if (r) return {};
      st = errcode::Unexpected(r.error());
    }
    (void)LoggedExec(c, log_, "ROLLBACK", {});
    return st;
  });
}

errcode::Result<std::unique_ptr<DB>> DB::Open(const OpenOptions& opts) {
  Pool::Factory factory;
  if (opts.dialect == Dialect::kSqlite) {
    if (opts.sqlite_file.empty()) return errcode::Unexpected(errcode::Errorf("no SQLite file given"));
    factory = [file = opts.sqlite_file] { return OpenSqlite(file); };
  } else {
    // The MySQL factory keeps a copy of all the options and the SQLite one keeps only the file
    // name. The pool calls it for each new connection.
    factory = [opts] { return OpenMysql(opts); };
  }
  auto pool = std::make_unique<Pool>(std::move(factory), opts.limits);
  // One connection is opened and returned at once, so a bad file or server fails here and the
  // first call finds an idle connection.
  auto lease = pool->Acquire();
  if (!lease) return errcode::Unexpected(lease.error());
  pool->Release(std::move(*lease));
  return std::unique_ptr<DB>(new DB(opts.dialect, opts.log_statements, std::move(pool)));
}

}  // namespace db
