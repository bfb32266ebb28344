/*
 * Implements the runtime side of record descriptions: parsing field tag text into key/value pairs,
 * deriving each field's JSON key and flags, and rendering any described value as text. Tags::Parse
 * runs inside detail::MakeField, so a bad tag or an unknown tag key throws std::logic_error when a
 * record description is built. Sprint walks a TypeInfo tree recursively. It dispatches on Kind and
 * reaches values through untyped pointers using the function pointers TypeInfo stores: size/at for
 * lists, has/emplace for optionals and record() for nested records.
 */
#include "lib/reflect/reflect.h"

#include <algorithm>
#include <stdexcept>

namespace reflect {

namespace {

// Tag keys the system uses; anything else is a typo in a record description.
constexpr std::string_view kKnownTags[] = {
    "json",     "env",         "default",  "desc",       "required", "name",
    "readonly", "choices",     "multi_choice", "uneditable", "big_column", "where",
    "type",     "server_use",  "gorm",     "binding",    "form",     "uri",
};

// Linear scan of the fixed list. Parse does not reject a repeated key, and Get and Has only ever
// see its first occurrence.
bool KnownTag(std::string_view key) {
  return std::find(std::begin(kKnownTags), std::end(kKnownTags), key) != std::end(kKnownTags);
}

}  // namespace

bool IsSignedInt(Kind k) {
  return k == Kind::kInt || k == Kind::kInt8 || k == Kind::kInt16 || k == Kind::kInt32 || k == Kind::kInt64;
}
bool IsUnsignedInt(Kind k) {
  return k == Kind::kUint || k == Kind::kUint8 || k == Kind::kUint16 || k == Kind::kUint32 ||
         k == Kind::kUint64;
}
bool IsFloat(Kind k) { return k == Kind::kFloat32 || k == Kind::kFloat64; }

// Names are not unique: kTime and kRecord both report "struct", and kList, kBytes and kJson all
// report "slice". The final "invalid" is reached only for a value outside the enumerators.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint: return "uint";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kString: return "string";
    case Kind::kTime: return "struct";
    case Kind::kOptional: return "ptr";
    case Kind::kList: return "slice";
    case Kind::kBytes: return "slice";
    case Kind::kRecord: return "struct";
    case Kind::kJson: return "slice";
  }
  return "invalid";
}

// Hand-written scanner that loops over three steps: skip spaces, read a key ending at ':', then
// read a double-quoted value. For example `json:"a" required:"true"` yields ("json","a") then
// ("required","true"). Empty or all-space text yields no pairs.
Tags Tags::Parse(std::string_view text) {
  Tags t;
  t.text_ = std::string(text);
  size_t i = 0;
  // Every error path throws, so the loop needs no error flag. The message quotes the whole tag
  // text.
  auto fail = [&](std::string_view why) {
    throw std::logic_error(fmt::format("bad field tag `{}`: {}", text, why));
  };
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size()) break;
    size_t key_start = i;
    while (i < text.size() && text[i] > ' ' && text[i] != ':' && text[i] != '"') ++i;
    if (i == key_start || i >= text.size() || text[i] != ':') fail("expected key:");
    std::string key(text.substr(key_start, i - key_start));
    ++i;
    if (i >= text.size() || text[i] != '"') fail("expected quoted value");
    ++i;
    std::string value;
    while (i < text.size() && text[i] != '"') {
      // A backslash takes the next character: n and t become newline and tab, and anything else,
      // such as a quote or a backslash, is kept literally. A backslash at the very end is kept as
      // is, and the value then fails as unterminated.
      if (text[i] == '\\' && i + 1 < text.size()) {
        ++i;
        char c = text[i];
        value += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      } else {
        value += text[i];
      }
      ++i;
    }
    if (i >= text.size()) fail("unterminated value");
    ++i;
    // The key is checked only after its value has parsed, so a syntax error is reported ahead of
    // an unknown key.
    if (!KnownTag(key)) fail(fmt::format("unknown tag key {}", key));
    t.pairs_.emplace_back(std::move(key), std::move(value));
  }
  return t;
}

// A missing key and an empty value both return an empty view; Has tells them apart.
std::string_view Tags::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool Tags::Has(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return true;
  }
  return false;
}

