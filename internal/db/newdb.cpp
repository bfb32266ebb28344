/*
 * Creates the shared database handle from a type, server address, database name and credentials.
 * NewDB formats one DSN with the database name and one without, CreateDBAndGuaranteeMigrate parses
 * both back into parts, TryCreateDB makes sure the database exists, and a second open on the named
 * database migrates the registered models. The handle is published in an atomic pointer that
 * Global reads. Creation and migration failures go to xlog::Fatalf, while parse and connect
 * failures are returned.
 */
#include <atomic>

#include <fmt/format.h>

#include "internal/db/db.h"
#include "lib/xlog/xlog.h"

namespace db {

namespace {

constexpr const char* kDsnWithDB = "{}:{}@tcp({})/{}?charset=utf8mb4&parseTime=True&loc=Local";
constexpr const char* kDsnWithoutDB = "{}:{}@tcp({})/?charset=utf8mb4&parseTime=True&loc=Local";

// Atomic so that a pointer stored by NewDB or SetGlobalForTest is read whole by Global on another
// thread. It stays null until one of them runs.
std::atomic<DB*> g_db{nullptr};

struct Dsn {
  std::string user, pass, net, addr, name;
};

// Reads a connection text in MySQL's syntax: [user[:pass]@][net[(addr)]]/dbname[?k=v&...].
errcode::Result<Dsn> ParseDsn(std::string_view dsn) {
  // Worked example: "u:p@tcp(h:3306)/app?charset=utf8mb4" splits at the last '/' into head
  // "u:p@tcp(h:3306)" and tail "app?charset=utf8mb4". That gives user u, pass p, net tcp, addr
  // h:3306 and name app.
  Dsn d;
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return errcode::Unexpected(errcode::Errorf("invalid DSN: missing the slash separating the database name"));
  }
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);
  // The last '@' ends the credentials and the first ':' splits them, so a password may hold ':' or
  // '@'. Without '@', user and pass stay empty.
  if (size_t at = head.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    size_t colon = cred.find(':');
    d.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) d.pass = std::string(cred.substr(colon + 1));
    head = head.substr(at + 1);
  }
  if (size_t open = head.find('('); open != std::string_view::npos) {
    if (head.back() != ')') {
      return errcode::Unexpected(
          errcode::Errorf("invalid DSN: network address not terminated (missing closing brace)"));
    }
    d.net = std::string(head.substr(0, open));
    d.addr = std::string(head.substr(open + 1, head.size() - open - 2));
  } else {
    d.net = std::string(head);
  }
  // Parameters are only checked for a '=' in each &-separated item and are not kept. A trailing
  // '&' ends the loop, but an empty item, as in "a=b&&c=d", fails.
  size_t q = tail.find('?');
  d.name = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view kv = params.substr(0, amp);
      if (kv.find('=') == std::string_view::npos) {
        return errcode::Unexpected(errcode::Errorf("invalid DSN: did you forget to escape a param value?"));
      }
      if (amp == std::string_view::npos) break;
      params = params.substr(amp + 1);
    }
  }
  return d;
}

