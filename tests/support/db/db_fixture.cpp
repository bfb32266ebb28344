/*
 * Creates a throwaway database for each parameterised test and removes it afterwards.
 * TestDatabase::Create makes either a new temporary directory holding a SQLite file, or a uniquely
 * named MariaDB database created through a short admin connection; it then opens the test's own
 * pool on it. The destructor closes that pool before deleting the directory or dropping the
 * database. DbTest::SetUp installs the pool as the global for the test, and TearDown uninstalls it
 * only while it is still the installed one.
 */
#include "tests/support/db/db_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace dbtest {

std::string BackendName(Backend b) { return b == Backend::kSqlite ? "sqlite" : "mysql"; }

std::vector<Backend> AllBackends() { return {Backend::kSqlite, Backend::kMysql}; }

std::string ParamName(const ::testing::TestParamInfo<Backend>& info) { return BackendName(info.param); }

bool MysqlFromEnv(MysqlServer* out) {
  const char* addr = std::getenv("AIO_TEST_MYSQL_ADDR");
  const char* user = std::getenv("AIO_TEST_MYSQL_USER");
  const char* pass = std::getenv("AIO_TEST_MYSQL_PASS");
  // An empty password is accepted, since only a missing one is refused, but the address and user
  // must be non-empty.
  if (!addr || !*addr || !user || !*user || !pass) return false;
  *out = MysqlServer{addr, user, pass};
  return true;
}

namespace {

std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  // The process id separates concurrent test binaries, the counter separates databases within one
  // process, and the random part adds spread; e.g. pid 4321, counter 2 and rand 17 give
  // "4321_2_17".
  return fmt::format("{}_{}_{}", getpid(), counter.fetch_add(1), std::rand() % 100000);
}

db::OpenOptions ServerOptions(const MysqlServer& s, std::string database) {
  db::OpenOptions o;
  o.dialect = db::Dialect::kMysql;
  o.addr = s.addr;
  o.user = s.user;
  o.pass = s.pass;
  o.database = std::move(database);
  o.limits.max_open = 2;
  o.log_statements = false;
  return o;
}

}  // namespace

errcode::Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(Backend b) {
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->backend_ = b;
  if (b == Backend::kSqlite) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "aio-dbtest-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so afterwards tmpl holds the path of the
    // directory it created.
    if (!mkdtemp(tmpl.data())) return errcode::Unexpected(errcode::Errorf("mkdtemp {} failed", tmpl));
    t->dir_ = tmpl;
    t->name_ = "test";
    t->opts_.dialect = db::Dialect::kSqlite;
    t->opts_.sqlite_file = t->dir_ + "/test.db";
  } else {
    if (!MysqlFromEnv(&t->server_)) return errcode::Unexpected(errcode::Errorf("{}", kMysqlSkipMessage));
    t->name_ = "aio_test_" + UniqueSuffix();
    // The database name is left empty so the connection works before the test database exists; the
    // same is done for the DROP in the destructor.
    auto admin = db::DB::Open(ServerOptions(t->server_, ""));
    if (!admin) return errcode::Unexpected(admin.error());
    auto r = (*admin)->Exec(fmt::format("CREATE DATABASE {} DEFAULT CHARSET utf8mb4 COLLATE utf8mb4_unicode_ci",
                                        db::Quote(t->name_)));
    if (!r) return errcode::Unexpected(r.error());
    t->opts_ = ServerOptions(t->server_, t->name_);
    t->opts_.limits = db::PoolLimits{};
    t->opts_.log_statements = true;
  }
  auto opened = db::DB::Open(t->opts_);
  if (!opened) return errcode::Unexpected(opened.error());
  t->db_ = std::move(*opened);
  return t;
}

TestDatabase::~TestDatabase() {
  // The pool is closed first so that no open connection still uses the file or the database when
  // it is removed or dropped.
  db_.reset();
  if (backend_ == Backend::kSqlite) {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  } else if (!name_.empty()) {
    auto admin = db::DB::Open(ServerOptions(server_, ""));
    if (admin) (void)(*admin)->Exec(fmt::format("DROP DATABASE IF EXISTS {}", db::Quote(name_)));
  }
}

void DbTest::SetUp() {
  MysqlServer s;
  if (GetParam() == Backend::kMysql && !MysqlFromEnv(&s)) GTEST_SKIP() << kMysqlSkipMessage;
  auto t = TestDatabase::Create(GetParam());
  ASSERT_TRUE(t) << "test database on " << BackendName(GetParam()) << ": " << t.error().Text();
  tdb_ = std::move(*t);
  db::SetGlobalForTest(&tdb_->db());
}

void DbTest::TearDown() {
  if (tdb_ && db::Global() == &tdb_->db()) db::SetGlobalForTest(nullptr);
  tdb_.reset();
}

}  // namespace dbtest
