/*
 * Converts between a reflected record and the JSON wire form, and builds the field descriptors
 * shown to the front end. Incoming objects go through FillFromDto, which matches keys to fields.
 * SetField then dispatches on the field type: text lists, attachment item lists, optional times
 * and scalars parsed from their text rendering. Outgoing records go through PoToCommonDto, which
 * renders times in one local layout and hides fields by side. The side also decides which types
 * are accepted and how loose input is read. CommonResource ties a model, a side and a shared
 * record together; its FromDto fills a copy, so a failed fill leaves the record unchanged.
 */
#include "internal/resource/resource.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "lib/xlog/xlog.h"

namespace resource {

using reflect::Json;
using reflect::Kind;
using reflect::TypeInfo;

namespace {

bool IsAttachItem(const TypeInfo* t) {
  // Matches by the identity of the reflected record, not by the type's name.
  return t->kind == Kind::kRecord && t->record() == &reflect::RecordOf<dto::MailAttachItem>();
}

// The value type behind an optional, and whether there was one.
struct Slot {
  const TypeInfo* type;
  bool nullable;
};
Slot Unwrap(const TypeInfo* t) {
  // Only one level of optional is unwrapped.
  if (t->kind == Kind::kOptional) return {t->elem, true};
  return {t, false};
}

bool IsTextList(const TypeInfo* t) { return t->kind == Kind::kList && t->elem->kind == Kind::kString; }
bool IsItemList(const TypeInfo* t) { return t->kind == Kind::kList && IsAttachItem(t->elem); }

bool IsScalar(Kind k) {
  return k == Kind::kBool || k == Kind::kString || k == Kind::kTime || reflect::IsSignedInt(k) ||
         reflect::IsUnsignedInt(k) || reflect::IsFloat(k);
}

// Shortest round-trip digits of `d`, written out without an exponent.
std::string PlainDecimal(double d) {
  // The "{}" format gives the shortest round-trip digits, but it may use an exponent. For example,
  // "1.5e-07" gives mantissa "1.5", exponent -7, digits "15" and point 1-7=-6, which yields
  // "0.00000015".
  std::string s = fmt::format("{}", d);
  size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  size_t dot = mant.find('.');
  std::string digits = mant;
  int int_len = static_cast<int>(mant.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    int_len = static_cast<int>(dot);
  }
  int point = int_len + exp;  // position of the decimal point within `digits`
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    // With the point past the last digit, zeros are appended. For example, "1e+20" becomes "1"
    // followed by 20 zeros.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // A point inside the digits splits them. For example, digits "12345" with point 3 gives
    // "123.45".
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return sign + out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // One leading '+' is stripped because from_chars does not accept it. A second '+' is rejected.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed, so "12a" fails. A value outside the int64 range also fails.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class I>
void SetIntText(void* p, std::string_view text) {
  I v = 0;
  if constexpr (std::is_signed_v<I>) {
    auto parsed = ParseInt64(text);
    if (parsed && *parsed >= std::numeric_limits<I>::min() && *parsed <= std::numeric_limits<I>::max()) {
      v = static_cast<I>(*parsed);
    }
  } else {
    auto parsed = ParseUint64(text);
    if (parsed && *parsed <= std::numeric_limits<I>::max()) v = static_cast<I>(*parsed);
  }
  *static_cast<I*>(p) = v;
}

double ParseFloatText(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Bad text, out-of-range values and parsed "inf" or "nan" all become 0.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// A JSON number truncated to an integer member; 0 for anything that is not a number.
template <class I>
I TruncNumber(const Json& j) {
  // Integer JSON values are narrowed with a plain static_cast to the member type.
  if (j.is_number_unsigned()) return static_cast<I>(j.get<uint64_t>());
  if (j.is_number_integer()) return static_cast<I>(j.get<int64_t>());
  if (j.is_number_float()) {
    double d = std::trunc(j.get<double>());
    if (!std::isfinite(d)) return 0;
    constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
    constexpr double kMin = static_cast<double>(std::numeric_limits<int64_t>::min());
    // Floats are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. Floats outside the int64 range
    // give 0.
    if (d >= kMax || d < kMin) return 0;
    return static_cast<I>(static_cast<int64_t>(d));
  }
  return 0;
}

// Reported as a server error, since the fault lies in the record's field type and not in the
// request.
errcode::Error Unsupported(const TypeInfo* t) {
  return errcode::New(errcode::kServerError, "暂时不支持的前后端交互字段类型:{}, 类型名:{}", reflect::KindName(t->kind),
                      t->name);
}

errcode::Status SetScalar(void* p, const TypeInfo* t, const std::string& text) {
  switch (t->kind) {
    // Only the exact text "true" sets true; "1" or "TRUE" store false.
    case Kind::kBool: *static_cast<bool*>(p) = text == "true"; return {};
    case Kind::kInt: SetIntText<int>(p, text); return {};
    case Kind::kInt8: SetIntText<int8_t>(p, text); return {};
    case Kind::kInt16: SetIntText<int16_t>(p, text); return {};
    case Kind::kInt32: SetIntText<int32_t>(p, text); return {};
    case Kind::kInt64: SetIntText<int64_t>(p, text); return {};
    case Kind::kUint: SetIntText<unsigned>(p, text); return {};
    case Kind::kUint8: SetIntText<uint8_t>(p, text); return {};
    case Kind::kUint16: SetIntText<uint16_t>(p, text); return {};
    case Kind::kUint32: SetIntText<uint32_t>(p, text); return {};
    case Kind::kUint64: SetIntText<uint64_t>(p, text); return {};
    case Kind::kFloat32: *static_cast<float*>(p) = static_cast<float>(ParseFloatText(text)); return {};
    case Kind::kFloat64: *static_cast<double*>(p) = ParseFloatText(text); return {};
    case Kind::kString: *static_cast<std::string*>(p) = text; return {};
    case Kind::kTime:
      xlog::Debugf("time content:{}", text);
      *static_cast<utils::Time*>(p) = utils::ParseLocalOrZero(text);
      return {};
    default: break;
  }
  return errcode::Unexpected(Unsupported(t));
}

// A text is split on commas, so "a,,b" gives ["a","","b"]. A list must hold only texts. A null
// gives an empty list on both sides. The user side rejects any other value. The game side turns it
// into an empty list.
errcode::Status SetTextList(const reflect::Field& f, void* p, const TypeInfo* list, const Json& v, Side side) {
  std::vector<std::string> entries;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      entries.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_string()) {
        return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "field {} element {} is not text: {}", f.name,
                                                i, reflect::Dump(v[i])));
      }
      entries.push_back(v[i].get<std::string>());
    }
  } else if (side == Side::kUser && !v.is_null()) {
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "field {} needs text or a list of texts: {}",
                                            f.name, reflect::Dump(v)));
  }
  // The game side drops empty entries, so "a,,b" becomes ["a","b"] and "" becomes an empty list.
  if (side == Side::kGame) std::erase_if(entries, [](const std::string& e) { return e.empty(); });
  // Shrinking to 0 first drops every old element, so the list ends holding exactly the new
  // entries.
  list->resize(p, 0);
  list->resize(p, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) *static_cast<std::string*>(list->at(p, i)) = std::move(entries[i]);
  return {};
}