// Matches the declared member name, not the JSON key. Returns nullptr when absent; the pointer
// refers into fields.
const Field* Record::Find(std::string_view field_name) const {
  for (const auto& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

namespace detail {

// Examples: json:"user_name,omitempty" gives key user_name with omit_empty set, and
// json:",omitempty" keeps the field name as key. json:"-" sets skip, but json:"-," gives key "-"
// without skip because j is not exactly "-". No json tag means the field name is the key.
Field MakeField(std::string_view name, std::string_view tags, const TypeInfo* type, void* (*access)(void*)) {
  Field f;
  f.name = std::string(name);
  f.tags = Tags::Parse(tags);
  std::string_view j = f.tags.Get("json");
  size_t comma = j.find(',');
  std::string_view key = j.substr(0, comma);
  f.json_key = key.empty() ? f.name : std::string(key);
  f.json_skip = j == "-";
  // omitempty is matched as a substring anywhere after the first comma, so "x,string,omitempty"
  // also sets it.
  f.json_omit_empty = comma != std::string_view::npos && j.substr(comma + 1).find("omitempty") != std::string_view::npos;
  f.type = type;
  f.access = access;
  return f;
}

TypeInfo MakeScalar(Kind kind, std::string name) {
  TypeInfo t;
  t.kind = kind;
  t.name = std::move(name);
  return t;
}

}  // namespace detail

namespace {

// fmt's "{}" gives the shortest text that reads back exactly. kFloat32 values are narrowed back to
// float first, so 0.1f prints "0.1" rather than its longer double expansion.
std::string FormatFloat(double v, bool is32) {
  // Shortest text that reads back as the same value, like %v of a float.
  std::string s = is32 ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
  return s;
}

// Appends to out. v must point to an object of the C++ type that t describes. plus adds field
// names at every nesting level, not just the top.
void SprintTo(std::string& out, const void* v, const TypeInfo* t, bool plus) {
  switch (t->kind) {
    case Kind::kBool: out += *static_cast<const bool*>(v) ? "true" : "false"; return;
    case Kind::kInt: out += fmt::format("{}", *static_cast<const int*>(v)); return;
    case Kind::kInt8: out += fmt::format("{}", *static_cast<const int8_t*>(v)); return;
    case Kind::kInt16: out += fmt::format("{}", *static_cast<const int16_t*>(v)); return;
    case Kind::kInt32: out += fmt::format("{}", *static_cast<const int32_t*>(v)); return;
    case Kind::kInt64: out += fmt::format("{}", *static_cast<const int64_t*>(v)); return;
    case Kind::kUint: out += fmt::format("{}", *static_cast<const unsigned*>(v)); return;
    // fmt formats uint8_t as an integer, so byte 65 prints "65", not a character.
    case Kind::kUint8: out += fmt::format("{}", *static_cast<const uint8_t*>(v)); return;
    case Kind::kUint16: out += fmt::format("{}", *static_cast<const uint16_t*>(v)); return;
    case Kind::kUint32: out += fmt::format("{}", *static_cast<const uint32_t*>(v)); return;
    case Kind::kUint64: out += fmt::format("{}", *static_cast<const uint64_t*>(v)); return;
    case Kind::kFloat32: out += FormatFloat(*static_cast<const float*>(v), true); return;
    case Kind::kFloat64: out += FormatFloat(*static_cast<const double*>(v), false); return;
    case Kind::kString: out += *static_cast<const std::string*>(v); return;
    // Local wall time to the second, then a numeric offset. An offset of -19800 s gives sign '-',
    // 19800/3600=5 hours and (19800%3600)/60=30 minutes, so " -0530".
    case Kind::kTime: {
      auto tm = *static_cast<const utils::Time*>(v);
      auto p = utils::ToLocal(tm);
      long off = p.gmtoff;
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      out += utils::FormatLocal(tm, "%Y-%m-%d %H:%M:%S");
      out += fmt::format(" {}{:02d}{:02d}", sign, off / 3600, (off % 3600) / 60);
      return;
    }
    case Kind::kJson: {
      const auto& raw = *static_cast<const RawJson*>(v);
      // Empty text prints "null", matching how an absent RawJson is encoded.
      out += raw.text.empty() ? "null" : raw.text;
      return;
    }
    case Kind::kOptional:
      if (!t->has(v)) {
        out += "<nil>";
      } else {
        // has(v) was true, so emplace here only returns the contained value and creates nothing.
        SprintTo(out, t->emplace(const_cast<void*>(v)), t->elem, plus);
      }
      return;
    case Kind::kBytes:
    case Kind::kList: {
      out += '[';
      size_t n = t->size(v);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        void* e = t->at(const_cast<void*>(v), i);
        // Bytes print as decimal numbers, so {1,2} renders "[1 2]". An empty list renders "[]".
        if (t->kind == Kind::kBytes) {
          out += fmt::format("{}", *static_cast<const uint8_t*>(e));
        } else {
          SprintTo(out, e, t->elem, plus);
        }
      }
      out += ']';
      return;
    }
    case Kind::kRecord: {
      const Record* r = t->record();
      out += '{';
      bool first = true;
      // Fields render in declaration order. Tags are not consulted, so json_skip fields are
      // printed too. With plus a record renders as {UserName:bob UserPass:x}.
      for (const auto& f : r->fields) {
        if (!first) out += ' ';
        first = false;
        if (plus) {
          out += f.name;
          out += ':';
        }
        SprintTo(out, f.Ptr(v), f.type, plus);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Sprint(const void* value, const TypeInfo* type, bool plus) {
  std::string out;
  SprintTo(out, value, type, plus);
  return out;
}

}  // namespace reflect
