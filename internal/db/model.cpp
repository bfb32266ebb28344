/*
 * Turns a reflected record into table metadata and converts values between record fields and
 * database values. BuildMeta walks the fields in order: it derives each column name with
 * ColumnName, picks a storage kind from the field type, applies the field's tag items and collects
 * indexes. It then applies the id rule, finds the timestamp columns and throws std::logic_error on
 * any malformed model. Column::Get and Column::Set convert one field through ScalarGet and
 * ScalarSet, handling optionals and NULL. A mutex-guarded list holds the registered models.
 */
#include "internal/db/model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/db/timefmt.h"
#include "lib/reflect/json.h"

namespace db {

namespace {

using reflect::Kind;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIntKind(Kind k) { return reflect::IsSignedInt(k) || reflect::IsUnsignedInt(k); }

// Every model error names the record, the field and the raw tag text, and is thrown rather than
// returned.
[[noreturn]] void Bad(const reflect::Record& rec, const reflect::Field& f, std::string_view why) {
  throw std::logic_error(fmt::format("model {} field {}: {} (gorm tag \"{}\")", rec.name, f.name, why,
                                     f.tags.Get("gorm")));
}

// The type the column stores: an optional's element.
const reflect::TypeInfo* ValueType(const reflect::Field& f) {
  return f.type->kind == Kind::kOptional ? f.type->elem : f.type;
}

// Accepts only a whole, non-empty trimmed text: " 12" parses, while "12x" and "" do not.
// Out-of-range text fails in from_chars.
bool ParseInt(std::string_view s, int64_t& out) {
  s = Trim(s);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// strtod must consume the whole trimmed text without setting errno, so both "1e999" and "1.5x" are
// rejected.
bool ParseDouble(std::string_view s, double& out) {
  std::string t(Trim(s));
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() && errno == 0;
}

// Declared `type:` of a gorm tag: the storage kind it means, and its size for varchar.
bool ParseDeclaredType(std::string_view declared, StorageKind& kind, int& size) {
  // Example: " VARCHAR(64) " gives base varchar, argument 64, kind kVarchar and size 64.
  // "text(10)" fails, because only the integer kinds and datetime take an argument.
  std::string t = Lower(Trim(declared));
  std::string base = t;
  std::string arg;
  if (auto p = t.find('('); p != std::string::npos) {
    if (t.back() != ')') return false;
    base = t.substr(0, p);
    arg = t.substr(p + 1, t.size() - p - 2);
    if (arg.empty() || !std::all_of(arg.begin(), arg.end(), IsDigit)) return false;
  }
  if (base == "varchar" || base == "char") {
    if (arg.empty()) return false;
    kind = StorageKind::kVarchar;
    size = std::atoi(arg.c_str());
    return size > 0;
  }
  if (!arg.empty() && base != "int" && base != "bigint" && base != "tinyint" && base != "smallint" &&
      base != "mediumint" && base != "datetime") {
    return false;
  }
  if (base == "text" || base == "longtext" || base == "mediumtext") {
    kind = StorageKind::kText;
  } else if (base == "json") {
    kind = StorageKind::kJson;
  } else if (base == "int" || base == "integer" || base == "bigint" || base == "tinyint" || base == "smallint" ||
             base == "mediumint") {
    kind = StorageKind::kInteger;
  } else if (base == "boolean" || base == "bool") {
    kind = StorageKind::kBool;
  } else if (base == "double" || base == "float" || base == "real") {
    kind = StorageKind::kFloat;
  } else if (base == "datetime") {
    kind = StorageKind::kDateTime;
  } else {
    return false;
  }
  return true;
}

// Maps each storage kind to the field kinds it can hold: integer storage takes bools, float
// storage takes integers, and the text kinds hold strings, lists, records and raw JSON (lists and
// records as JSON text).
bool StorageFits(StorageKind s, Kind k) {
  switch (s) {
    case StorageKind::kInteger: return IsIntKind(k) || k == Kind::kBool;
    case StorageKind::kFloat: return reflect::IsFloat(k) || IsIntKind(k);
    case StorageKind::kBool: return k == Kind::kBool || IsIntKind(k);
    case StorageKind::kText:
    case StorageKind::kVarchar:
    case StorageKind::kJson:
      return k == Kind::kString || k == Kind::kList || k == Kind::kRecord || k == Kind::kJson;
    case StorageKind::kDateTime: return k == Kind::kTime;
  }
  return false;
}

// Accepts numbers, true/false/null in any case, and a single-quoted literal with no quote inside:
// "'abc'" passes, while "'it''s'" and "abc" fail. Migration pastes the text into DDL.
bool ValidDefault(std::string_view v) {
  if (v.empty()) return false;
  int64_t i;
  double d;
  if (ParseInt(v, i) || ParseDouble(v, d)) return true;
  std::string l = Lower(v);
  if (l == "true" || l == "false" || l == "null") return true;
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return v.substr(1, v.size() - 2).find('\'') == std::string_view::npos;
  }
  return false;
}

struct Initialism {
  std::string_view upper, cap;
};
// Longest first: at each position the first match wins.
constexpr Initialism kInitialisms[] = {
    {"UUID", "Uuid"}, {"JSON", "Json"}, {"HTTP", "Http"}, {"API", "Api"}, {"URL", "Url"},
    {"SQL", "Sql"},   {"UID", "Uid"},   {"ID", "Id"},     {"IP", "Ip"},
};

std::mutex g_registry_mu;
std::vector<const ModelMeta*> g_registry;  // protected by g_registry_mu

}  // namespace

// Works in two passes. First, each listed initialism is replaced by its capitalised form. Second,
// an underscore goes before an upper-case letter that follows a lower-case letter or digit, or
// that ends an upper-case run before a lower-case letter, and upper case is lowered. Example:
// "UserID" becomes "UserId", then "user_id"; "HTMLParser" becomes "html_parser".
std::string ColumnName(std::string_view name) {
  std::string v;
  for (size_t i = 0; i < name.size();) {
    bool replaced = false;
    for (const auto& in : kInitialisms) {
      if (name.substr(i, in.upper.size()) == in.upper) {
        v += in.cap;
        i += in.upper.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) v += name[i++];
  }
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (IsUpper(c)) {
      if (i > 0 && v[i - 1] != '_') {
        char prev = v[i - 1];
        bool next_lower = i + 1 < v.size() && IsLower(v[i + 1]);
        if (IsLower(prev) || IsDigit(prev) || (IsUpper(prev) && next_lower)) out += '_';
      }
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Column order follows field order. Several fields that name the same index merge into one
// multi-column index, with columns in field order, and they must agree on uniqueness.
ModelMeta BuildMeta(const reflect::Record& record, std::string table) {
  ModelMeta m;
  m.record = &record;
  m.table = std::move(table);
  if (m.table.empty()) throw std::logic_error(fmt::format("model {}: empty table name", record.name));
  std::map<std::string, size_t> index_pos;
  // index_pos maps an index name to its slot in m.indexes, so later fields append their column to
  // the same index.
  auto add_index = [&](const reflect::Field& f, const std::string& name, bool unique, const std::string& column) {
    auto it = index_pos.find(name);
    if (it == index_pos.end()) {
      index_pos[name] = m.indexes.size();
      m.indexes.push_back(Index{name, unique, {column}});
      return;
    }
    Index& idx = m.indexes[it->second];
    if (idx.unique != unique) Bad(record, f, fmt::format("index {} declared both unique and not unique", name));
    if (std::find(idx.columns.begin(), idx.columns.end(), column) != idx.columns.end()) {
      Bad(record, f, fmt::format("column named twice in index {}", name));
    }
    idx.columns.push_back(column);
  };

  for (const auto& f : record.fields) {
    std::string_view tag = f.tags.Get("gorm");
    // A tag of "-" keeps the field out of the table.
    if (Trim(tag) == "-") continue;
    Column c;
    c.field = &f;
    c.name = ColumnName(f.name);
    const reflect::TypeInfo* vt = ValueType(f);
    c.nullable = f.type->kind == Kind::kOptional;
    switch (vt->kind) {
      case Kind::kBool: c.kind = StorageKind::kBool; break;
      case Kind::kFloat32:
      case Kind::kFloat64: c.kind = StorageKind::kFloat; break;
      case Kind::kString: c.kind = StorageKind::kText; break;
      case Kind::kTime: c.kind = StorageKind::kDateTime; break;
      case Kind::kList:
      case Kind::kRecord:
      case Kind::kJson: c.kind = StorageKind::kJson; break;
      default:
        if (IsIntKind(vt->kind)) {
          c.kind = StorageKind::kInteger;
        } else {
          Bad(record, f, fmt::format("unsupported field type {}", f.type->name));
        }
    }
    if (vt->kind == Kind::kOptional) Bad(record, f, "nested optional");

    // Indexes are added only after the whole tag is read and the storage check has passed.
    std::vector<std::pair<std::string, std::string>> deferred_indexes;  // name, unique flag
    size_t start = 0;
    // Splits on ';' and trims each item. The `<=` test lets the last item run, empty items are
    // skipped, keys compare without case, and "key:value" items split at the first colon.
    while (start <= tag.size()) {
      size_t end = tag.find(';', start);
      if (end == std::string_view::npos) end = tag.size();
      std::string_view item = Trim(tag.substr(start, end - start));
      start = end + 1;
      if (item.empty()) continue;
      std::string_view key = item, val;
      bool has_val = false;
      if (auto p = item.find(':'); p != std::string_view::npos) {
        key = Trim(item.substr(0, p));
        val = Trim(item.substr(p + 1));
        has_val = true;
      }
      std::string k = Lower(key);
      if (k == "primarykey" && !has_val) {
        c.primary_key = true;
      } else if (k == "autoincrement" && !has_val) {
        c.auto_increment = true;
      } else if (k == "type" && has_val) {
        if (!ParseDeclaredType(val, c.kind, c.size)) Bad(record, f, fmt::format("unknown column type {}", val));
        c.declared_type = std::string(val);
      } else if (k == "size" && has_val) {
        int64_t n = 0;
        if (!ParseInt(val, n) || n <= 0 || n > 65535) Bad(record, f, fmt::format("bad size {}", val));
        c.kind = StorageKind::kVarchar;
        c.size = static_cast<int>(n);
      } else if (k == "default" && has_val) {
        if (!ValidDefault(val)) Bad(record, f, fmt::format("bad default {}", val));
        c.default_value = std::string(val);
      } else if (k == "not null" && !has_val) {
        c.not_null = true;
      } else if ((k == "index" || k == "uniqueindex") && (!has_val || !val.empty())) {
        if (has_val && val.find_first_of(",`'\" ") != std::string_view::npos) {
          Bad(record, f, fmt::format("bad index name {}", val));
        }
        std::string name = has_val ? std::string(val) : fmt::format("idx_{}_{}", m.table, c.name);
        deferred_indexes.emplace_back(name, k == "uniqueindex" ? "1" : "");
      } else if (k == "unique" && !has_val) {
        // unique alone makes a one-column unique index named uni_<table>_<column>.
        deferred_indexes.emplace_back(fmt::format("uni_{}_{}", m.table, c.name), "1");
      } else {
        Bad(record, f, fmt::format("unknown item {}", item));
      }
    }
    if (!StorageFits(c.kind, vt->kind)) {
      Bad(record, f, fmt::format("column type does not fit field type {}", f.type->name));
    }
    // A bool field is stored as boolean even when a type item named an integer kind.
    if (vt->kind == Kind::kBool) c.kind = StorageKind::kBool;
    for (auto& [name, unique] : deferred_indexes) {
      add_index(f, name, !unique.empty(), c.name);
      c.indexed = true;
    }
    // A primary key counts as indexed, so MysqlType gives a text key a bounded varchar type.
    if (c.primary_key) c.indexed = true;
    // Two fields that map to the same column name, such as UserID and UserId, are rejected.
    if (std::any_of(m.columns.begin(), m.columns.end(), [&](const Column& o) { return o.name == c.name; })) {
      Bad(record, f, fmt::format("duplicate column {}", c.name));
    }
    m.columns.push_back(std::move(c));
  }
  if (m.columns.empty()) throw std::logic_error(fmt::format("model {}: no persisted field", record.name));

  // The id rule: an integer, non-optional column named id becomes the auto-increment primary key
  // when it is declared primary or no column is. autoIncrement must then sit on a non-optional
  // integer primary key, and only one column may carry it.
  bool any_pk = std::any_of(m.columns.begin(), m.columns.end(), [](const Column& c) { return c.primary_key; });
  for (auto& c : m.columns) {
    // Needs both an integer field and integer storage, so an integer id declared with type:double
    // is not taken as the key.
    bool int_kind = IsIntKind(ValueType(*c.field)->kind) && c.kind == StorageKind::kInteger;
    if (c.name == "id" && int_kind && !c.nullable && (c.primary_key || !any_pk)) {
      c.primary_key = true;
      c.indexed = true;
      c.auto_increment = true;
    }
    if (c.auto_increment && (!int_kind || !c.primary_key || c.nullable)) {
      throw std::logic_error(
          fmt::format("model {} field {}: autoIncrement needs an integer primary key", record.name, c.field->name));
    }
  }
  if (std::count_if(m.columns.begin(), m.columns.end(), [](const Column& c) { return c.auto_increment; }) > 1) {
    throw std::logic_error(fmt::format("model {}: more than one autoIncrement column", record.name));
  }
  // Taken after the last push_back, so no reallocation can move the columns these pointers
  // address.
  for (const auto& c : m.columns) {
    if (c.name == "id") m.id = &c;
    // CreatedAt and UpdatedAt are recognised by field name, and only as non-optional time fields.
    if (c.field->name == "CreatedAt" && c.field->type->kind == Kind::kTime) m.created_at = &c;
    if (c.field->name == "UpdatedAt" && c.field->type->kind == Kind::kTime) m.updated_at = &c;
  }
  // A column named id is accepted only with an integer field kind, whether or not it became the
  // key.
  if (m.id && !IsIntKind(ValueType(*m.id->field)->kind)) {
    throw std::logic_error(fmt::format("model {}: the id column must be an integer", record.name));
  }
  return m;
}

// Returns 0 when the model has no id column or the value is not an integer, for example an empty
// optional id.
int64_t ModelMeta::GetId(const void* rec) const {
  if (!id) return 0;
  Value v = id->Get(rec);
  return v.IsInt() ? v.AsInt() : 0;
}

void ModelMeta::SetId(void* rec, int64_t v) const {
  if (id) (void)id->Set(rec, Value(v));
}

// Looks up by field name, while FindColumnByName looks up by column name; both scan the columns in
// order and return a pointer into them, or nullptr.
const Column* ModelMeta::FindColumn(std::string_view field_name) const {
  for (const auto& c : columns) {
    if (c.field->name == field_name) return &c;
  }
  return nullptr;
}

const Column* ModelMeta::FindColumnByName(std::string_view column_name) const {
  for (const auto& c : columns) {
    if (c.name == column_name) return &c;
  }
  return nullptr;
}

namespace {

// Integers of every width become int64 Values, and uint64 is cast, so values above INT64_MAX come
// out negative. Lists and records are dumped as JSON text, and an empty raw JSON becomes NULL.
Value ScalarGet(const reflect::TypeInfo* t, const void* p) {
  switch (t->kind) {
    case Kind::kBool: return Value(*static_cast<const bool*>(p));
    case Kind::kInt: return Value(*static_cast<const int*>(p));
    case Kind::kInt8: return Value(*static_cast<const int8_t*>(p));
    case Kind::kInt16: return Value(*static_cast<const int16_t*>(p));
    case Kind::kInt32: return Value(*static_cast<const int32_t*>(p));
    case Kind::kInt64: return Value(*static_cast<const int64_t*>(p));
    case Kind::kUint: return Value(*static_cast<const unsigned*>(p));
    case Kind::kUint8: return Value(*static_cast<const uint8_t*>(p));
    case Kind::kUint16: return Value(*static_cast<const uint16_t*>(p));
    case Kind::kUint32: return Value(*static_cast<const uint32_t*>(p));
    case Kind::kUint64: return Value(static_cast<int64_t>(*static_cast<const uint64_t*>(p)));
    case Kind::kFloat32: return Value(*static_cast<const float*>(p));
    case Kind::kFloat64: return Value(*static_cast<const double*>(p));
    case Kind::kString: return Value(*static_cast<const std::string*>(p));
    case Kind::kTime: return Value(*static_cast<const utils::Time*>(p));
    case Kind::kJson: {
      const auto& raw = *static_cast<const reflect::RawJson*>(p);
      return raw.text.empty() ? Value() : Value(raw.text);
    }
    case Kind::kList:
    case Kind::kRecord: return Value(reflect::Dump(reflect::ToJson(p, t)));
    default: return Value();
  }
}

template <class I>
void StoreInt(void* p, int64_t v) {
  *static_cast<I*>(p) = static_cast<I>(v);
}

// Converts a database value into the field at p of type t, accepting the forms drivers return.
// Bools come from numbers or "1"/"true"/"t"/"0"/"false"/"f"/empty text. Integers come from bools,
// reals or numeric text. Times come from time values, date-time text or unix seconds. Errors name
// the column, the value's literal and the field type.
errcode::Status ScalarSet(const Column& col, const reflect::TypeInfo* t, void* p, const Value& v) {
  auto fail = [&](std::string_view what) {
    return errcode::Unexpected(errcode::Errorf("column {}: cannot store {} {} into {}", col.name, what,
                                               SqlLiteral(v), t->name));
  };
  Kind k = t->kind;
  if (k == Kind::kBool) {
    bool b = false;
    if (v.IsBool()) {
      b = v.AsBool();
    } else if (v.IsInt()) {
      b = v.AsInt() != 0;
    } else if (v.IsDouble()) {
      b = v.AsDouble() != 0;
    } else if (v.IsText()) {
      std::string s = Lower(Trim(v.AsText()));
      if (s == "1" || s == "true" || s == "t") {
        b = true;
      } else if (s == "0" || s == "false" || s == "f" || s.empty()) {
        b = false;
      } else {
        return fail("text");
      }
    } else {
      return fail("value");
    }
    *static_cast<bool*>(p) = b;
    return {};
  }
  if (IsIntKind(k)) {
    int64_t i = 0;
    if (v.IsInt()) {
      i = v.AsInt();
    } else if (v.IsBool()) {
      i = v.AsBool() ? 1 : 0;
    } else if (v.IsDouble()) {
      // Reals are truncated toward zero: 3.9 stores 3 and -3.9 stores -3.
      i = static_cast<int64_t>(v.AsDouble());
    } else if (v.IsText()) {
      double d = 0;
      // Integer text is tried first, so large integers keep full precision; "2.5" falls back to
      // the real path and stores 2.
      if (!ParseInt(v.AsText(), i)) {
        if (!ParseDouble(v.AsText(), d)) return fail("text");
        i = static_cast<int64_t>(d);
      }
    } else {
      return fail("value");
    }
    // The int64 is narrowed to the field's width by static_cast, so 300 in an int8_t field becomes
    // 44; kUint64 takes the default branch.
    switch (k) {
      case Kind::kInt: StoreInt<int>(p, i); break;
      case Kind::kInt8: StoreInt<int8_t>(p, i); break;
      case Kind::kInt16: StoreInt<int16_t>(p, i); break;
      case Kind::kInt32: StoreInt<int32_t>(p, i); break;
      case Kind::kInt64: StoreInt<int64_t>(p, i); break;
      case Kind::kUint: StoreInt<unsigned>(p, i); break;
      case Kind::kUint8: StoreInt<uint8_t>(p, i); break;
      case Kind::kUint16: StoreInt<uint16_t>(p, i); break;
      case Kind::kUint32: StoreInt<uint32_t>(p, i); break;
      default: StoreInt<uint64_t>(p, i); break;
    }
    return {};
  }
  if (reflect::IsFloat(k)) {
    double d = 0;
    if (v.IsDouble()) {
      d = v.AsDouble();
    } else if (v.IsInt()) {
      d = static_cast<double>(v.AsInt());
    } else if (v.IsText()) {
      if (!ParseDouble(v.AsText(), d)) return fail("text");
    } else {
      return fail("value");
    }
    if (k == Kind::kFloat32) {
      *static_cast<float*>(p) = static_cast<float>(d);
    } else {
      *static_cast<double*>(p) = d;
    }
    return {};
  }
  // Any other value leaves the string unchanged; times are written in the SQLite text format.
  if (k == Kind::kString) {
    auto& s = *static_cast<std::string*>(p);
    if (v.IsText()) {
      s = v.AsText();
    } else if (v.IsInt()) {
      s = fmt::format("{}", v.AsInt());
    } else if (v.IsDouble()) {
      s = fmt::format("{}", v.AsDouble());
    } else if (v.IsBool()) {
      s.assign(1, v.AsBool() ? '1' : '0');
    } else if (v.IsTime()) {
      s = FormatSqliteTime(v.AsTime());
    }
    return {};
  }
  if (k == Kind::kTime) {
    auto& out = *static_cast<utils::Time*>(p);
    if (v.IsTime()) {
      out = v.AsTime();
    } else if (v.IsText()) {
      auto t2 = ParseDbTime(v.AsText());
      if (!t2) return fail("date-time text");
      out = *t2;
    } else if (v.IsInt()) {
      out = utils::FromUnixSeconds(v.AsInt());
    } else {
      return fail("value");
    }
    return {};
  }
  // Raw JSON fields take the text unparsed, while lists and records parse it and fill the field
  // through reflection.
  if (k == Kind::kJson) {
    if (!v.IsText()) return fail("value");
    static_cast<reflect::RawJson*>(p)->text = v.AsText();
    return {};
  }
  if (k == Kind::kList || k == Kind::kRecord) {
    if (!v.IsText()) return fail("value");
    auto j = reflect::Parse(v.AsText());
    if (!j) return errcode::Unexpected(errcode::Errorf("column {}: {}", col.name, j.error().Text()));
    if (auto st = reflect::FromJson(*j, p, t); !st) {
      return errcode::Unexpected(errcode::Errorf("column {}: {}", col.name, st.error().Text()));
    }
    return {};
  }
  return fail("value");
}

}  // namespace

// An empty optional gives NULL; otherwise the field or its element is converted by ScalarGet.
// Secret marking depends only on the column name.
Value Column::Get(const void* rec) const {
  const void* p = field->Ptr(rec);
  Value v;
  if (field->type->kind == Kind::kOptional) {
    if (field->type->has(p)) v = ScalarGet(field->type->elem, field->type->emplace(const_cast<void*>(p)));
  } else {
    v = ScalarGet(field->type, p);
  }
  // Passwords, their hashes and login tokens never reach the statement log.
  if (name.find("pass") != std::string::npos || name == "token") v.MarkSecret();
  return v;
}

// NULL empties an optional field. Any other value is converted into the optional's element, and a
// failed conversion leaves the optional empty rather than half set. For a plain field, NULL writes
// the type's zero value.
errcode::Status Column::Set(void* rec, const Value& v) const {
  void* p = field->Ptr(rec);
  const reflect::TypeInfo* t = field->type;
  if (t->kind == Kind::kOptional) {
    if (v.IsNull()) {
      t->reset(p);
      return {};
    }
    void* inner = t->emplace(p);
    auto st = ScalarSet(*this, t->elem, inner, v);
    if (!st) t->reset(p);
    return st;
  }
  if (v.IsNull()) {
    // Zero value of the field: a fresh record's member.
    auto zero = field->type;
    switch (zero->kind) {
      case Kind::kString: static_cast<std::string*>(p)->clear(); return {};
      case Kind::kTime: *static_cast<utils::Time*>(p) = utils::ZeroTime(); return {};
      case Kind::kJson: static_cast<reflect::RawJson*>(p)->text.clear(); return {};
      case Kind::kList: zero->resize(p, 0); return {};
      case Kind::kRecord: {
        const reflect::Record* r = zero->record();
        auto fresh = r->New();
        r->copy(p, fresh.get());
        return {};
      }
      // Numbers and bools get their zero by converting integer 0.
      default: return ScalarSet(*this, zero, p, Value(int64_t{0}));
    }
  }
  return ScalarSet(*this, t, p, v);
}

// Appends without checking for duplicates; RegisteredModels returns a copy taken under the lock,
// in registration order.
void RegisterMeta(const ModelMeta* meta) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  g_registry.push_back(meta);
}

std::vector<const ModelMeta*> RegisteredModels() {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  return g_registry;
}

}  // namespace db
