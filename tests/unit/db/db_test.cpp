#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "tests/support/db/db_fixture.h"
#include "tests/unit/db/models.h"

namespace {

using db::Args;
using db::MetaOf;
using db::Value;
using namespace std::chrono_literals;

const std::vector<const db::ModelMeta*>& AllModels() {
  // The same list is given to Migrate and to IndexName below, which resolves index names that
  // repeat across these tables.
  static const std::vector<const db::ModelMeta*> m = {&MetaOf<dbt::Kinds>(), &MetaOf<dbt::Other>(),
                                                      &MetaOf<dbt::NoId>(),  &MetaOf<dbt::Proj>(),
                                                      &MetaOf<dbt::Tok>()};
  return m;
}

class StoreTest : public dbtest::DbTest {
 protected:
  void Migrate() { ASSERT_TRUE(db().Migrate(AllModels())) << "migration failed"; }

  // table -> column -> declared type, as the database reports it.
  std::map<std::string, std::string> ColumnTypes(const std::string& table) {
    std::map<std::string, std::string> out;
    if (mysql()) {
      auto r = db().Query(
          "SELECT column_name, column_type FROM information_schema.columns WHERE table_schema = DATABASE() AND "
          "table_name = ?",
          {table});
      EXPECT_TRUE(r);
      // Column 0 is the column name and column 1 its full type, such as "bigint(20) unsigned".
      if (r) for (auto& row : r->rows) out[row[0].AsText()] = row[1].AsText();
    } else {
      auto r = db().Query("PRAGMA table_info(" + db::Quote(table) + ")");
      EXPECT_TRUE(r);
      if (r) {
        for (auto& row : r->rows) {
          // table_info rows are (cid, name, type, ...). The type is lower-cased before comparison
          // because SQLite keeps the declared spelling.
          std::string t = row[2].AsText();
          for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          out[row[1].AsText()] = t;
        }
      }
    }
    return out;
  }

  // index name -> "unique:col1,col2"
  std::map<std::string, std::string> Indexes(const std::string& table) {
    std::map<std::string, std::string> out;
    if (mysql()) {
      auto r = db().Query(
          "SELECT index_name, non_unique, column_name FROM information_schema.statistics WHERE table_schema = "
          "DATABASE() AND table_name = ? ORDER BY index_name, seq_in_index",
          {table});
      EXPECT_TRUE(r);
      if (!r) return out;
      for (auto& row : r->rows) {
        auto& s = out[row[0].AsText()];
        // Rows come ordered by index and by position in it, so the first row of an index sets the
        // prefix and later rows append columns; e.g. non_unique 0 with project_id then name gives
        // "unique:project_id,name".
        if (s.empty()) s = std::string(row[1].AsInt() == 0 ? "unique:" : "index:") + row[2].AsText();
        else s += "," + row[2].AsText();
      }
    } else {
      // sql IS NOT NULL leaves out the indexes SQLite creates by itself for primary keys and
      // inline constraints, which have no SQL text.
      auto r = db().Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
                          {table});
      EXPECT_TRUE(r);
      if (!r) return out;
      for (auto& row : r->rows) {
        std::string name = row[0].AsText();
        auto cols = db().Query("PRAGMA index_info(" + db::Quote(name) + ")");
        // In index_list, column 1 is the index name and column 2 the unique flag; in index_info,
        // used next, column 2 is the column name.
        auto list = db().Query("PRAGMA index_list(" + db::Quote(table) + ")");
        EXPECT_TRUE(cols && list);
        bool unique = false;
        for (auto& l : list->rows) if (l[1].AsText() == name) unique = l[2].AsInt() == 1;
        std::string s = unique ? "unique:" : "index:";
        for (size_t i = 0; i < cols->rows.size(); ++i) s += (i ? "," : "") + cols->rows[i][2].AsText();
        out[name] = s;
      }
    }
    return out;
  }