// All items are built before the field is touched, so a bad item leaves the list unchanged.
errcode::Status SetItemList(const reflect::Field& f, void* p, const TypeInfo* list, const Json& v) {
  if (!v.is_array()) {
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "field {} needs a list of item objects: {}", f.name,
                                            reflect::Dump(v)));
  }
  std::vector<dto::MailAttachItem> items;
  items.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& o = v[i];
    if (!o.is_object()) {
      return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "field {} item {} is not an object: {}", f.name,
                                              i, reflect::Dump(o)));
    }
    dto::MailAttachItem item;
    // Missing keys keep the item's defaults. Non-numeric id, num or item_type values become 0
    // instead of failing.
    if (auto it = o.find("id"); it != o.end()) item.ID = TruncNumber<int32_t>(*it);
    if (auto it = o.find("num"); it != o.end()) item.Num = TruncNumber<int64_t>(*it);
    if (auto it = o.find("item_type"); it != o.end()) item.ItemType = TruncNumber<int>(*it);
    if (auto it = o.find("desc"); it != o.end()) {
      if (!it->is_string()) {
        return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "field {} item {} desc is not text: {}", f.name,
                                                i, reflect::Dump(*it)));
      }
      item.Desc = it->get<std::string>();
    }
    items.push_back(std::move(item));
  }
  list->resize(p, 0);
  list->resize(p, items.size());
  for (size_t i = 0; i < items.size(); ++i) *static_cast<dto::MailAttachItem*>(list->at(p, i)) = std::move(items[i]);
  return {};
}

