/*
 * Tests how model metadata is derived from reflected records and their gorm tags. It covers the
 * column-naming rule and the kinds, sizes, nullability, defaults, indexes and keys of the sample
 * models. It also checks value conversion between fields and db::Value, and the rejection of bad
 * declarations. MetaOf returns the metadata for a model type, while BuildMeta builds it from a
 * reflected record and a table name and throws std::logic_error on a tag it cannot accept.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/db/model.h"
#include "tests/unit/db/models.h"

namespace {

TEST(ColumnName, NamingRule) {
  // A run of capitals stays one word up to the capital that starts a lowercase word, so CDKeyId
  // splits into cd, key and id; a trailing s stays with its capital run, as in RoleIDs; digits
  // join the word before them, as in Level2.
  const std::pair<const char*, const char*> cases[] = {
      {"ProjectId", "project_id"},   {"ServerConfID", "server_conf_id"}, {"CreatedAt", "created_at"},
      {"DelayInvokeCreateHook", "delay_invoke_create_hook"},            {"ID", "id"},
      {"CDKeyId", "cd_key_id"},      {"RoleIDs", "role_ids"},            {"ServerIDs", "server_ids"},
      {"WType", "w_type"},           {"IP", "ip"},                        {"ApiAddr", "api_addr"},
      {"UserPass", "user_pass"},     {"Ccu", "ccu"},                      {"Key", "key"},
      {"Level2", "level2"},
  };
  for (auto [field, column] : cases) EXPECT_EQ(db::ColumnName(field), column) << field;
}

TEST(ModelMeta, DescribesColumnsIndexesAndKeys) {
  const db::ModelMeta& m = db::MetaOf<dbt::Kinds>();
  EXPECT_EQ(m.table, "kinds");
  ASSERT_NE(m.id, nullptr);
  EXPECT_TRUE(m.id->primary_key && m.id->auto_increment);
  EXPECT_EQ(m.FindColumn("Skip"), nullptr);  // gorm:"-"
  // Skip is tagged with a dash, so it is the one reflected field without a column.
  EXPECT_EQ(m.columns.size(), reflect::RecordOf<dbt::Kinds>().fields.size() - 1);

  // Looks up a column by field name and reports a missing one together with the field name.
  auto col = [&](const char* f) {
    const db::Column* c = m.FindColumn(f);
    EXPECT_NE(c, nullptr) << f;
    return c;
  };
  EXPECT_EQ(col("ServerConfID")->name, "server_conf_id");
  EXPECT_EQ(col("ServerConfID")->kind, db::StorageKind::kVarchar);
  // Sizes come from the type tag regardless of case: varchar(200) gives 200 and VARCHAR(50) gives
  // 50.
  EXPECT_EQ(col("ServerConfID")->size, 200);
  EXPECT_EQ(col("Code")->size, 50);
  // An untagged string becomes text and is not indexed; Name is indexed only through its
  // uniqueIndex tag.
  EXPECT_EQ(col("Note")->kind, db::StorageKind::kText);
  EXPECT_FALSE(col("Note")->indexed);
  EXPECT_TRUE(col("Name")->indexed);
  EXPECT_EQ(col("Enabled")->kind, db::StorageKind::kBool);
  EXPECT_EQ(col("Level")->kind, db::StorageKind::kInteger);
  // int(1) still maps to integer, and the default is kept as the tag text.
  EXPECT_EQ(col("Level")->default_value, "0");
  EXPECT_EQ(col("Ratio")->kind, db::StorageKind::kFloat);
  EXPECT_EQ(col("At")->kind, db::StorageKind::kDateTime);
  // Nullability follows std::optional: the plain At is not nullable, while the optional ExpireAt
  // and ServerIDs are.
  EXPECT_FALSE(col("At")->nullable);
  EXPECT_TRUE(col("ExpireAt")->nullable);
  EXPECT_EQ(col("ServerIDs")->kind, db::StorageKind::kJson);
  EXPECT_TRUE(col("ServerIDs")->nullable);
  // A RawJson field becomes JSON without any type tag.
  EXPECT_EQ(col("Extra")->kind, db::StorageKind::kJson);
  EXPECT_EQ(m.created_at, col("CreatedAt"));
  EXPECT_EQ(m.updated_at, col("UpdatedAt"));

  // Indexes are listed in the order their names first appear across the fields: idx_project_id and
  // idx_project_name from ProjectId, idx_server from ServerConfID, then the unnamed index on Code.
  ASSERT_EQ(m.indexes.size(), 4u);
  EXPECT_EQ(m.indexes[0].name, "idx_project_id");
  EXPECT_FALSE(m.indexes[0].unique);
  EXPECT_EQ(m.indexes[1].name, "idx_project_name");
  EXPECT_TRUE(m.indexes[1].unique);
  // A composite index keeps its columns in field order.
  EXPECT_EQ(m.indexes[1].columns, (std::vector<std::string>{"project_id", "name"}));
  EXPECT_EQ(m.indexes[2].name, "idx_server");
  EXPECT_EQ(m.indexes[3].name, "idx_kinds_code");  // default name

  EXPECT_EQ(db::MetaOf<dbt::NoId>().id, nullptr);
  dbt::NoId n;
  // Without an id column, GetId falls back to 0.
  EXPECT_EQ(db::MetaOf<dbt::NoId>().GetId(&n), 0);
  const db::ModelMeta& p = db::MetaOf<dbt::Proj>();
  // Proj has two primary-key columns, and only ID carries auto_increment.
  EXPECT_TRUE(p.FindColumn("Name")->primary_key);
  EXPECT_TRUE(p.FindColumn("ID")->auto_increment);
}

TEST(ModelMeta, FieldValuesRoundTripThroughColumns) {
  const db::ModelMeta& m = db::MetaOf<dbt::Kinds>();
  dbt::Kinds k;
  k.ID = 7;
  k.ServerIDs = std::vector<std::string>{"1", "2"};
  k.Attach = {{101, 2, "gem"}};
  k.UserPass = "hash";
  EXPECT_EQ(m.GetId(&k), 7);
  // JSON columns serialize through the element's json tags, so Item fields appear as id, num and
  // desc.
  EXPECT_EQ(m.FindColumn("ServerIDs")->Get(&k).AsText(), R"(["1","2"])");
  EXPECT_EQ(m.FindColumn("Attach")->Get(&k).AsText(), R"([{"id":101,"num":2,"desc":"gem"}])");
  // An empty optional and a default RawJson both read back as NULL.
  EXPECT_TRUE(m.FindColumn("ExpireAt")->Get(&k).IsNull());
  EXPECT_TRUE(m.FindColumn("Extra")->Get(&k).IsNull());
  // The UserPass value is flagged secret while Note's is not; secret values are the ones FillSql
  // masks.
  EXPECT_TRUE(m.FindColumn("UserPass")->Get(&k).secret());
  EXPECT_FALSE(m.FindColumn("Note")->Get(&k).secret());

  dbt::Kinds back;
  ASSERT_TRUE(m.FindColumn("Attach")->Set(&back, db::Value(R"([{"id":5,"num":1,"desc":"x"}])")));
  EXPECT_EQ(back.Attach, (std::vector<dbt::Item>{{5, 1, "x"}}));
  // Set converts across kinds: integer 1 becomes true, and the text 12 becomes the number 12.
  ASSERT_TRUE(m.FindColumn("Enabled")->Set(&back, db::Value(int64_t{1})));
  EXPECT_TRUE(back.Enabled);
  ASSERT_TRUE(m.FindColumn("Level")->Set(&back, db::Value("12")));
  EXPECT_EQ(back.Level, 12);
  // Set reports failure through its result, rather than throwing, when the text is not valid JSON
  // or not a readable time.
  auto bad = m.FindColumn("Attach")->Set(&back, db::Value("not json"));
  EXPECT_FALSE(bad);
  EXPECT_FALSE(m.FindColumn("At")->Set(&back, db::Value("yesterday")));
}

// Each BadTag record carries a single declaration that BuildMeta must refuse; the reason is noted
// where each one is checked.
struct BadTag1 { int64_t ID = 0; std::string A; };
REFLECT_RECORD(BadTag1, RF(ID), RF(A, R"(gorm:"indx:foo")"))
struct BadTag2 { int64_t ID = 0; std::string A; };
REFLECT_RECORD(BadTag2, RF(ID), RF(A, R"(gorm:"type:varchar")"))
struct BadTag3 { int64_t ID = 0; int A = 0; };
REFLECT_RECORD(BadTag3, RF(ID), RF(A, R"(gorm:"type:datetime")"))
struct BadTag4 { int64_t ID = 0; std::string A; };
REFLECT_RECORD(BadTag4, RF(ID), RF(A, R"(gorm:"autoIncrement")"))
struct BadTag5 { int64_t ID = 0; int A = 0; };
REFLECT_RECORD(BadTag5, RF(ID), RF(A, R"(gorm:"default:1; drop table x")"))
struct BadTag6 { int64_t ID = 0; std::vector<uint8_t> A; };
REFLECT_RECORD(BadTag6, RF(ID), RF(A))
struct BadTag7 { int64_t ID = 0; std::string A; std::string B; };
REFLECT_RECORD(BadTag7, RF(ID), RF(A, R"(gorm:"uniqueIndex:ab")"), RF(B, R"(gorm:"index:ab")"))

TEST(ModelMeta, BadTagsFailAtStartUp) {
  EXPECT_THROW(db::BuildMeta(reflect::RecordOf<BadTag1>(), "t"), std::logic_error);  // unknown item
  EXPECT_THROW(db::BuildMeta(reflect::RecordOf<BadTag2>(), "t"), std::logic_error);  // varchar without size
  EXPECT_THROW(db::BuildMeta(reflect::RecordOf<BadTag3>(), "t"), std::logic_error);  // type does not fit
  EXPECT_THROW(db::BuildMeta(reflect::RecordOf<BadTag4>(), "t"), std::logic_error);  // autoIncrement on text
  EXPECT_THROW(db::BuildMeta(reflect::RecordOf<BadTag5>(), "t"), std::logic_error);  // bad default
  EXPECT_THROW(db::BuildMeta(reflect::RecordOf<BadTag6>(), "t"), std::logic_error);  // unsupported kind
  EXPECT_THROW(db::BuildMeta(reflect::RecordOf<BadTag7>(), "t"), std::logic_error);  // unique mismatch
}

}  // namespace