  // Everything the schema says, for before/after comparisons.
  std::string SchemaDump() {
    std::string out;
    auto r = mysql() ? db().Query(
                           "SELECT table_name, column_name, column_type, is_nullable, column_default, extra FROM "
                           "information_schema.columns WHERE table_schema = DATABASE() ORDER BY table_name, "
                           "ordinal_position")
                     : db().Query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(r);
    for (auto& row : r->rows) {
      // Each value is written as an SQL literal followed by a separator, so the dumps from two
      // runs compare as plain strings.
      for (auto& v : row) out += db::SqlLiteral(v) + "|";
      out += "\n";
    }
    // On SQLite the sql text from sqlite_master already holds the index definitions. The MariaDB
    // columns query has none, so index descriptions are appended.
    if (mysql()) {
      for (auto* m : AllModels()) {
        for (auto& [k, v] : Indexes(m->table)) out += m->table + "." + k + "=" + v + "\n";
      }
    }
    return out;
  }

  dbt::Kinds NewKinds(int64_t project, std::string name) {
    dbt::Kinds k;
    k.ProjectId = project;
    k.Name = std::move(name);
    return k;
  }
};

TEST_P(StoreTest, MigrationCreatesEveryKindAndIndex) {
  Migrate();
  auto types = ColumnTypes("kinds");
  EXPECT_EQ(types.count("skip"), 0u);
  // The number of columns must equal the model's column list, which checks that no field beyond
  // the listed ones is stored.
  EXPECT_EQ(types.size(), MetaOf<dbt::Kinds>().columns.size());
  if (mysql()) {
    const std::map<std::string, std::string> want = {
        {"id", "bigint(20)"},           {"project_id", "bigint(20)"},   {"server_conf_id", "varchar(200)"},
        {"name", "varchar(191)"},       {"code", "varchar(50)"},        {"note", "longtext"},
        {"enabled", "tinyint(1)"},      {"level", "int(1)"},            {"ratio", "double"},
        {"small", "bigint(20) unsigned"}, {"at", "datetime(3)"},      {"expire_at", "datetime(3)"},
        {"server_ids", "longtext"},     {"attach", "longtext"},
        {"extra", "longtext"},          {"user_pass", "varchar(255)"}, {"created_at", "datetime(3)"},
        {"updated_at", "datetime(3)"}};
    for (auto& [c, t] : want) {
      if (t.empty()) continue;
      EXPECT_EQ(types[c], t) << c;
    }
    EXPECT_EQ(ColumnTypes("proj")["name"], "varchar(191)");
  } else {
    EXPECT_EQ(types["id"], "integer");
    EXPECT_EQ(types["note"], "text");
    EXPECT_EQ(types["server_conf_id"], "varchar(200)");
    EXPECT_EQ(types["enabled"], "numeric");
    EXPECT_EQ(types["at"], "datetime");
    EXPECT_EQ(types["server_ids"], "text");
  }
  std::string p = mysql() ? "" : "kinds_";  // SQLite renames the repeated idx_project_id
  auto idx = Indexes("kinds");
  EXPECT_EQ(idx[p + "idx_project_id"], "index:project_id");
  EXPECT_EQ(idx["idx_project_name"], "unique:project_id,name");
  EXPECT_EQ(idx["idx_server"], "index:server_conf_id");
  EXPECT_EQ(idx["idx_kinds_code"], "index:code");
  auto other = Indexes("other");
  EXPECT_EQ(other[(mysql() ? "" : "other_") + std::string("idx_project_id")], "index:project_id");
  EXPECT_EQ(other[mysql() ? "other" : "other_other"], "unique:project_id,value");
  EXPECT_EQ(Indexes("proj")[mysql() ? "proj" : "proj_proj"], "unique:project_type,name");
  EXPECT_EQ(Indexes("tok")["idx_tok_user_id"], "unique:user_id");
  if (mysql()) {
    // MariaDB reports the primary key as the index named PRIMARY; for proj it spans id and name.
    EXPECT_EQ(Indexes("proj")["PRIMARY"], "unique:id,name");
  }
}

TEST_P(StoreTest, MigrationTwiceChangesNothing) {
  Migrate();
  dbt::Kinds k = NewKinds(1, "a");
  ASSERT_TRUE(db().Insert(MetaOf<dbt::Kinds>(), &k));
  std::string before = SchemaDump();
  Migrate();
  EXPECT_EQ(SchemaDump(), before);
  // The second migration must also leave the existing row in place.
  EXPECT_EQ(*db().Count(MetaOf<dbt::Kinds>()), 1);
}

