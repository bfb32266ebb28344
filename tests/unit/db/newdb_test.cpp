/*
 * Tests NewDB, which opens a database of the given type, creates the registered model tables and
 * installs the result as the global handle. It exits the process with code 1 on an unsupported
 * type, an unreachable server or a failed table migration. The SQLite path creates a file named
 * after the database in the working directory, so InTempDir moves each test into a fresh temporary
 * directory and back again. Models are registered once per process before any NewDB call, and the
 * MySQL test runs only when a server is configured through the environment.
 */
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/support/db/db_fixture.h"
#include "tests/unit/db/models.h"

namespace {

// Registration is process-wide, so call_once keeps repeated SetUp calls from registering the
// models again.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { db::RegisterTableModels<dbt::Kinds, dbt::Other, dbt::NoId, dbt::Proj, dbt::Tok>(); });
}

// Runs the test body in a fresh temporary working directory.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threadsafe death tests re-run the binary for each EXPECT_EXIT, so the child repeats this
    // SetUp and starts in its own temporary directory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    old_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "aio-newdb-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix inside the buffer it is given, which is why the string's
    // own storage is passed and then copied to dir_.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    RegisterOnce();
  }
  void TearDown() override {
    // The old working directory is restored first, so the directory being deleted is not the
    // current one.
    std::filesystem::current_path(old_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path old_, dir_;
};

TEST_F(InTempDir, UnsupportedTypeStopsStartUp) {
  // The empty type is rejected too, and the exit message names whatever type was given.
  for (const char* type : {"pg", "oracle", ""}) {
    EXPECT_EXIT(db::NewDB(type, "localhost", "zorbgm", "root", ""), ::testing::ExitedWithCode(1),
                std::string("unsupported db type: ") + type);
  }
}

TEST_F(InTempDir, SqliteFileIsCreatedMigratedAndReopened) {
  auto first = db::NewDB("sqlite", "localhost", "zorbgm", "root", "");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(db::Global(), *first);
  // The SQLite file takes the database name plus .db and is placed in the working directory.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "zorbgm.db"));
  auto tables = (*first)->Query("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                                "('kinds','other','no_id','proj','tok')");
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->rows.size(), 5u);
  auto journal = (*first)->Query("PRAGMA journal_mode");
  // NewDB switches SQLite to write-ahead logging.
  EXPECT_EQ(journal->rows[0][0].AsText(), "wal");
  // Renders each schema object as a quoted name and SQL text on its own line, giving one string to
  // compare across opens.
  auto schema = [](db::DB* d) {
    std::string s;
    auto r = d->Query("SELECT name, sql FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(r);
    if (!r) return s;
    for (auto& row : r->rows) {
      s += db::SqlLiteral(row[0]) + db::SqlLiteral(row[1]) + "\n";
    }
    return s;
  };
  std::string before = schema(*first);
  auto second = db::NewDB("sqlite", "localhost", "zorbgm", "root", "");
  ASSERT_TRUE(second) << second.error().Text();
  // Opening a file that is already migrated must leave its schema unchanged.
  EXPECT_EQ(schema(*second), before);
}

TEST_F(InTempDir, UnparsableConnectionTextIsReportedWithPasswordMasked) {
  // A database name containing ? and & breaks the connection string; the error text begins with
  // the user name but must not show the password.
  auto r = db::NewDB("sqlite", "localhost", "x?y&z", "root", "topsecret");
  ASSERT_FALSE(r);
  std::string text = r.error().Text();
  EXPECT_EQ(text.rfind("parse dsn:root:", 0), 0u) << text;
  EXPECT_NE(text.find(" error:invalid DSN"), std::string::npos) << text;
  EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
}

TEST_F(InTempDir, MigrationFailureIsFatal) {
  {
    // The inner scope releases this handle before NewDB reopens the same file.
    db::OpenOptions o;
    o.sqlite_file = "broken.db";
    auto d = db::DB::Open(o);
    ASSERT_TRUE(d);
    // Rows that the unique index declared for `other` cannot accept.
    ASSERT_TRUE((*d)->Exec("CREATE TABLE `other` (`id` integer PRIMARY KEY, `project_id` integer, `value` text, "
                           "`created_at` datetime)"));
    ASSERT_TRUE((*d)->Exec("INSERT INTO `other` (`project_id`, `value`) VALUES (1, 'a'), (1, 'a')"));
  }
  // Building the unique index over the duplicated rows fails, and NewDB treats that failure as
  // fatal.
  EXPECT_EXIT(db::NewDB("sqlite", "localhost", "broken", "root", ""), ::testing::ExitedWithCode(1),
              "failed to init tables:UNIQUE constraint failed");
}

TEST_F(InTempDir, UnreachableMysqlIsFatal) {
  // Nothing is expected to listen on port 1, so the connection attempt fails.
  EXPECT_EXIT(db::NewDB("mysql", "127.0.0.1:1", "zorbgm", "root", "pw"), ::testing::ExitedWithCode(1),
              "failed to connect to mysql:Error 2002");
}

TEST_F(InTempDir, MysqlDatabaseIsCreatedWithUtf8mb4AndMigrated) {
  dbtest::MysqlServer s;
  if (!dbtest::MysqlFromEnv(&s)) GTEST_SKIP() << dbtest::kMysqlSkipMessage;
  // The process id keeps this database name apart from those of other runs.
  std::string name = "aio_newdb_" + std::to_string(getpid());
  auto d = db::NewDB("mysql", s.addr, name, s.user, s.pass);
  ASSERT_TRUE(d) << d.error().Text();
  auto info = (*d)->Query(
      "SELECT default_character_set_name, default_collation_name FROM information_schema.schemata WHERE "
      "schema_name = ?",
      {name});
  ASSERT_TRUE(info);
  ASSERT_EQ(info->rows.size(), 1u);
  EXPECT_EQ(info->rows[0][0].AsText(), "utf8mb4");
  EXPECT_EQ(info->rows[0][1].AsText(), "utf8mb4_unicode_ci");
  // A fresh database has every model table created but empty.
  EXPECT_EQ(*(*d)->Count(db::MetaOf<dbt::Kinds>()), 0);
  // Restart on the existing database.
  auto again = db::NewDB("mysql", s.addr, name, s.user, s.pass);
  ASSERT_TRUE(again) << again.error().Text();
  // Reopening the existing database must succeed; dropping it afterwards removes what the test
  // created, with Quote rendering the name as an identifier.
  EXPECT_TRUE((*again)->Exec("DROP DATABASE " + db::Quote(name)));
}

}  // namespace
