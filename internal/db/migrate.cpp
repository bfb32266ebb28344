/*
 * Creates or extends the schema of the given models. For each model, Migrate asks the catalog
 * (sqlite_master or information_schema) whether the table exists. It then either creates the table
 * from CreateTableSql or adds each missing column with ALTER TABLE. Next it creates each declared
 * index that is not yet present, under the name IndexName picks. Column types come from
 * per-dialect mappings of the storage kind; nothing is dropped or retyped. Errors reporting an
 * existing object are skipped, so a repeated run does not fail.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/db/db.h"

namespace db {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matched by substring of the driver's error text; any other error counts as a real failure.
bool AlreadyExists(const errcode::Error& e) {
  std::string t = e.Text();
  return t.find("there is already a table named") != std::string::npos ||
         t.find("already exists") != std::string::npos;
}

bool InAutoPk(const ModelMeta& meta) {
  return std::any_of(meta.columns.begin(), meta.columns.end(), [](const Column& c) { return c.auto_increment; });
}

// A declared integer or float type is kept as written. Otherwise integers become bigint, unsigned
// when the field (or the optional's element) is unsigned. Example: a uint32 field with no type
// item gives "bigint unsigned".
std::string MysqlType(const Column& c) {
  std::string declared = Lower(c.declared_type);
  switch (c.kind) {
    case StorageKind::kInteger:
      if (!declared.empty()) return c.declared_type;
      return reflect::IsUnsignedInt(c.field->type->kind == reflect::Kind::kOptional ? c.field->type->elem->kind
                                                                                      : c.field->type->kind)
                 ? "bigint unsigned"
                 : "bigint";
    case StorageKind::kFloat: return declared.empty() ? "double" : c.declared_type;
    case StorageKind::kBool: return "boolean";
    case StorageKind::kText:
      // An index or key needs a bounded length; 191 characters of utf8mb4 fit every key limit.
      if (c.indexed) return "varchar(191)";
      return declared == "mediumtext" ? "mediumtext" : "longtext";
    case StorageKind::kVarchar: return declared.empty() ? fmt::format("varchar({})", c.size) : c.declared_type;
    case StorageKind::kDateTime:
      // A declared type with a precision, such as datetime(6), is kept; anything else gets
      // millisecond precision.
      return declared.find('(') != std::string::npos ? c.declared_type : std::string("datetime(3)");
    case StorageKind::kJson: return "json";
  }
  return "longtext";
}

std::string SqliteType(const Column& c) {
  switch (c.kind) {
    case StorageKind::kInteger: return "integer";
    case StorageKind::kFloat: return "real";
    case StorageKind::kBool: return "numeric";
    case StorageKind::kText: return "text";
    case StorageKind::kVarchar: return fmt::format("varchar({})", c.size);
    case StorageKind::kDateTime: return "datetime";
    case StorageKind::kJson: return "text";
  }
  return "text";
}

// in_create is false for ADD COLUMN, where the primary-key and auto-increment clauses are left
// out.
std::string ColumnDef(Dialect d, const ModelMeta& meta, const Column& c, bool in_create) {
  std::string def = Quote(c.name) + " ";
  if (d == Dialect::kSqlite) {
    // Returns early: this column needs no further clauses, and CreateTableSql adds no separate
    // PRIMARY KEY clause for it.
    if (c.auto_increment && in_create) return def + "integer PRIMARY KEY AUTOINCREMENT";
    def += SqliteType(c);
  } else {
    def += MysqlType(c);
    if (c.primary_key && in_create) def += " NOT NULL";
    if (c.auto_increment && in_create) def += " AUTO_INCREMENT";
  }
  (void)meta;
  // Avoids repeating NOT NULL on a MySQL primary key, which already got one just above.
  if (c.not_null && !(c.primary_key && d == Dialect::kMysql && in_create)) def += " NOT NULL";
  // The default text is pasted as is. BuildMeta only accepts numbers, true, false, null or a
  // single-quoted text without inner quotes.
  if (!c.default_value.empty()) def += " DEFAULT " + c.default_value;
  return def;
}

std::string CreateTableSql(Dialect d, const ModelMeta& meta) {
  std::string body;
  for (const auto& c : meta.columns) {
    if (!body.empty()) body += ",";
    body += ColumnDef(d, meta, c, true);
  }
  std::vector<std::string> pk;
  for (const auto& c : meta.columns) {
    if (c.primary_key) pk.push_back(Quote(c.name));
  }
  // SQLite: an auto-increment column is the whole primary key by itself.
  bool sqlite_auto = d == Dialect::kSqlite && InAutoPk(meta);
  // Example: columns a and b both marked primary on MySQL give ",PRIMARY KEY (`a`,`b`)".
  if (!pk.empty() && !sqlite_auto) body += fmt::format(",PRIMARY KEY ({})", fmt::join(pk, ","));
  return fmt::format("CREATE TABLE {} ({})", Quote(meta.table), body);
}

}  // namespace

std::string DB::IndexName(const ModelMeta& meta, const Index& index,
                          const std::vector<const ModelMeta*>& models) const {
  // Counts the listed models that declare an index of this name, adding meta itself when it is not
  // in the list, and notes whether the name equals any table. Example: on SQLite, tables users and
  // groups that both declare idx_name get users_idx_name and groups_idx_name.
  if (dialect_ != Dialect::kSqlite) return index.name;
  int tables_declaring = 0;
  bool names_table = false;
  bool meta_listed = false;
  for (const ModelMeta* m : models) {
    if (m == &meta || m->table == meta.table) meta_listed = true;
    if (m->table == index.name) names_table = true;
    if (std::any_of(m->indexes.begin(), m->indexes.end(), [&](const Index& i) { return i.name == index.name; })) {
      ++tables_declaring;
    }
  }
  if (!meta_listed) ++tables_declaring;
  if (meta.table == index.name) names_table = true;
  if (tables_declaring > 1 || names_table) return meta.table + "_" + index.name;
  return index.name;
}

errcode::Status DB::Migrate(const std::vector<const ModelMeta*>& models) {
  auto run = [&](const std::string& sql) -> errcode::Status {
    auto r = Exec(sql);
    if (!r && !AlreadyExists(r.error())) return errcode::Unexpected(r.error());
    return {};
  };
  for (const ModelMeta* meta : models) {
    const std::string& t = meta->table;
    errcode::Result<QueryResult> exists =
        dialect_ == Dialect::kSqlite
            ? Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {t})
            : Query("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?",
                    {t});
    if (!exists) return errcode::Unexpected(exists.error());
    // count(*) must come back as an integer above 0; any other shape counts as a missing table.
    bool have = !exists->rows.empty() && exists->rows[0][0].IsInt() && exists->rows[0][0].AsInt() > 0;
    if (!have) {
      if (auto st = run(CreateTableSql(dialect_, *meta)); !st) return st;
    } else {
      auto cols = dialect_ == Dialect::kSqlite
                      ? Query(fmt::format("PRAGMA table_info({})", Quote(t)))
                      : Query("SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
                              "AND table_name = ?",
                              {t});
      if (!cols) return errcode::Unexpected(cols.error());
      size_t name_pos = dialect_ == Dialect::kSqlite ? 1 : 0;
      std::set<std::string> existing;
      for (const auto& row : cols->rows) {
        if (row.size() > name_pos && row[name_pos].IsText()) existing.insert(Lower(row[name_pos].AsText()));
      }
      for (const auto& c : meta->columns) {
        // Compared in lower case, so a column that differs only by case counts as present.
        if (existing.count(Lower(c.name))) continue;
        if (auto st = run(fmt::format("ALTER TABLE {} ADD COLUMN {}", Quote(t), ColumnDef(dialect_, *meta, c, false)));
            !st) {
          return st;
        }
      }
    }
    auto idx = dialect_ == Dialect::kSqlite
                   ? Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", {t})
                   : Query("SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
                           "DATABASE() AND table_name = ?",
                           {t});
    if (!idx) return errcode::Unexpected(idx.error());
    std::set<std::string> have_idx;
    for (const auto& row : idx->rows) {
      if (!row.empty() && row[0].IsText()) have_idx.insert(Lower(row[0].AsText()));
    }
    for (const auto& index : meta->indexes) {
      std::string name = IndexName(*meta, index, models);
      // An index found under the chosen name, in any case, is left as is, even if its columns
      // differ from the declaration.
      if (have_idx.count(Lower(name))) continue;
      std::vector<std::string> cols;
      for (const auto& c : index.columns) cols.push_back(Quote(c));
      std::string sql = fmt::format("CREATE {}INDEX {} ON {} ({})", index.unique ? "UNIQUE " : "", Quote(name),
                                    Quote(t), fmt::join(cols, ","));
      // Creation errors that report an existing index are skipped, so the following indexes still
      // get created.
      if (auto r = Exec(sql); !r) {
        // MySQL names an existing index "Duplicate key name".
        if (AlreadyExists(r.error()) || r.error().Text().find("Duplicate key name") != std::string::npos) continue;
        return errcode::Unexpected(r.error());
      }
    }
  }
  return {};
}

}  // namespace db
