#pragma once
// Type-erased view of one persisted record type for the resource engine: its field
// description, its choice providers and its optional audit key.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/db/model.h"
#include "internal/errcode/errcode.h"
#include "internal/model/dto/dto.h"
#include "lib/reflect/json.h"
#include "lib/reflect/reflect.h"

namespace resource {

// The wire form of one record: a JSON object from field name to value.
using CommonDtoValues = reflect::Json;

// Which application's rules apply. The user side hides `server_use` fields, masks
// `UserPass`, has no project, no nullable date-times, no attachment items, keeps empty
// list entries, never reports BigColumn/Where and has no duplicate detection.
enum class Side : uint8_t { kGame, kUser };

// The project a request works in: its id and its record. The game's project entity
// carries (or derives from) this; choice providers read the record through PoAs<T>().
struct ProjectRef {
  int64_t id = 0;
  std::shared_ptr<const void> po;
  const reflect::Record* po_type = nullptr;

  template <reflect::Reflected T>
  const T* PoAs() const {
    return po_type == &reflect::RecordOf<T>() ? static_cast<const T*>(po.get()) : nullptr;
  }
  template <reflect::Reflected T>
  static std::shared_ptr<ProjectRef> Of(int64_t id, T record) {
    auto p = std::make_shared<ProjectRef>();
    p->id = id;
    p->po = std::make_shared<const T>(std::move(record));
    p->po_type = &reflect::RecordOf<T>();
    return p;
  }
};
using ProjectPtr = std::shared_ptr<const ProjectRef>;

using Choices = std::vector<dto::CommonDtoFieldChoice>;

// A named choice provider. Game-side providers take the request's project; user-side
// ones take nothing. Either may return the list or a Result of it.
class ChoiceProvider {
 public:
  template <class F>
  ChoiceProvider(F f) {  // NOLINT: built from braces in RESOURCE_CHOICES
    if constexpr (std::is_invocable_v<F, const ProjectRef&>) {
      fn_ = [f](const ProjectRef& p) -> errcode::Result<Choices> { return f(p); };
    } else {
      static_assert(std::is_invocable_v<F>, "a choice provider takes the project or nothing");
      fn_ = [f](const ProjectRef&) -> errcode::Result<Choices> { return f(); };
    }
  }
  errcode::Result<Choices> operator()(const ProjectRef& project) const { return fn_(project); }

 private:
  std::function<errcode::Result<Choices>(const ProjectRef&)> fn_;
};

struct NamedChoiceProvider {
  std::string name;
  ChoiceProvider fn;
};
using ChoiceTable = std::vector<NamedChoiceProvider>;

// One persisted record type as the engine sees it.
struct Model {
  const reflect::Record* record = nullptr;
  const ChoiceTable* choices = nullptr;                 // null when the type has none
  std::string (*show_key)(const void* po) = nullptr;    // the type's GetShowKey(), if any
  const reflect::Field* id_field = nullptr;             // the integer field `ID`, if any
  const db::ModelMeta* meta = nullptr;                  // storage, for persisted types

  const std::string& name() const { return record->name; }
  const ChoiceProvider* FindChoice(std::string_view name) const;
  int64_t GetId(const void* po) const;
  void SetId(void* po, int64_t id) const;

  template <reflect::Reflected T>
  static const Model& Of();
};

namespace detail {
template <class T>
concept HasChoices = requires(const T* p) {
  { ResourceChoicesOf(p) } -> std::same_as<const ChoiceTable&>;
};
template <class T>
concept HasShowKey = requires(const T& t) {
  { t.GetShowKey() } -> std::convertible_to<std::string>;
};
const reflect::Field* FindIdField(const reflect::Record& r);
}  // namespace detail

template <reflect::Reflected T>
const Model& Model::Of() {
  static const Model m = [] {
    Model model;
    model.record = &reflect::RecordOf<T>();
    if constexpr (detail::HasChoices<T>) model.choices = &ResourceChoicesOf(static_cast<const T*>(nullptr));
    if constexpr (detail::HasShowKey<T>) {
      model.show_key = [](const void* po) -> std::string { return static_cast<const T*>(po)->GetShowKey(); };
    }
    model.id_field = detail::FindIdField(*model.record);
    if constexpr (db::Model<T>) model.meta = &db::MetaOf<T>();
    return model;
  }();
  return m;
}

}  // namespace resource

// The choice providers of a record type, by name. Place it after REFLECT_RECORD, in the
// record's namespace: RESOURCE_CHOICES(Ban, {"GetBanTypeChoices", BanTypeChoices}, ...)
#define RESOURCE_CHOICES(T, ...)                                           \
  inline const ::resource::ChoiceTable& ResourceChoicesOf(const T*) {      \
    static const ::resource::ChoiceTable table{__VA_ARGS__};               \
    return table;                                                          \
  }
