#pragma once
// A fresh database per test on SQLite or on the private MariaDB of the test scripts
// (AIO_TEST_MYSQL_ADDR, AIO_TEST_MYSQL_USER, AIO_TEST_MYSQL_PASS).
//
//   class RepoTest : public dbtest::DbTest {};
//   TEST_P(RepoTest, Creates) { ASSERT_TRUE(db().Migrate({&db::MetaOf<Ban>()})); ... }
//   DBTEST_INSTANTIATE(RepoTest);
//
// Without the MariaDB variables the MariaDB half is skipped with a message.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/errcode/errcode.h"

namespace dbtest {

enum class Backend { kSqlite, kMysql };

std::string BackendName(Backend b);
std::vector<Backend> AllBackends();

// The MariaDB test server from the environment; false when not configured.
struct MysqlServer {
  std::string addr, user, pass;
};
bool MysqlFromEnv(MysqlServer* out);
inline constexpr const char* kMysqlSkipMessage =
    "MariaDB half skipped: AIO_TEST_MYSQL_ADDR/AIO_TEST_MYSQL_USER/AIO_TEST_MYSQL_PASS not set "
    "(scripts/run_tests.sh starts a private server and sets them)";

// One fresh, empty database: a file in a new temporary directory, or a new MariaDB
// database with a unique name. Removed (dropped) when destroyed.
class TestDatabase {
 public:
  // Fails when the backend is not available (MariaDB without its variables).
  static errcode::Result<std::unique_ptr<TestDatabase>> Create(Backend b);
  ~TestDatabase();

  db::DB& db() { return *db_; }
  Backend backend() const { return backend_; }
  // The options that opened it (to open a second pool on the same database).
  const db::OpenOptions& options() const { return opts_; }
  // SQLite: the directory holding the file; MariaDB: empty.
  const std::string& dir() const { return dir_; }
  // The database name (MariaDB) or the file name without ".db" (SQLite).
  const std::string& name() const { return name_; }

 private:
  TestDatabase() = default;
  Backend backend_ = Backend::kSqlite;
  db::OpenOptions opts_;
  std::string dir_, name_;
  MysqlServer server_;
  std::unique_ptr<db::DB> db_;
};

// Parameterised fixture: each test gets a fresh database, installed as db::Global()
// for the test's duration.
class DbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;
  db::DB& db() { return tdb_->db(); }
  TestDatabase& tdb() { return *tdb_; }
  bool mysql() const { return GetParam() == Backend::kMysql; }

  std::unique_ptr<TestDatabase> tdb_;
};

std::string ParamName(const ::testing::TestParamInfo<Backend>& info);

}  // namespace dbtest

#define DBTEST_INSTANTIATE(Suite) \
  INSTANTIATE_TEST_SUITE_P(Db, Suite, ::testing::ValuesIn(::dbtest::AllBackends()), ::dbtest::ParamName)