TEST_P(StoreTest, MigrationAddsMissingColumnAndIndexAndKeepsRows) {
  const auto& v1 = MetaOf<dbt::EvolveV1>();
  const auto& v2 = MetaOf<dbt::EvolveV2>();
  ASSERT_TRUE(db().Migrate({&v1}));
  // An ID of 0 lets the insert assign one, and it is written back into old.ID, which the lookup
  // below uses.
  dbt::EvolveV1 old{0, "kept"};
  ASSERT_TRUE(db().Insert(v1, &old));
  ASSERT_TRUE(db().Migrate({&v2}));
  auto types = ColumnTypes("evolve");
  for (const char* c : {"id", "name", "score", "tags", "created_at"}) EXPECT_EQ(types.count(c), 1u) << c;
  EXPECT_EQ(Indexes("evolve")["idx_evolve_score"], "index:score");
  dbt::EvolveV2 row;
  ASSERT_TRUE(*db().FirstById(v2, old.ID, &row));
  EXPECT_EQ(row.Name, "kept");
  // Columns added by the second migration read back as zero or empty for the row that existed
  // before.
  EXPECT_EQ(row.Score, 0);
  EXPECT_FALSE(row.Tags.has_value());
}

TEST_P(StoreTest, SqliteUniqueIndexNamesAreAllCreatedAndEnforced) {
  Migrate();
  // Both unique indexes whose names collide elsewhere hold: "other" (its table's name), "proj".
  dbt::Other a{0, 1, "v", {}}, b{0, 1, "v", {}}, c{0, 2, "v", {}};
  ASSERT_TRUE(db().Insert(MetaOf<dbt::Other>(), &a));
  auto dup = db().Insert(MetaOf<dbt::Other>(), &b);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::IsDuplicate(dup.error())) << dup.error().Text();
  EXPECT_TRUE(db().Insert(MetaOf<dbt::Other>(), &c));
  dbt::Proj p1{0, "kesh", "main", {}}, p2{0, "kesh", "main", {}};
  ASSERT_TRUE(db().Insert(MetaOf<dbt::Proj>(), &p1));
  EXPECT_GT(p1.ID, 0);
  EXPECT_FALSE(db().Insert(MetaOf<dbt::Proj>(), &p2));
  const auto& m = MetaOf<dbt::Kinds>();
  // SQLite index names are shared by the whole database, so a name declared on several tables gets
  // its table's name as a prefix; MariaDB names belong to one table and stay as declared.
  EXPECT_EQ(db().IndexName(m, m.indexes[0], AllModels()), mysql() ? "idx_project_id" : "kinds_idx_project_id");
  EXPECT_EQ(db().IndexName(m, m.indexes[1], AllModels()), "idx_project_name");
}

