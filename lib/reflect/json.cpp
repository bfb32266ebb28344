/*
 * Converts between nlohmann ordered JSON and values described by TypeInfo, following Go
 * encoding/json conventions. ToJson walks the type by kind and builds a Json tree. FromJson runs
 * the recursive Decode, which keeps going after a mismatch and keeps only the first error in a
 * DecodeCtx, along with the record and key being decoded. Dump writes compact text and then
 * escapes HTML-sensitive characters and U+2028/U+2029, and bytes travel as padded standard Base64
 * strings.
 */
#include "lib/reflect/json.h"

#include <cmath>
#include <limits>

namespace reflect {

namespace {

// Go-compatible escaping on top of nlohmann's output: these characters are only ever
// inside strings in compact JSON, so a textual replacement is exact.
std::string EscapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Kind name for error messages; every numeric type, integer or float, falls to "number".
std::string JsonKindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// first keeps only the earliest error; record and key are saved and restored around nested
// records, so a message names the innermost field.
struct DecodeCtx {
  std::optional<errcode::Error> first;
  std::string record;  // innermost record being decoded
  std::string key;     // its current key
};

// Does nothing once an error is recorded. what replaces the kind text, e.g. "number 300". With no
// enclosing record the message names only the type.
void Mismatch(DecodeCtx& ctx, const Json& j, const TypeInfo* t, std::string_view what = {}) {
  if (ctx.first) return;
  std::string jk = what.empty() ? JsonKindName(j) : std::string(what);
  if (ctx.record.empty()) {
    ctx.first = errcode::Errorf("json: cannot unmarshal {} into Go value of type {}", jk, t->name);
  } else {
    ctx.first = errcode::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", jk, ctx.record,
                                ctx.key, t->name);
  }
}

// Accepts only JSON integers that fit I: 300 into int8_t fails the max check, 1.5 is a float, and
// negatives fail for unsigned I, all reported as "number <text>". Unsigned JSON values are checked
// against max only, since they cannot be below min.
template <class I>
void SetInt(DecodeCtx& ctx, const Json& j, void* v, const TypeInfo* t) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return Mismatch(ctx, j, t, "number " + j.dump());
      *static_cast<I*>(v) = static_cast<I>(u);
    } else {
      auto s = j.get<int64_t>();
      if constexpr (std::is_signed_v<I>) {
        if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            s > static_cast<int64_t>(std::numeric_limits<I>::max())) {
          return Mismatch(ctx, j, t, "number " + j.dump());
        }
      } else {
        if (s < 0) return Mismatch(ctx, j, t, "number " + j.dump());
      }
      *static_cast<I*>(v) = static_cast<I>(s);
    }
    return;
  }
  if (j.is_number_float()) return Mismatch(ctx, j, t, "number " + j.dump());
  Mismatch(ctx, j, t);
}

