#pragma once
// Model metadata: one type-erased description per persisted record type, built once from
// its reflect::Record and its table name, read by migration, the statements of db.h and
// the resource engine.
//
// A record type declares its table next to its REFLECT_RECORD (found by ADL):
//
//   inline const char* TableName(const Ban*) { return "ban"; }
//
// The storage of a field is described by its `gorm` tag only, a list of items separated
// by ';' (nothing else is accepted; a bad tag throws std::logic_error at start-up):
//
//   -                     not persisted
//   primaryKey            part of the primary key; an integer primary key field named ID
//                         is auto-incremented
//   autoIncrement         auto-incremented (an integer primary key)
//   type:<sql type>       declared column type, one of: varchar(N), char(N), text,
//                         longtext, mediumtext, json, int, int(N), bigint, tinyint(N),
//                         smallint, boolean, bool, double, float, datetime, datetime(N)
//                         (letter case free); MySQL uses it as written (text widened to
//                         longtext), SQLite maps it to its own kinds
//   size:N                a text column is varchar(N)
//   default:<literal>     column default: a number, true/false, or a 'quoted' text
//   not null              the column is NOT NULL (give a default too)
//   index                 an index named idx_<table>_<column>
//   index:<name>          an index with that name; fields naming the same index form a
//                         composite index in field order
//   uniqueIndex           a unique index named idx_<table>_<column>
//   uniqueIndex:<name>    a unique index with that name (composite as above)
//   unique                a unique index named uni_<table>_<column>
//
// (A tag whose text ends in `)"`, e.g. gorm:"type:varchar(255)", needs a raw-string
// delimiter: R"t(gorm:"type:varchar(255)")t".)
//
// Storage kinds follow the field's C++ kind unless `type` says otherwise: bool is
// boolean, integers are 64-bit integers, floats are doubles, std::string is unbounded
// text (varchar(191) on MySQL when indexed or part of the key), utils::Time is a
// date-time, std::optional<X> is X made nullable, lists, records and RawJson are json
// (JSON text; a never-set optional list is NULL).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/value.h"
#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"

namespace db {

enum class StorageKind : uint8_t {
  kInteger,   // bigint / integer
  kFloat,     // double / real
  kBool,      // boolean / numeric
  kText,      // longtext / text; varchar(191) on MySQL when indexed or in the key
  kVarchar,   // varchar(size)
  kDateTime,  // datetime(3) / datetime
  kJson,      // json / text: the JSON text of a list, record or RawJson
};

struct Column {
  const reflect::Field* field = nullptr;
  std::string name;          // snake case of the field name
  StorageKind kind = StorageKind::kText;
  int size = 0;              // kVarchar: N
  std::string declared_type; // the `type` item as written, or empty
  std::string default_value; // SQL literal, or empty
  bool primary_key = false;
  bool auto_increment = false;
  bool nullable = false;     // std::optional: NULL when absent
  bool not_null = false;
  bool indexed = false;      // part of an index or of the primary key

  // The field's value in `rec` as a bound value (secret for columns named like "pass").
  Value Get(const void* rec) const;
  // Stores a column value read from the database into the field of `rec`.
  // NULL makes the field its zero value (an optional: absent).
  errcode::Status Set(void* rec, const Value& v) const;
};

struct Index {
  std::string name;  // as declared
  bool unique = false;
  std::vector<std::string> columns;  // column names in field order
};

struct ModelMeta {
  const reflect::Record* record = nullptr;
  std::string table;
  std::vector<Column> columns;  // persisted fields in declaration order
  std::vector<Index> indexes;   // in order of first declaration
  const Column* id = nullptr;   // the `id` column, or none
  const Column* created_at = nullptr;  // CreatedAt (utils::Time), or none
  const Column* updated_at = nullptr;  // UpdatedAt (utils::Time), or none

  // The row id of a record (0 for a table without id).
  int64_t GetId(const void* rec) const;
  void SetId(void* rec, int64_t id) const;
  // The column of a field name, or nullptr.
  const Column* FindColumn(std::string_view field_name) const;
  // The column with a column name, or nullptr.
  const Column* FindColumnByName(std::string_view column_name) const;
  // A fresh zero record.
  std::shared_ptr<void> New() const { return record->New(); }
};

// `ProjectId` -> `project_id`, `ServerConfID` -> `server_conf_id`, `ID` -> `id`.
std::string ColumnName(std::string_view field_name);

// Builds the metadata; throws std::logic_error on a bad `gorm` tag or an unsupported kind.
ModelMeta BuildMeta(const reflect::Record& record, std::string table);

template <class T>
concept Model = reflect::Reflected<T> && requires(const T* p) {
  { TableName(p) } -> std::convertible_to<std::string_view>;
};

template <Model T>
const ModelMeta& MetaOf() {
  static const ModelMeta m = BuildMeta(reflect::RecordOf<T>(), std::string(TableName(static_cast<const T*>(nullptr))));
  return m;
}

// The registry of persisted record types, in registration order (the migration order).
void RegisterMeta(const ModelMeta* meta);
std::vector<const ModelMeta*> RegisteredModels();

template <Model... Ts>
void RegisterTableModels() {
  (RegisterMeta(&MetaOf<Ts>()), ...);
}

}  // namespace db
