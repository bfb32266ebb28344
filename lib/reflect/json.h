#pragma once
// JSON of described records and values, written the way the system's peers expect:
// member order kept, "<" ">" "&" (and U+2028/U+2029) escaped, invalid UTF-8 replaced.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"

namespace reflect {

using Json = nlohmann::ordered_json;

// Compact text of a JSON value with the escaping above.
std::string Dump(const Json& j);
// Parses JSON text; the error reads like "invalid character ... ".
errcode::Result<Json> Parse(std::string_view text);

Json ToJson(const void* value, const TypeInfo* type);
template <class T>
Json ToJson(const T& value) {
  return ToJson(&value, TypeOf<T>());
}
template <class T>
std::string Marshal(const T& value) {
  return Dump(ToJson(value));
}

// Decodes into an existing value. Record keys match json keys exactly first, then without
// regard to case; unknown keys are ignored; null leaves a value unchanged. A type mismatch
// gives "json: cannot unmarshal <json kind> into Go struct field <Record>.<key> of type <type>"
// (decoding continues and the first such error is returned).
errcode::Status FromJson(const Json& j, void* value, const TypeInfo* type);
template <class T>
errcode::Status FromJson(const Json& j, T& value) {
  return FromJson(j, &value, TypeOf<T>());
}
template <class T>
errcode::Result<T> Unmarshal(std::string_view text) {
  auto j = Parse(text);
  if (!j) return errcode::Unexpected(j.error());
  T value{};
  if (auto st = FromJson(*j, value); !st) return errcode::Unexpected(st.error());
  return value;
}

// Base64 (standard alphabet, padded).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace reflect
