/*
 * Checks the database logger that the storage layer writes through xlog. CaptureLog installs a
 * global xlog logger whose single output parses every written line as JSON, so tests can read back
 * the log_level and message fields. Direct calls cover plain, slow, failing and filtered
 * statements plus Info, Warn and Error messages. A parameterized store test then runs real
 * statements and checks that bound values appear in the log with secrets masked. A CaptureLog
 * should live only for one test body, because its destructor puts the early logger back.
 */
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/db/logger.h"
#include "lib/xlog/xlog.h"
#include "tests/support/db/db_fixture.h"
#include "tests/unit/db/models.h"

namespace {

using namespace std::chrono_literals;

class Capture : public xlog::Output {
 public:
  // Called by the logger for each emitted line; the lock keeps concurrent writes from racing on
  // the vector, and a line that is not JSON makes parse throw.
  bool Write(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(nlohmann::json::parse(line));
    return true;
  }
  std::mutex mu;
  std::vector<nlohmann::json> lines;
};

struct CaptureLog {
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  // The threshold defaults to trace so that every level reaches the capture.
  explicit CaptureLog(xlog::Level threshold = xlog::kTrace) { xlog::NewGlobalLogger({out}, threshold, {}); }
  ~CaptureLog() { xlog::ResetToEarlyLogger(); }
};

// Wraps a statement and its affected-row count in the callable form that Trace takes; capturing by
// copy keeps the text alive after Sql returns.
std::function<std::pair<std::string, int64_t>()> Sql(std::string text, int64_t affected) {
  return [=] { return std::pair<std::string, int64_t>(text, affected); };
}

TEST(DbLogger, LevelsAndFormats) {
  CaptureLog log;
  const auto& l = db::Logger();
  auto now = std::chrono::steady_clock::now();
  l.Trace(now, Sql("SELECT 1", 1), "");
  l.Trace(now - 2500ms, Sql("SELECT 2", 3), "");
  l.Trace(now - 2000ms + 5ms, Sql("SELECT 3", 0), "");  // 2000 ms is not slow yet
  l.Trace(now, Sql("INSERT x", 0), "UNIQUE constraint failed: t.c");
  // Statements containing SHOW STATUS produce no line, even when slow as here or failing as in the
  // next call, which is why nine calls yield seven lines.
  l.Trace(now - 3000ms, Sql("SHOW STATUS LIKE 'x'", 0), "");
  l.Trace(now, Sql("select 1; SHOW STATUS", 0), "boom");
  l.Info("hello 1");
  l.Warn("careful");
  l.Error("bad");
  // LogMode hands back the same logger object rather than a new one.
  EXPECT_EQ(&l.LogMode(4), &db::Logger());

  auto& lines = log.out->lines;
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["log_level"], "trace");
  EXPECT_EQ(lines[0]["message"], "[gorm] sql:SELECT 1 affected:1");
  EXPECT_EQ(lines[1]["log_level"], "warn");
  // Elapsed time is measured from the given start, so the call back-dated by 2500 ms reports 250X
  // ms; the last digit absorbs the time the call itself takes.
  std::string slow = lines[1]["message"];
  EXPECT_TRUE(testing::internal::RE::FullMatch(slow, R"(\[gorm\] \[SLOW\] sql:SELECT 2 affected:3 use 250[0-9]ms)"))
      << slow;
  EXPECT_EQ(lines[2]["log_level"], "trace");
  EXPECT_EQ(lines[3]["log_level"], "error");
  EXPECT_EQ(lines[3]["message"], "[gorm] sql:INSERT x affected:0 error:UNIQUE constraint failed: t.c");
  EXPECT_EQ(lines[4]["message"], "[gorm] hello 1");
  EXPECT_EQ(lines[4]["log_level"], "info");
  EXPECT_EQ(lines[5]["log_level"], "warn");
  EXPECT_EQ(lines[6]["log_level"], "error");
}

TEST(DbLogger, FillsValuesAndMasksPasswords) {
  EXPECT_EQ(db::FillSql("SELECT * FROM `t` WHERE `a` = ? AND `b` like ? AND c IN (?, ?) AND d = '?'",
                        {1, "it's", nullptr, 2.5}),
            "SELECT * FROM `t` WHERE `a` = 1 AND `b` like 'it''s' AND c IN (NULL, 2.5) AND d = '?'");
  EXPECT_EQ(db::FillSql("UPDATE `user` SET `user_pass`=?,`nick`=? WHERE user_pass = ?", {"s3cret", "n", "s3cret"}),
            "UPDATE `user` SET `user_pass`='***',`nick`='n' WHERE user_pass = '***'");
  EXPECT_EQ(db::FillSql("INSERT INTO t (a,b) VALUES (?,?)", {db::Value("x").MarkSecret(), true}),
            "INSERT INTO t (a,b) VALUES ('***',true)");
}

class LoggedStoreTest : public dbtest::DbTest {};

TEST_P(LoggedStoreTest, StatementsAreTracedWithoutSecrets) {
  ASSERT_TRUE(db().Migrate({&db::MetaOf<dbt::Kinds>()}));
  // Installed only after Migrate so that schema statements are not captured; the expected count of
  // three lines depends on that.
  CaptureLog log;
  dbt::Kinds k;
  k.Name = "logged";
  k.UserPass = "hunter2-secret";
  ASSERT_TRUE(db().Insert(db::MetaOf<dbt::Kinds>(), &k));
  dbt::Kinds none;
  // A missing id is logged at error level as record not found, while the call still returns a
  // result that holds false.
  ASSERT_FALSE(*db().FirstById(db::MetaOf<dbt::Kinds>(), 999, &none));
  ASSERT_FALSE(db().Exec("UPDATE `kinds` SET `nope` = ?", {1}));
  auto& lines = log.out->lines;
  ASSERT_EQ(lines.size(), 3u);
  std::string insert = lines[0]["message"];
  EXPECT_EQ(lines[0]["log_level"], "trace");
  EXPECT_NE(insert.find("[gorm] sql:INSERT INTO `kinds`"), std::string::npos) << insert;
  EXPECT_NE(insert.find("'logged'"), std::string::npos) << insert;
  // UserPass maps to the user_pass column, whose bound value is masked, so the plain password
  // never reaches the log.
  EXPECT_EQ(insert.find("hunter2"), std::string::npos) << insert;
  EXPECT_NE(insert.find("affected:1"), std::string::npos) << insert;
  EXPECT_EQ(lines[1]["log_level"], "error");
  std::string missing = lines[1]["message"];
  EXPECT_NE(missing.find("`id` = 999"), std::string::npos) << missing;
  EXPECT_NE(missing.find("error:record not found"), std::string::npos) << missing;
  EXPECT_EQ(lines[2]["log_level"], "error");
}

// Runs LoggedStoreTest once for each parameter that the fixture's macro supplies.
DBTEST_INSTANTIATE(LoggedStoreTest);

}  // namespace