errcode::Status SetField(const reflect::Field& f, void* po, const Json& v, Side side) {
  void* p = f.Ptr(po);
  const TypeInfo* t = f.type;
  auto [inner, nullable] = Unwrap(t);

  if (IsTextList(inner)) {
    // An optional list is emplaced before it is written, so a present value always becomes a
    // present list.
    return SetTextList(f, nullable ? t->emplace(p) : p, inner, v, side);
  }
  // Only the game side accepts item lists. On the user side they fall through to the scalar check
  // and are rejected as unsupported.
  if (side == Side::kGame && IsItemList(inner)) {
    return SetItemList(f, nullable ? t->emplace(p) : p, inner, v);
  }
  // Besides lists, an optional is accepted only when it wraps a time on the game side.
  if (!IsScalar(inner->kind) || (nullable && (side == Side::kUser || inner->kind != Kind::kTime))) {
    return errcode::Unexpected(Unsupported(t));
  }
  if (v.is_array() || v.is_object()) {
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "field {} cannot take the value {}", f.name,
                                            reflect::Dump(v)));
  }
  // Values are rendered to text and then parsed by field type, so JSON 12 and "12" fill an integer
  // the same way. A null renders as "" and therefore stores 0, false, empty text or zero time.
  std::string text = RenderWireText(v);
  // Text that is empty or does not parse clears the optional instead of storing a zero time.
  if (nullable) {
    xlog::Debugf("time content:{}", text);
    auto parsed = utils::ParseLocal(text);
    if (parsed) {
      *static_cast<utils::Time*>(t->emplace(p)) = *parsed;
    } else {
      t->reset(p);
    }
    return {};
  }
  return SetScalar(p, inner, text);
}

// Used only when a field has no type tag. Lists, bytes and optionals other than game-side times
// give an empty type.
std::string DerivedType(const TypeInfo* t, Side side) {
  switch (t->kind) {
    case Kind::kOptional:
      return side == Side::kGame && t->elem->kind == Kind::kTime ? "Time" : "";
    case Kind::kList:
    case Kind::kBytes: return "";
    case Kind::kRecord: return t->record()->name;
    default: return t->name;
  }
}

}  // namespace

std::string RenderWireText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return fmt::format("{}", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("{}", v.get<uint64_t>());
    // Floats use PlainDecimal so no exponent reaches the wire. For example, 1.5e-07 renders as
    // "0.00000015".
    case Json::value_t::number_float: return PlainDecimal(v.get<double>());
    case Json::value_t::null: return "";
    default: return reflect::Dump(v);
  }
}

// Every time field, plain or optional, leaves in this one local layout.
std::string FormatWireTime(utils::Time t) { return utils::FormatLocal(t, utils::kLayoutSlash); }

errcode::Status FillFromDto(const Model& model, Side side, void* po, const CommonDtoValues& values) {
  // Keys that name no field are ignored. The first failing field stops the fill, and fields set
  // before it stay written to po.
  if (!values.is_object()) {
    return errcode::Unexpected(errcode::New(errcode::kParamsInvalid, "dto is not an object: {}", reflect::Dump(values)));
  }
  for (auto it = values.begin(); it != values.end(); ++it) {
    const reflect::Field* f = model.record->Find(it.key());
    if (f == nullptr) continue;
    if (auto st = SetField(*f, po, it.value(), side); !st) return st;
  }
  return {};
}

CommonDtoValues PoToCommonDto(const Model& model, Side side, const void* po) {
  CommonDtoValues out = CommonDtoValues::object();
  bool is_project = model.name() == "Project";
  for (const auto& f : model.record->fields) {
    // ProjectId is hidden on the game side, except in the Project type itself.
    if (side == Side::kGame && f.name == "ProjectId" && !is_project) continue;
    if (side == Side::kUser && f.tags.Flag("server_use")) continue;
    // On the user side the password is always sent as "***". The game side emits the stored value.
    if (side == Side::kUser && f.name == "UserPass") {
      out[f.name] = "***";
      continue;
    }
    const void* p = f.Ptr(po);
    const TypeInfo* t = f.type;
    if (t->kind == Kind::kTime) {
      out[f.name] = FormatWireTime(*static_cast<const utils::Time*>(p));
    } else if (side == Side::kGame && t->kind == Kind::kOptional && t->elem->kind == Kind::kTime) {
      // The stored time is read only when has() reports one; an empty optional time is sent as "".
      out[f.name] = t->has(p) ? FormatWireTime(*static_cast<const utils::Time*>(t->emplace(const_cast<void*>(p)))) : "";
    } else {
      out[f.name] = reflect::ToJson(p, t);
    }
  }
  return out;
}