void Decode(DecodeCtx& ctx, const Json& j, void* v, const TypeInfo* t) {
  // Null leaves the target as it is, except that optionals are reset and lists and bytes are
  // emptied; a kJson target keeps the literal "null" text.
  if (j.is_null() && t->kind != Kind::kJson) {
    if (t->kind == Kind::kOptional) t->reset(v);
    if (t->kind == Kind::kList || t->kind == Kind::kBytes) t->resize(v, 0);
    return;
  }
  switch (t->kind) {
    case Kind::kBool:
      if (!j.is_boolean()) return Mismatch(ctx, j, t);
      *static_cast<bool*>(v) = j.get<bool>();
      return;
    case Kind::kInt: return SetInt<int>(ctx, j, v, t);
    case Kind::kInt8: return SetInt<int8_t>(ctx, j, v, t);
    case Kind::kInt16: return SetInt<int16_t>(ctx, j, v, t);
    case Kind::kInt32: return SetInt<int32_t>(ctx, j, v, t);
    case Kind::kInt64: return SetInt<int64_t>(ctx, j, v, t);
    case Kind::kUint: return SetInt<unsigned>(ctx, j, v, t);
    case Kind::kUint8: return SetInt<uint8_t>(ctx, j, v, t);
    case Kind::kUint16: return SetInt<uint16_t>(ctx, j, v, t);
    case Kind::kUint32: return SetInt<uint32_t>(ctx, j, v, t);
    case Kind::kUint64: return SetInt<uint64_t>(ctx, j, v, t);
    case Kind::kFloat32:
      // Any number, integer or float, is accepted and converted for floating targets.
      if (!j.is_number()) return Mismatch(ctx, j, t);
      *static_cast<float*>(v) = j.get<float>();
      return;
    case Kind::kFloat64:
      if (!j.is_number()) return Mismatch(ctx, j, t);
      *static_cast<double*>(v) = j.get<double>();
      return;
    case Kind::kString:
      if (!j.is_string()) return Mismatch(ctx, j, t);
      *static_cast<std::string*>(v) = j.get<std::string>();
      return;
    case Kind::kTime: {
      if (!j.is_string()) return Mismatch(ctx, j, t);
      auto parsed = utils::ParseRFC3339(j.get<std::string>());
      // A string that is not RFC 3339 records an error only if none came earlier and leaves the
      // target unchanged.
      if (!parsed) {
        if (!ctx.first) {
          ctx.first = errcode::Errorf("parsing time \"{}\" as RFC 3339: cannot parse", j.get<std::string>());
        }
        return;
      }
      *static_cast<utils::Time*>(v) = *parsed;
      return;
    }
    case Kind::kJson:
      static_cast<RawJson*>(v)->text = j.dump();
      return;
    case Kind::kOptional:
      // Decoding continues into the storage returned by emplace, using the element type.
      Decode(ctx, j, t->emplace(v), t->elem);
      return;
    case Kind::kBytes: {
      if (!j.is_string()) return Mismatch(ctx, j, t);
      auto bytes = Base64Decode(j.get<std::string>());
      if (!bytes) {
        if (!ctx.first) ctx.first = errcode::Errorf("illegal base64 data");
        return;
      }
      t->resize(v, bytes->size());
      for (size_t i = 0; i < bytes->size(); ++i) *static_cast<uint8_t*>(t->at(v, i)) = (*bytes)[i];
      return;
    }
    case Kind::kList: {
      if (!j.is_array()) return Mismatch(ctx, j, t);
      // Resizing to 0 first drops the old elements, so each element starts from its default
      // instead of keeping an earlier value.
      t->resize(v, 0);
      t->resize(v, j.size());
      for (size_t i = 0; i < j.size(); ++i) Decode(ctx, j[i], t->at(v, i), t->elem);
      return;
    }
    case Kind::kRecord: {
      if (!j.is_object()) return Mismatch(ctx, j, t);
      const Record* r = t->record();
      // The caller's record and key are restored after the loop, so errors from later sibling
      // fields name the right record.
      std::string saved_record = ctx.record, saved_key = ctx.key;
      for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        const Field* match = nullptr;
        // An exact key match wins; case is ignored only when none is found, so with fields "id"
        // and "ID" the key "Id" takes whichever is declared first.
        for (const auto& f : r->fields) {
          if (f.JsonSkip()) continue;
          if (f.JsonKey() == key) {
            match = &f;
            break;
          }
        }
        if (match == nullptr) {
          for (const auto& f : r->fields) {
            if (f.JsonSkip()) continue;
            const std::string& fk = f.JsonKey();
            if (fk.size() == key.size() &&
                std::equal(fk.begin(), fk.end(), key.begin(), [](char a, char b) {
                  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
              match = &f;
              break;
            }
          }
        }
        // Keys that match no field, or only skipped fields, are ignored.
        if (match == nullptr) continue;
        ctx.record = r->name;
        ctx.key = match->JsonKey();
        Decode(ctx, it.value(), match->Ptr(v), match->type);
      }
      ctx.record = saved_record;
      ctx.key = saved_key;
      return;
    }
  }
}

// Decides omitempty. Records and times never count as empty; numeric kinds count as empty when
// Sprint prints them as "0".
bool IsEmptyValue(const void* v, const TypeInfo* t) {
  switch (t->kind) {
    case Kind::kBool: return !*static_cast<const bool*>(v);
    case Kind::kString: return static_cast<const std::string*>(v)->empty();
    case Kind::kOptional: return !t->has(v);
    case Kind::kList:
    case Kind::kBytes: return t->size(v) == 0;
    case Kind::kJson: return static_cast<const RawJson*>(v)->text.empty();
    case Kind::kRecord:
    case Kind::kTime: return false;
    default: return Sprint(v, t, false) == "0";
  }
}

}  // namespace

