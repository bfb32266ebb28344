/*
 * Implements Conn over the SQLite C API. OpenSqlite opens or creates the file, sets a busy timeout
 * and switches to WAL. Exec and Query each compile exactly one statement through Prepare, which
 * binds every Value by its kind, then step it to the end, with Query copying each row into Values.
 * Stmt finalizes the statement on every return path, and SqliteConn closes the handle when
 * destroyed.
 */
#include <sqlite3.h>

#include <fmt/format.h>

#include "internal/db/driver.h"
#include "internal/db/timefmt.h"
#include "lib/xlog/xlog.h"

namespace db {

namespace {

// Concurrent writers wait this long for the write lock instead of failing.
constexpr int kBusyTimeoutMs = 15000;

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  // finalize repeats the last step's error, which the caller has already reported.
  ~Stmt() { (void)sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    if (int rc = sqlite3_close_v2(db_); rc != SQLITE_OK) xlog::Errorf("close sqlite connection: {}", sqlite3_errstr(rc));
  }

  errcode::Result<ExecResult> Exec(std::string_view sql, const Args& args) override {
    auto st = Prepare(sql, args);
    if (!st) return errcode::Unexpected(st.error());
    for (;;) {
      int rc = sqlite3_step((*st)->get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail();
    }
    // Any rows an Exec statement yields are stepped past and dropped. The change count and last
    // rowid are read from the connection afterwards.
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  errcode::Result<QueryResult> Query(std::string_view sql, const Args& args) override {
    auto st = Prepare(sql, args);
    if (!st) return errcode::Unexpected(st.error());
    sqlite3_stmt* s = (*st)->get();
    QueryResult out;
    int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      out.columns.emplace_back(name ? name : "");
    }
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail();
      std::vector<Value> row;
      row.reserve(n);
      for (int i = 0; i < n; ++i) {
        // Integers, reals and NULL keep their kind. Text and blob cells both come back as byte
        // strings, so stored times return as text.
        switch (sqlite3_column_type(s, i)) {
          case SQLITE_INTEGER: row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s, i))); break;
          case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(s, i)); break;
          case SQLITE_NULL: row.emplace_back(); break;
          default: {
            const void* p = sqlite3_column_blob(s, i);
            int len = sqlite3_column_bytes(s, i);
            if (!p && len > 0) return Fail();  // out of memory
            row.emplace_back(std::string(static_cast<const char*>(p ? p : ""), static_cast<size_t>(len)));
          }
        }
      }
      out.rows.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::unexpected<errcode::Error> Fail() const {
    return errcode::Unexpected(errcode::Errorf("{}", sqlite3_errmsg(db_)));
  }

  errcode::Result<std::unique_ptr<Stmt>> Prepare(std::string_view sql, const Args& args) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Passing the byte length means the view does not need a terminating null.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) {
      (void)sqlite3_finalize(raw);  // null or half-made; the prepare error is reported
      return Fail();
    }
    // SQLITE_OK with no statement means the text held only whitespace or comments.
    if (!raw) return errcode::Unexpected(errcode::Errorf("empty statement"));
    auto st = std::make_unique<Stmt>(raw);
    // tail points past the first statement, and anything after it but spaces and semicolons is
    // refused: "SELECT 1;" passes and "SELECT 1; SELECT 2" fails. The Stmt made above finalizes on
    // this and every later early return.
    if (tail) {
      std::string_view rest(tail, sql.data() + sql.size() - tail);
      if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        return errcode::Unexpected(errcode::Errorf("more than one statement in one call"));
      }
    }
    // The counts must match exactly, and parameters are bound by 1-based index.
    int want = sqlite3_bind_parameter_count(raw);
    if (want != static_cast<int>(args.size())) {
      return errcode::Unexpected(errcode::Errorf("sql: expected {} arguments, got {}", want, args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      const Value& v = args[i];
      if (v.IsNull()) {
        rc = sqlite3_bind_null(raw, idx);
      } else if (v.IsInt()) {
        rc = sqlite3_bind_int64(raw, idx, v.AsInt());
      } else if (v.IsDouble()) {
        rc = sqlite3_bind_double(raw, idx, v.AsDouble());
      } else if (v.IsBool()) {
        rc = sqlite3_bind_int(raw, idx, v.AsBool() ? 1 : 0);
      } else if (v.IsText()) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which the time branch needs because t dies
        // right after the bind.
        rc = sqlite3_bind_text64(raw, idx, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        // Any remaining kind is treated as a time and stored as text in the FormatSqliteTime form.
        std::string t = FormatSqliteTime(v.AsTime());
        rc = sqlite3_bind_text64(raw, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) return Fail();
    }
    return st;
  }

  sqlite3* db_;
};

errcode::Status ExecSimple(sqlite3* db, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message from sqlite3_exec is allocated by SQLite and has to go back through
    // sqlite3_free. Without one, the generic text for rc is used.
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return errcode::Unexpected(errcode::Errorf("{}", msg));
  }
  return {};
}

}  // namespace

errcode::Result<std::unique_ptr<Conn>> OpenSqlite(const std::string& file) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's per-connection locking; the pool hands each connection to one lease
  // holder at a time.
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    (void)sqlite3_close_v2(raw);  // the open failure is what gets reported
    return errcode::Unexpected(errcode::Errorf("unable to open database file {}: {}", file, msg));
  }
  // Wrapping before the setup steps means any later failure closes the handle through the
  // SqliteConn destructor.
  auto conn = std::make_unique<SqliteConn>(raw);
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
    return errcode::Unexpected(errcode::Errorf("{}", sqlite3_errmsg(raw)));
  }
  // The journal mode is a property of the file; setting it also proves the file is a database.
  auto mode = conn->Query("PRAGMA journal_mode=WAL", {});
  if (!mode) return errcode::Unexpected(mode.error());
  if (auto st = ExecSimple(raw, "PRAGMA synchronous=NORMAL"); !st) return errcode::Unexpected(st.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace db