errcode::Result<std::vector<dto::CommonDtoFieldDesc>> FieldsDesc(const Model& model, Side side,
                                                                  const ProjectRef* project) {
  // A null project falls back to a shared default reference, so choice providers always get a
  // ProjectRef.
  static const ProjectRef kNoProject;
  const ProjectRef& proj = project != nullptr ? *project : kNoProject;
  bool is_project = model.name() == "Project";
  std::vector<dto::CommonDtoFieldDesc> out;
  out.reserve(model.record->fields.size());
  for (const auto& f : model.record->fields) {
    // Applies the same hiding rules as PoToCommonDto, but UserPass is still listed.
    if (side == Side::kGame && f.name == "ProjectId" && !is_project) continue;
    if (side == Side::kUser && f.tags.Flag("server_use")) continue;
    dto::CommonDtoFieldDesc d;
    d.Key = f.name;
    d.Name = f.tags.Get("name").empty() ? f.name : std::string(f.tags.Get("name"));
    d.Type = f.tags.Get("type").empty() ? DerivedType(f.type, side) : std::string(f.tags.Get("type"));
    d.HelpText = std::string(f.tags.Get("desc"));
    d.Readonly = f.tags.Flag("readonly");
    d.Required = f.tags.Flag("required");
    d.MultiChoice = f.tags.Flag("multi_choice");
    d.Uneditable = f.tags.Flag("uneditable");
    // BigColumn and Where are filled only on the game side and stay at their defaults on the user
    // side.
    if (side == Side::kGame) {
      d.BigColumn = f.tags.Flag("big_column");
      d.Where = std::string(f.tags.Get("where"));
    }
    // CreatedAt gets a fixed label on both sides, replacing any name tag. UpdatedAt is renamed
    // only on the game side.
    if (f.name == "CreatedAt") d.Name = "创建时间";
    if (side == Side::kGame && f.name == "UpdatedAt") d.Name = "更新时间";
    std::string_view choices = f.tags.Get("choices");
    if (!choices.empty()) {
      const ChoiceProvider* provider = model.FindChoice(choices);
      // A missing provider only logs a warning and leaves the choices empty. A provider error
      // fails the whole descriptor list.
      if (provider == nullptr) {
        xlog::Warnf("po {} choices {} function not found in model", model.name(), choices);
      } else {
        auto list = (*provider)(proj);
        if (!list) return errcode::Unexpected(list.error());
        d.Choices = std::move(*list);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

CommonResource::CommonResource(const Model& model, Side side)
    : model_(&model), side_(side), po_(model.record->New()) {}

CommonResource& CommonResource::FromPo(std::shared_ptr<void> po) {
  // Takes the record without copying it, so later changes are visible to every holder of the same
  // pointer.
  po_ = std::move(po);
  return *this;
}

errcode::Status CommonResource::FromDto(const CommonDtoValues& values) {
  if (Empty()) return errcode::Unexpected(errcode::Errorf("FromDto on a resource without a record"));
  // Filled on a copy so that a rejected value leaves the record as it was.
  std::shared_ptr<void> copy = model_->record->New();
  model_->record->copy(copy.get(), po_.get());
  if (auto st = FillFromDto(*model_, side_, copy.get(), values); !st) return st;
  // The result is copied back into the existing record instead of replacing the pointer, so other
  // holders of it see the update.
  model_->record->copy(po_.get(), copy.get());
  return {};
}

CommonDtoValues CommonResource::ToCommonDto() const {
  // A resource without a record renders as JSON null.
  if (Empty()) return nullptr;
  return PoToCommonDto(*model_, side_, po_.get());
}

errcode::Result<std::vector<dto::CommonDtoFieldDesc>> CommonResource::GetDtoFieldsDescInfo(
    const ProjectRef* project) const {
  // Without a model the list is empty; otherwise the project is passed on only for the game side.
  if (model_ == nullptr) return std::vector<dto::CommonDtoFieldDesc>{};
  return FieldsDesc(*model_, side_, side_ == Side::kGame ? project : nullptr);
}

}  // namespace resource