std::string Dump(const Json& j) {
  // replace substitutes invalid UTF-8 instead of throwing; indent -1 gives the compact output that
  // EscapeHtml relies on.
  return EscapeHtml(j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

errcode::Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // Parse failures are returned as an error result instead of thrown.
    return errcode::Unexpected(errcode::Errorf("invalid JSON: {}", e.what()));
  }
}

Json ToJson(const void* v, const TypeInfo* t) {
  switch (t->kind) {
    case Kind::kBool: return *static_cast<const bool*>(v);
    case Kind::kInt: return *static_cast<const int*>(v);
    case Kind::kInt8: return *static_cast<const int8_t*>(v);
    case Kind::kInt16: return *static_cast<const int16_t*>(v);
    case Kind::kInt32: return *static_cast<const int32_t*>(v);
    case Kind::kInt64: return *static_cast<const int64_t*>(v);
    case Kind::kUint: return *static_cast<const unsigned*>(v);
    case Kind::kUint8: return *static_cast<const uint8_t*>(v);
    case Kind::kUint16: return *static_cast<const uint16_t*>(v);
    case Kind::kUint32: return *static_cast<const uint32_t*>(v);
    case Kind::kUint64: return *static_cast<const uint64_t*>(v);
    case Kind::kFloat32: {
      // Non-finite values become null. Integral values below 1e15 in magnitude become integers,
      // e.g. 3.0f writes 3 while 2.5f writes 2.5.
      float f = *static_cast<const float*>(v);
      if (!std::isfinite(f)) return nullptr;
      if (f == std::trunc(f) && std::fabs(f) < 1e15f) return static_cast<int64_t>(f);
      return static_cast<double>(f);
    }
    case Kind::kFloat64: {
      double d = *static_cast<const double*>(v);
      if (!std::isfinite(d)) return nullptr;
      // Integral values print without a fraction, as the peers' encoders do.
      if (d == std::trunc(d) && std::fabs(d) < 1e15) return static_cast<int64_t>(d);
      return d;
    }
    case Kind::kString: return *static_cast<const std::string*>(v);
    case Kind::kTime: return utils::FormatRFC3339(*static_cast<const utils::Time*>(v));
    case Kind::kJson: {
      const auto& raw = *static_cast<const RawJson*>(v);
      // Empty text writes null, and so does text that fails to parse.
      if (raw.text.empty()) return nullptr;
      auto parsed = Parse(raw.text);
      return parsed ? *parsed : Json(nullptr);
    }
    case Kind::kOptional:
      if (!t->has(v)) return nullptr;
      return ToJson(t->emplace(const_cast<void*>(v)), t->elem);
    case Kind::kBytes: {
      size_t n = t->size(v);
      std::string bytes(n, '\0');
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(*static_cast<const uint8_t*>(t->at(const_cast<void*>(v), i)));
      return Base64Encode(bytes);
    }
    case Kind::kList: {
      Json arr = Json::array();
      size_t n = t->size(v);
      for (size_t i = 0; i < n; ++i) arr.push_back(ToJson(t->at(const_cast<void*>(v), i), t->elem));
      return arr;
    }
    case Kind::kRecord: {
      Json obj = Json::object();
      for (const auto& f : t->record()->fields) {
        if (f.JsonSkip()) continue;
        const std::string& key = f.JsonKey();
        // Fields stay in declaration order because Json is ordered_json; skipped fields and empty
        // omitempty fields are left out.
        if (f.JsonOmitEmpty() && IsEmptyValue(f.Ptr(v), f.type)) continue;
        obj[key] = ToJson(f.Ptr(v), f.type);
      }
      return obj;
    }
  }
  return nullptr;
}

errcode::Status FromJson(const Json& j, void* value, const TypeInfo* type) {
  DecodeCtx ctx;
  Decode(ctx, j, value, type);
  if (ctx.first) return errcode::Unexpected(*ctx.first);
  return {};
}

// Packs three bytes into four characters. E.g. "Ma" leaves rest 2 with n = 0x4D6100, giving
// "TWE="; a single leftover byte gets two '='.
std::string Base64Encode(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i + 2 < bytes.size()) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
    i += 3;
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Accepts only padded text whose length is a multiple of four; empty text gives an empty string.
// '=' is allowed only in the last group's third and fourth places, and only '=' may follow a first
// '='. Each pad drops one output byte, e.g. "TWE=" gives "Ma".
std::optional<std::string> Base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace reflect