// For SQLite, opening creates name + ".db" if it is missing, and the handle closes on return. For
// MySQL, a one-connection handle to the server with no database selected checks information_schema
// and creates the schema only when the count is zero.
errcode::Status TryCreateDB(std::string_view db_type, const Dsn& without_db, const std::string& db_name) {
  if (db_type == "sqlite") {
    OpenOptions o;
    o.dialect = Dialect::kSqlite;
    o.sqlite_file = db_name + ".db";
    o.log_statements = false;
    auto db = DB::Open(o);
    if (!db) return errcode::Unexpected(errcode::Errorf("failed to connect to mysql:{}", db.error().Text()));
    return {};
  }
  if (db_type != "mysql") return errcode::Unexpected(errcode::Errorf("unsupported db type: {}", db_type));
  OpenOptions o;
  o.dialect = Dialect::kMysql;
  o.addr = without_db.addr;
  o.user = without_db.user;
  o.pass = without_db.pass;
  o.log_statements = false;
  o.limits.max_open = 1;
  auto db = DB::Open(o);
  if (!db) return errcode::Unexpected(errcode::Errorf("failed to connect to mysql:{}", db.error().Text()));
  auto count = (*db)->Query("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = ?", {db_name});
  int64_t n = 0;
  // A failed or malformed count leaves n at 0, so the create still runs. IF NOT EXISTS makes it a
  // no-op when the schema is already there.
  if (count && !count->rows.empty() && !count->rows[0].empty() && count->rows[0][0].IsInt()) {
    n = count->rows[0][0].AsInt();
  }
  if (n == 0) {
    std::string sql =
        fmt::format("create database if not exists {} default charset utf8mb4 collate utf8mb4_unicode_ci", Quote(db_name));
    if (auto r = (*db)->Exec(sql); !r) {
      return errcode::Unexpected(errcode::Errorf("failed to create database:{}", r.error().Text()));
    }
  }
  return {};
}

errcode::Result<std::unique_ptr<DB>> CreateDBAndGuaranteeMigrate(std::string_view db_type,
                                                                  const std::string& dsn_without_db,
                                                                  const std::string& dsn_with_db,
                                                                  const std::string& masked_dsn,
                                                                  const std::vector<const ModelMeta*>& models) {
  // Error texts quote the masked DSN so the password never appears in the message.
  auto with = ParseDsn(dsn_with_db);
  if (!with) return errcode::Unexpected(errcode::Errorf("parse dsn:{} error:{}", masked_dsn, with.error().Text()));
  auto without = ParseDsn(dsn_without_db);
  if (!without) return errcode::Unexpected(errcode::Errorf("parse dsn:{} error:{}", masked_dsn, without.error().Text()));
  // The database has to exist before the named open below. A failure goes to xlog::Fatalf instead
  // of to the caller.
  if (auto st = TryCreateDB(db_type, *without, with->name); !st) xlog::Fatalf("{}", st.error().Text());

  OpenOptions o;
  if (db_type == "mysql") {
    o.dialect = Dialect::kMysql;
    o.addr = with->addr;
    o.user = with->user;
    o.pass = with->pass;
    o.database = with->name;
  } else {
    // Any type other than mysql is opened as SQLite here; TryCreateDB has already sent unsupported
    // types to Fatalf.
    o.dialect = Dialect::kSqlite;
    o.sqlite_file = with->name + ".db";
  }
  auto db = DB::Open(o);
  if (!db) return errcode::Unexpected(errcode::Errorf("failed to connect to mysql:{}", db.error().Text()));
  if (!models.empty()) {
    if (auto st = (*db)->Migrate(models); !st) {
      auto err = errcode::New(errcode::kDBError, "failed to init tables:{}", st.error().Text());
      xlog::Fatalf("{}", err.Text());
    }
  }
  return std::move(*db);
}

}  // namespace

errcode::Result<DB*> NewDB(std::string_view db_type, std::string_view db_addr, std::string_view db_name,
                           std::string_view db_user, std::string_view db_pass) {
  // The password goes verbatim into with and without. masked swaps it for asterisks and is used
  // only in error text.
  std::string with = fmt::format(fmt::runtime(kDsnWithDB), db_user, db_pass, db_addr, db_name);
  std::string without = fmt::format(fmt::runtime(kDsnWithoutDB), db_user, db_pass, db_addr);
  std::string masked = fmt::format(fmt::runtime(kDsnWithDB), db_user, "******", db_addr, db_name);
  auto db = CreateDBAndGuaranteeMigrate(db_type, without, with, masked, RegisteredModels());
  if (!db) return errcode::Unexpected(db.error());
  // The handle lives until the process ends.
  DB* handle = db->release();
  g_db.store(handle);
  return handle;
}

DB* Global() { return g_db.load(); }
void SetGlobalForTest(DB* db) { g_db.store(db); }

}  // namespace db
