/*
 * Implements the type-erased parts of a record model: finding an integer ID field, looking up
 * choice providers by name, and reading or writing the ID through a void pointer. GetId and SetId
 * switch on the field's reflected kind, so each access uses the field's real width and signedness.
 * Values are widened to int64_t on reads and narrowed from it on writes.
 */
#include "internal/resource/model.h"

namespace resource {

namespace detail {

const reflect::Field* FindIdField(const reflect::Record& r) {
  const reflect::Field* f = r.Find("ID");
  if (f == nullptr) return nullptr;
  reflect::Kind k = f->type->kind;
  // A field named ID of any non-integer kind counts as absent, and GetId and SetId then do
  // nothing.
  return reflect::IsSignedInt(k) || reflect::IsUnsignedInt(k) ? f : nullptr;
}

}  // namespace detail

const ChoiceProvider* Model::FindChoice(std::string_view name) const {
  if (choices == nullptr) return nullptr;
  for (const auto& c : *choices) {
    // The first provider with a matching name wins.
    if (c.name == name) return &c.fn;
  }
  return nullptr;
}

namespace {

template <class I>
int64_t Load(const void* p) {
  return static_cast<int64_t>(*static_cast<const I*>(p));
}
template <class I>
void Store(void* p, int64_t v) {
  *static_cast<I*>(p) = static_cast<I>(v);
}

}  // namespace

int64_t Model::GetId(const void* po) const {
  // A type without an integer ID, or a null record, yields 0.
  if (id_field == nullptr || po == nullptr) return 0;
  const void* p = id_field->Ptr(po);
  switch (id_field->type->kind) {
    case reflect::Kind::kInt: return Load<int>(p);
    case reflect::Kind::kInt8: return Load<int8_t>(p);
    case reflect::Kind::kInt16: return Load<int16_t>(p);
    case reflect::Kind::kInt32: return Load<int32_t>(p);
    case reflect::Kind::kInt64: return Load<int64_t>(p);
    case reflect::Kind::kUint: return Load<unsigned>(p);
    case reflect::Kind::kUint8: return Load<uint8_t>(p);
    case reflect::Kind::kUint16: return Load<uint16_t>(p);
    case reflect::Kind::kUint32: return Load<uint32_t>(p);
    case reflect::Kind::kUint64: return Load<uint64_t>(p);
    default: return 0;
  }
}

void Model::SetId(void* po, int64_t id) const {
  // The id is converted to the field's own type, so with a uint8_t ID a value of 300 is stored as
  // 44.
  if (id_field == nullptr || po == nullptr) return;
  void* p = id_field->Ptr(po);
  switch (id_field->type->kind) {
    case reflect::Kind::kInt: return Store<int>(p, id);
    case reflect::Kind::kInt8: return Store<int8_t>(p, id);
    case reflect::Kind::kInt16: return Store<int16_t>(p, id);
    case reflect::Kind::kInt32: return Store<int32_t>(p, id);
    case reflect::Kind::kInt64: return Store<int64_t>(p, id);
    case reflect::Kind::kUint: return Store<unsigned>(p, id);
    case reflect::Kind::kUint8: return Store<uint8_t>(p, id);
    case reflect::Kind::kUint16: return Store<uint16_t>(p, id);
    case reflect::Kind::kUint32: return Store<uint32_t>(p, id);
    case reflect::Kind::kUint64: return Store<uint64_t>(p, id);
    default: return;
  }
}

}  // namespace resource