TEST_P(StoreTest, DuplicateDetectionKeepsDriverMessage) {
  Migrate();
  dbt::Kinds a = NewKinds(1, "same"), b = NewKinds(1, "same");
  ASSERT_TRUE(db().Insert(MetaOf<dbt::Kinds>(), &a));
  auto r = db().Insert(MetaOf<dbt::Kinds>(), &b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(db::IsDuplicate(r.error()));
  EXPECT_NE(r.error().Text().find(mysql() ? "Duplicate entry" : "UNIQUE constraint failed"), std::string::npos)
      << r.error().Text();
  // An error without a driver duplicate message must not count as a duplicate.
  EXPECT_FALSE(db::IsDuplicate(errcode::Errorf("no such table: x")));
}

TEST_P(StoreTest, InsertUpdateSelectDelete) {
  Migrate();
  const auto& m = MetaOf<dbt::Kinds>();
  dbt::Kinds a = NewKinds(1, "a");
  a.Note = std::string(5000, 'n');  // longer than any first buffer
  ASSERT_TRUE(db().Insert(m, &a));
  EXPECT_GT(a.ID, 0);
  EXPECT_FALSE(utils::IsZero(a.CreatedAt));
  EXPECT_NE(a.CreatedAt, utils::Time{});
  EXPECT_EQ(a.UpdatedAt, a.CreatedAt);
  for (int i = 0; i < 4; ++i) {
    dbt::Kinds k = NewKinds(2, "p2-" + std::to_string(i));
    k.CreatedAt = utils::FromUnixSeconds(1700000000 + i);
    ASSERT_TRUE(db().Insert(m, &k));
    EXPECT_EQ(k.CreatedAt, utils::FromUnixSeconds(1700000000 + i));  // a set CreatedAt is kept
  }
  EXPECT_EQ(*db().Count(m), 5);
  EXPECT_EQ(*db().Count(m, "`project_id` = ?", {2}), 4);

  // The fields are condition, arguments, order, limit and offset. The four project-2 rows have
  // created_at 1700000000 to 1700000003, so in descending order they are p2-3, p2-2, p2-1 and
  // p2-0. Offset 1 with limit 2 gives p2-2, then p2-1.
  db::SelectQuery q{"`project_id` = ?", {2}, "`created_at` DESC", 2, 1};
  auto page = db().Select(m, q);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(static_cast<dbt::Kinds*>((*page)[0].get())->Name, "p2-2");
  EXPECT_EQ(static_cast<dbt::Kinds*>((*page)[1].get())->Name, "p2-1");
  // A limit of -1 applies no limit, so only the offset acts and drops one of the five rows.
  db::SelectQuery all_after_first{"", {}, "`id`", -1, 1};
  EXPECT_EQ(db().Select(m, all_after_first)->size(), 4u);

  dbt::Kinds got;
  ASSERT_TRUE(*db().FirstById(m, a.ID, &got));
  EXPECT_EQ(got.Note, a.Note);
  // The extra condition excludes the row, so the lookup succeeds but reports not found.
  EXPECT_FALSE(*db().FirstById(m, a.ID, &got, "`project_id` = ?", {99}));
  EXPECT_FALSE(*db().FirstById(m, 424242, &got));

  // Every column is written, zero values included; the project restriction applies.
  got.Note = "";
  got.Level = 0;
  got.Enabled = true;
  // Row a belongs to project 1, so the restriction to project 99 matches no row.
  EXPECT_EQ(*db().UpdateById(m, &got, "`project_id` = ?", {99}), 0);
  EXPECT_EQ(*db().UpdateById(m, &got, "`project_id` = ?", {1}), 1);
  EXPECT_EQ(*db().UpdateById(m, &got), 1);  // unchanged values still count as matched
  dbt::Kinds again;
  ASSERT_TRUE(*db().FirstById(m, a.ID, &again));
  EXPECT_EQ(again.Note, "");
  EXPECT_TRUE(again.Enabled);

  // Explicit id on insert (an edit of an id no row has).
  dbt::Kinds fixed = NewKinds(3, "fixed");
  fixed.ID = 1000;
  ASSERT_TRUE(db().Insert(m, &fixed));
  EXPECT_EQ(fixed.ID, 1000);
  EXPECT_TRUE(*db().FirstById(m, 1000, &got));

  // Row a is in project 1, so the restriction to project 2 deletes nothing; the next call deletes
  // it and the one after finds nothing.
  EXPECT_EQ(*db().DeleteById(m, a.ID, "`project_id` = ?", {2}), 0);
  EXPECT_EQ(*db().DeleteById(m, a.ID), 1);
  EXPECT_EQ(*db().DeleteById(m, a.ID), 0);
  // A delete with an empty condition is an error rather than a delete of the whole table.
  EXPECT_FALSE(db().Delete(m, "", {}));

  // Tables without id: inserts and selects work, id operations refuse.
  dbt::NoId n{5, "acc", {}};
  ASSERT_TRUE(db().Insert(MetaOf<dbt::NoId>(), &n));
  EXPECT_EQ(*db().Count(MetaOf<dbt::NoId>()), 1);
  // NoId has no id column, so operations by id return an error.
  EXPECT_FALSE(db().DeleteById(MetaOf<dbt::NoId>(), 1));
}

TEST_P(StoreTest, DateTimesRoundTripIncludingZeroAndNull) {
  Migrate();
  const auto& m = MetaOf<dbt::Kinds>();
  utils::Time t = utils::FromUnixSeconds(1718000000) + std::chrono::microseconds(123456);
  // MariaDB datetime(3) keeps milliseconds, so 123456 µs reads back as 123 ms, while SQLite's text
  // keeps all six digits.
  utils::Time stored = mysql() ? utils::FromUnixSeconds(1718000000) + 123ms : t;
  struct Case {
    utils::Time at;
    std::optional<utils::Time> expire;
    utils::Time want_at;
  };
  // The cases are a full time with the same expiry, the zero time with a NULL expiry, and the
  // epoch with a zero-time expiry.
  const Case cases[] = {
      {t, t, stored},
      {utils::ZeroTime(), std::nullopt, utils::ZeroTime()},
      {utils::FromUnixSeconds(0), utils::ZeroTime(), utils::FromUnixSeconds(0)},
  };
  int i = 0;
  for (const auto& c : cases) {
    dbt::Kinds k = NewKinds(1, "t" + std::to_string(i++));
    k.At = c.at;
    k.ExpireAt = c.expire;
    ASSERT_TRUE(db().Insert(m, &k));
    dbt::Kinds back;
    ASSERT_TRUE(*db().FirstById(m, k.ID, &back));
    EXPECT_EQ(back.At, c.want_at) << i;
    ASSERT_EQ(back.ExpireAt.has_value(), c.expire.has_value()) << i;
    if (c.expire) {
      // A zero expiry must read back as zero; any other expiry was set to at, so it reads back as
      // the stored at.
      EXPECT_EQ(*back.ExpireAt, utils::IsZero(*c.expire) ? *c.expire : c.want_at) << i;
    }
    EXPECT_EQ(*db().Count(m, "`id` = ? AND `expire_at` IS NULL", {k.ID}), c.expire ? 0 : 1) << i;
  }
  // Bound times compare in time order.
  EXPECT_EQ(*db().Count(m, "`at` >= ?", {t}), 1);
  // Of the three rows, only the epoch row lies strictly between one second before the epoch and t;
  // the zero-time row falls outside that range.
  EXPECT_EQ(*db().Count(m, "`at` > ? AND `at` < ?", {utils::FromUnixSeconds(-1), t}), 1);

  if (!mysql()) {
    auto raw = db().Query("SELECT `at` FROM `kinds` WHERE `name` = 't0'");
    ASSERT_TRUE(raw);
    // SQLite stores a time as text with six fraction digits and a numeric UTC offset.
    EXPECT_TRUE(testing::internal::RE::FullMatch(raw->rows[0][0].AsText(),
                                                 R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.123456[+-][0-9]{2}:[0-9]{2})"))
        << raw->rows[0][0].AsText();
    // Texts written by other tools.
    const std::pair<const char*, utils::Time> foreign[] = {
        {"2024-03-04 05:06:07", utils::FromUnixSeconds(1709528767)},
        {"2024-03-04T05:06:07Z", utils::FromUnixSeconds(1709528767)},
        {"2024-03-04 13:06:07.5+08:00", utils::FromUnixSeconds(1709528767) + 500ms},
        {"2024-03-04 13:06:07.5 +0800 CST", utils::FromUnixSeconds(1709528767) + 500ms},
        {"2024-03-04", utils::FromUnixSeconds(1709510400)},
        {"0000-00-00 00:00:00", utils::ZeroTime()},
    };
    // Each text is written directly and must read back as the expected instant. A date alone means
    // midnight UTC, and an offset such as +08:00 is converted to UTC.
    for (auto [text, want] : foreign) {
      ASSERT_TRUE(db().Exec("UPDATE `kinds` SET `at` = ? WHERE `name` = 't0'", {text}));
      dbt::Kinds back;
      ASSERT_TRUE(*db().First(m, &back, "`name` = ?", {"t0"}));
      EXPECT_EQ(back.At, want) << text;
    }
    ASSERT_TRUE(db().Exec("UPDATE `kinds` SET `at` = 'garbage' WHERE `name` = 't0'"));
    dbt::Kinds back;
    EXPECT_FALSE(db().First(m, &back, "`name` = ?", {"t0"}));  // an unreadable row is an error
  } else {
    ASSERT_TRUE(db().Exec("UPDATE `kinds` SET `at` = '2024-03-04 05:06:07.250' WHERE `name` = 't0'"));
    dbt::Kinds back;
    ASSERT_TRUE(*db().First(m, &back, "`name` = ?", {"t0"}));
    // MariaDB datetime has no zone, and the written wall time reads back as local time.
    EXPECT_EQ(utils::FormatLocal(back.At, "%Y-%m-%d %H:%M:%S"), "2024-03-04 05:06:07");
    // The 250 ms fraction survives apart from the whole seconds.
    EXPECT_EQ((back.At - std::chrono::floor<std::chrono::seconds>(back.At)), 250ms);
  }
}

TEST_P(StoreTest, JsonListsNullVersusEmptyAndMembership) {
  Migrate();
  const auto& m = MetaOf<dbt::Kinds>();
  struct Row {
    const char* name;
    std::optional<std::vector<std::string>> servers;
  };
  const Row rows[] = {
      {"never", std::nullopt},
      {"empty", std::vector<std::string>{}},
      {"s1", std::vector<std::string>{"1"}},
      {"s12", std::vector<std::string>{"1", "2"}},
      {"s2", std::vector<std::string>{"2", "12"}},
      {"quote", std::vector<std::string>{"x' OR '1'='1"}},
  };
  for (const auto& r : rows) {
    dbt::Kinds k = NewKinds(1, r.name);
    k.ServerIDs = r.servers;
    ASSERT_TRUE(db().Insert(m, &k));
    dbt::Kinds back;
    ASSERT_TRUE(*db().FirstById(m, k.ID, &back));
    EXPECT_EQ(back.ServerIDs, r.servers) << r.name;
  }
  // Only the "never" row is NULL; an empty list is stored as "[]", not as NULL.
  EXPECT_EQ(*db().Count(m, "`server_ids` IS NULL"), 1);
  auto empty = db().Query("SELECT `server_ids` FROM `kinds` WHERE `name` = 'empty'");
  EXPECT_EQ(empty->rows[0][0].AsText(), "[]");

  auto names = [&](const Value& v) {
    std::set<std::string> out;
    db::SelectQuery q{db().JsonListContains("server_ids"), {v}, "", -1, 0};
    auto res = db().Select(m, q);
    EXPECT_TRUE(res) << (res ? "" : res.error().Text());
    if (res) for (auto& r : *res) out.insert(static_cast<dbt::Kinds*>(r.get())->Name);
    return out;
  };
  // Membership compares whole elements, not substrings, so "1" does not match "2","12". The
  // "never" row, whose list is NULL, is expected in every result.
  EXPECT_EQ(names("1"), (std::set<std::string>{"never", "s1", "s12"}));
  EXPECT_EQ(names("2"), (std::set<std::string>{"never", "s12", "s2"}));
  EXPECT_EQ(names("12"), (std::set<std::string>{"never", "s2"}));
  // The quote characters are matched as part of the value, so only the row holding that exact
  // element is found.
  EXPECT_EQ(names("x' OR '1'='1"), (std::set<std::string>{"never", "quote"}));
  EXPECT_EQ(names("9"), (std::set<std::string>{"never"}));
  EXPECT_EQ(names(Value(12)), (std::set<std::string>{"never", "s2"}));  // a number matches its text

  // Attachment lists and raw JSON keep their JSON text.
  dbt::Kinds k = NewKinds(2, "attach");
  k.Attach = {{1, 2, "a"}, {3, 4, "b"}};
  k.Extra.text = R"({"k":[1,2]})";
  ASSERT_TRUE(db().Insert(m, &k));
  dbt::Kinds back;
  ASSERT_TRUE(*db().FirstById(m, k.ID, &back));
  EXPECT_EQ(back.Attach, k.Attach);
  EXPECT_EQ(reflect::Parse(back.Extra.text).value(), reflect::Parse(k.Extra.text).value());
}

TEST_P(StoreTest, UpsertColumnsTransactionsAndIncrements) {
  Migrate();
  const auto& tm = MetaOf<dbt::Tok>();
  dbt::Tok t1{0, "first", 7, utils::FromUnixSeconds(1800000000), {}};
  // Keyed on user_id, a second upsert for user 7 updates only token and expire_at. It keeps the
  // first row's id and CreatedAt, and writes them back into t2.
  ASSERT_TRUE(db().Upsert(tm, &t1, "user_id", {"token", "expire_at"}));
  EXPECT_GT(t1.ID, 0);
  dbt::Tok t2{0, "second", 7, utils::FromUnixSeconds(1900000000), {}};
  ASSERT_TRUE(db().Upsert(tm, &t2, "user_id", {"token", "expire_at"}));
  EXPECT_EQ(t2.ID, t1.ID);
  EXPECT_EQ(t2.CreatedAt, t1.CreatedAt);
  EXPECT_EQ(t2.Token, "second");
  EXPECT_EQ(t2.ExpireAt, utils::FromUnixSeconds(1900000000));
  EXPECT_EQ(*db().Count(tm), 1);
  // Upserting on a column the model lacks is an error.
  EXPECT_FALSE(db().Upsert(tm, &t2, "nope", {}));

  const auto& m = MetaOf<dbt::Kinds>();
  dbt::Kinds k = NewKinds(1, "k");
  k.ExpireAt = utils::FromUnixSeconds(1800000000);
  ASSERT_TRUE(db().Insert(m, &k));
  utils::Time updated = k.UpdatedAt;
  // An empty Value sets the column to NULL. UpdateColumns leaves updated_at as it was, which is
  // checked below.
  EXPECT_EQ(*db().UpdateColumns(m, k.ID, {{"expire_at", Value()}}), 1);
  EXPECT_FALSE(db().UpdateColumns(m, k.ID, {{"no_such", Value(1)}}));
  dbt::Kinds back;
  ASSERT_TRUE(*db().FirstById(m, k.ID, &back));
  EXPECT_FALSE(back.ExpireAt.has_value());
  EXPECT_EQ(back.UpdatedAt, updated);

  // Atomic increment.
  ASSERT_TRUE(db().Exec("UPDATE `kinds` SET `level` = `level` + ? WHERE `id` = ?", {5, k.ID}));
  ASSERT_TRUE(*db().FirstById(m, k.ID, &back));
  EXPECT_EQ(back.Level, 5);

  // A failed transaction leaves nothing; a successful one commits.
  auto failed = db().Transaction([&](db::Session& s) -> errcode::Status {
    dbt::Kinds x = NewKinds(9, "tx");
    if (auto st = s.Insert(m, &x); !st) return st;
    return errcode::Unexpected(errcode::Errorf("abort"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(*db().Count(m, "`project_id` = 9"), 0);
  ASSERT_TRUE(db().Transaction([&](db::Session& s) -> errcode::Status {
    dbt::Kinds x = NewKinds(9, "tx");
    return s.Insert(m, &x);
  }));
  EXPECT_EQ(*db().Count(m, "`project_id` = 9"), 1);

  // Argument count mismatches and bad SQL are errors, not crashes.
  EXPECT_FALSE(db().Exec("UPDATE `kinds` SET `level` = ? WHERE `id` = ?", {1}));
  EXPECT_FALSE(db().Query("SELEC nonsense"));
}

TEST_P(StoreTest, ConcurrentWritersAllSucceed) {
  Migrate();
  const auto& m = MetaOf<dbt::Kinds>();
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        dbt::Kinds k = NewKinds(t, "w" + std::to_string(i));
        // Every fourth insert (i = 0, 4, 8, …) runs in a transaction with a follow-up update,
        // mixing transactions with plain inserts across threads; 8 × 40 = 320 rows are expected.
        errcode::Status st = (i % 4 == 0) ? db().Transaction([&](db::Session& s) -> errcode::Status {
          if (auto r = s.Insert(m, &k); !r) return r;
          auto n = s.Exec("UPDATE `kinds` SET `level` = `level` + 1 WHERE `id` = ?", {k.ID});
          if (!n) return errcode::Unexpected(n.error());
          return {};
        })
                                          : db().Insert(m, &k);
        if (!st) {
          failures++;
          // Only the first error text is kept, under the mutex, so the failure message stays
          // readable.
          std::lock_guard<std::mutex> g(mu);
          if (first_error.empty()) first_error = st.error().Text();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(*db().Count(m), kThreads * kEach);
  EXPECT_LE(db().OpenConnections(), 50);
}

TEST_P(StoreTest, PoolClosesConnectionsPastTheirLifetime) {
  db::OpenOptions o = tdb().options();
  // A second pool on the same database with 3 connections, each living 100 ms, shared by 6
  // threads, so callers must wait for connections.
  o.limits.max_open = 3;
  o.limits.max_lifetime = 100ms;
  auto small = db::DB::Open(o);
  ASSERT_TRUE(small);
  std::vector<std::thread> ts;
  std::atomic<int> max_seen{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        EXPECT_TRUE((*small)->Query("SELECT 1"));
        int n = (*small)->OpenConnections();
        if (n > max_seen) max_seen = n;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(max_seen.load(), 3);
  // Waits up to 50 × 20 ms = 1 s for connections past their lifetime to be closed.
  for (int i = 0; i < 50 && (*small)->OpenConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*small)->OpenConnections(), 0);
  EXPECT_TRUE((*small)->Query("SELECT 1"));  // a new connection is opened on demand
}

DBTEST_INSTANTIATE(StoreTest);

}  // namespace
