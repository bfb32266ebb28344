#pragma once
// The one description of a record's fields, read by every generic mechanism: JSON
// encoding, query-string parsing, boot flags, model metadata and "%+v" rendering.
//
// A record is described once, next to its struct, one line per field with its tags
// in the usual tag syntax:
//
//   struct LoginReq { std::string UserName; std::string UserPass; };
//   REFLECT_RECORD(LoginReq,
//       RF(UserName, R"(json:"user_name" required:"true")"),
//       RF(UserPass, R"(json:"user_pass")"));
//
// Tags are parsed when the description is first used; a malformed tag or an unknown tag
// key throws std::logic_error (a definition error, found by the first test or start-up).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/utils/time.h"

namespace reflect {

enum class Kind : uint8_t {
  kBool,
  kInt,  // machine word
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kTime,      // utils::Time
  kOptional,  // std::optional<T>: absent is JSON null
  kList,      // std::vector<T>
  kBytes,     // std::vector<uint8_t>: Base64 text in JSON
  kRecord,    // a described record
  kJson,      // RawJson: any JSON value
};

bool IsSignedInt(Kind k);
bool IsUnsignedInt(Kind k);
bool IsFloat(Kind k);
// The kind's name as a Go-like type would report it ("int64", "string", "slice", "struct").
std::string_view KindName(Kind k);

// Any JSON value, kept as its compact JSON text ("" means absent, encoded as null).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// Parsed tags of one field: key:"value" pairs in declaration order.
class Tags {
 public:
  Tags() = default;
  // Throws std::logic_error on a syntax error or an unknown key.
  static Tags Parse(std::string_view text);
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // A flag tag is on only when its value is exactly "true".
  bool Flag(std::string_view key) const { return Get(key) == "true"; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Record;

struct TypeInfo {
  Kind kind;
  std::string name;  // "int", "string", "Time", "[]string", the record's name, ...
  const TypeInfo* elem = nullptr;             // kOptional, kList
  const Record* (*record)() = nullptr;        // kRecord
  // kList and kBytes
  size_t (*size)(const void*) = nullptr;
  void* (*at)(void*, size_t) = nullptr;
  void (*resize)(void*, size_t) = nullptr;
  // kOptional
  bool (*has)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;  // makes a zero value when absent; returns it
  void (*reset)(void*) = nullptr;
};

struct Field {
  std::string name;
  Tags tags;
  const TypeInfo* type = nullptr;
  void* (*access)(void*) = nullptr;

  // Worked out once from the json tag, since every encode and decode reads them.
  std::string json_key;       // the json tag up to its first comma; the field name without one
  bool json_skip = false;     // json:"-" (but json:"-," names the key "-")
  bool json_omit_empty = false;

  void* Ptr(void* record) const { return access(record); }
  const void* Ptr(const void* record) const { return access(const_cast<void*>(record)); }
  const std::string& JsonKey() const { return json_key; }
  bool JsonOmitEmpty() const { return json_omit_empty; }
  bool JsonSkip() const { return json_skip; }
};

struct Record {
  std::string name;
  std::vector<Field> fields;
  const TypeInfo* type = nullptr;
  size_t size = 0;
  void* (*create)() = nullptr;                       // a new zero record
  void (*destroy)(void*) = nullptr;
  void (*copy)(void* dst, const void* src) = nullptr;

  const Field* Find(std::string_view field_name) const;
  // A new zero record owned by the pointer.
  std::shared_ptr<void> New() const {
    return std::shared_ptr<void>(create(), destroy);
  }
};

template <class T>
const TypeInfo* TypeOf();

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class C, class M, M C::*MP>
struct AccessImpl {
  static void* Get(void* rec) { return &(static_cast<C*>(rec)->*MP); }
};

template <class C, class M>
C ClassOf(M C::*);
template <class C, class M>
M MemberOf(M C::*);

Field MakeField(std::string_view name, std::string_view tags, const TypeInfo* type, void* (*access)(void*));
TypeInfo MakeScalar(Kind kind, std::string name);

}  // namespace detail

template <class T>
concept Reflected = requires(const T* p) {
  { ReflectOf(p) } -> std::same_as<const Record&>;
};

template <Reflected T>
const Record& RecordOf() {
  return ReflectOf(static_cast<const T*>(nullptr));
}

// Field of a record description; used through the RF macro.
template <auto MP>
Field F(std::string_view name, std::string_view tags = {}) {
  using C = decltype(detail::ClassOf(MP));
  using M = decltype(detail::MemberOf(MP));
  return detail::MakeField(name, tags, TypeOf<M>(), &detail::AccessImpl<C, M, MP>::Get);
}

template <class T>
Record MakeRecord(std::string name, std::vector<Field> fields) {
  Record r;
  r.name = std::move(name);
  r.fields = std::move(fields);
  r.type = TypeOf<T>();
  r.size = sizeof(T);
  r.create = []() -> void* { return new T(); };
  r.destroy = [](void* p) { delete static_cast<T*>(p); };
  r.copy = [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); };
  return r;
}

template <class T>
const TypeInfo* TypeOf() {
  using detail::MakeScalar;
  if constexpr (std::is_same_v<T, bool>) {
    static const TypeInfo t = MakeScalar(Kind::kBool, "bool");
    return &t;
  } else if constexpr (std::is_same_v<T, int>) {
    static const TypeInfo t = MakeScalar(Kind::kInt, "int");
    return &t;
  } else if constexpr (std::is_same_v<T, int8_t>) {
    static const TypeInfo t = MakeScalar(Kind::kInt8, "int8");
    return &t;
  } else if constexpr (std::is_same_v<T, int16_t>) {
    static const TypeInfo t = MakeScalar(Kind::kInt16, "int16");
    return &t;
  } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
    static const TypeInfo t = MakeScalar(Kind::kInt64, "int64");
    return &t;
  } else if constexpr (std::is_same_v<T, unsigned>) {
    static const TypeInfo t = MakeScalar(Kind::kUint, "uint");
    return &t;
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    static const TypeInfo t = MakeScalar(Kind::kUint8, "uint8");
    return &t;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    static const TypeInfo t = MakeScalar(Kind::kUint16, "uint16");
    return &t;
  } else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    static const TypeInfo t = MakeScalar(Kind::kUint64, "uint64");
    return &t;
  } else if constexpr (std::is_same_v<T, float>) {
    static const TypeInfo t = MakeScalar(Kind::kFloat32, "float32");
    return &t;
  } else if constexpr (std::is_same_v<T, double>) {
    static const TypeInfo t = MakeScalar(Kind::kFloat64, "float64");
    return &t;
  } else if constexpr (std::is_same_v<T, std::string>) {
    static const TypeInfo t = MakeScalar(Kind::kString, "string");
    return &t;
  } else if constexpr (std::is_same_v<T, utils::Time>) {
    static const TypeInfo t = MakeScalar(Kind::kTime, "Time");
    return &t;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    static const TypeInfo t = MakeScalar(Kind::kJson, "RawMessage");
    return &t;
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    static const TypeInfo t = [] {
      TypeInfo ti = MakeScalar(Kind::kBytes, "[]uint8");
      ti.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
      ti.at = [](void* v, size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
      ti.resize = [](void* v, size_t n) { static_cast<T*>(v)->resize(n); };
      return ti;
    }();
    return &t;
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    static const TypeInfo t = [] {
      TypeInfo ti = MakeScalar(Kind::kList, "[]" + TypeOf<E>()->name);
      ti.elem = TypeOf<E>();
      ti.size = [](const void* v) { return static_cast<const T*>(v)->size(); };
      ti.at = [](void* v, size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
      ti.resize = [](void* v, size_t n) { static_cast<T*>(v)->resize(n); };
      return ti;
    }();
    return &t;
  } else if constexpr (detail::IsOptional<T>::value) {
    using E = typename T::value_type;
    static const TypeInfo t = [] {
      TypeInfo ti = MakeScalar(Kind::kOptional, "*" + TypeOf<E>()->name);
      ti.elem = TypeOf<E>();
      ti.has = [](const void* v) { return static_cast<const T*>(v)->has_value(); };
      ti.emplace = [](void* v) -> void* {
        auto* o = static_cast<T*>(v);
        if (!o->has_value()) o->emplace();
        return &**o;
      };
      ti.reset = [](void* v) { static_cast<T*>(v)->reset(); };
      return ti;
    }();
    return &t;
  } else if constexpr (Reflected<T>) {
    static const TypeInfo t = [] {
      TypeInfo ti = MakeScalar(Kind::kRecord, "");
      ti.record = [] { return &RecordOf<T>(); };
      return ti;
    }();
    return &t;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by reflect");
  }
}

// "%v" and "%+v" renderings of a value: records as {v1 v2} / {Name:v1 Name:v2}, lists as
// [a b], absent optionals as <nil>, texts unquoted.
std::string Sprint(const void* value, const TypeInfo* type, bool plus);
template <class T>
std::string Sprint(const T& value, bool plus = false) {
  return Sprint(&value, TypeOf<T>(), plus);
}

}  // namespace reflect

// Describes a record type once. Place it after the struct, in the struct's namespace.
#define REFLECT_RECORD(T, ...)                                                          \
  inline const ::reflect::Record& ReflectOf(const T*) {                                 \
    using Self = T;                                                                     \
    static const ::reflect::Record r = ::reflect::MakeRecord<T>(#T, {__VA_ARGS__});     \
    return r;                                                                           \
  }
// One field of a REFLECT_RECORD: the member and, optionally, its tag text.
#define RF(member, ...) ::reflect::F<&Self::member>(#member __VA_OPT__(, ) __VA_ARGS__)

// fmt support: "{}" renders %v, "{:+}" renders %+v of any described record.
template <::reflect::Reflected T>
struct fmt::formatter<T> {
  bool plus = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      plus = true;
      ++it;
    }
    return it;
  }
  auto format(const T& v, format_context& ctx) const {
    std::string s = ::reflect::Sprint(v, plus);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
