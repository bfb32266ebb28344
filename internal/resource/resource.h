#pragma once
// One persisted record wrapped for the engine, with its wire form and field descriptors.

#include <memory>
#include <vector>

#include "internal/errcode/errcode.h"
#include "internal/model/dto/dto.h"
#include "internal/resource/model.h"

namespace resource {

class CommonResource {
 public:
  CommonResource() = default;
  // Holds a fresh zero record of the model's type.
  explicit CommonResource(const Model& model, Side side = Side::kGame);
  template <reflect::Reflected T>
  static CommonResource New(Side side = Side::kGame) {
    return CommonResource(Model::Of<T>(), side);
  }

  // The project the record belongs to; null when there is none (always on the user side).
  ProjectPtr Project;

  // Takes a record of the model's type (shared, not copied).
  CommonResource& FromPo(std::shared_ptr<void> po);
  template <reflect::Reflected T>
  CommonResource& FromPo(T po) {
    return FromPo(std::shared_ptr<void>(std::make_shared<T>(std::move(po))));
  }
  void* ToPo() const { return po_.get(); }
  const std::shared_ptr<void>& PoPtr() const { return po_; }
  template <reflect::Reflected T>
  T& Po() const {
    if (model_ == nullptr || model_->record != &reflect::RecordOf<T>()) {
      throw std::logic_error("CommonResource::Po: record type mismatch");
    }
    return *static_cast<T*>(po_.get());
  }

  // Fills the record in place from a wire map. A value the field cannot take fails with
  // code 9 and leaves the record unchanged.
  errcode::Status FromDto(const CommonDtoValues& values);
  CommonDtoValues ToCommonDto() const;
  // The descriptors of the record's type in field order; the project feeds the choice
  // providers (nullptr: no project).
  errcode::Result<std::vector<dto::CommonDtoFieldDesc>> GetDtoFieldsDescInfo(const ProjectRef* project = nullptr) const;

  int64_t GetId() const { return model_ != nullptr ? model_->GetId(po_.get()) : 0; }
  const Model& model() const { return *model_; }
  Side side() const { return side_; }
  bool Empty() const { return model_ == nullptr || po_ == nullptr; }

 private:
  const Model* model_ = nullptr;
  Side side_ = Side::kGame;
  std::shared_ptr<void> po_;
};

// Field descriptors of a record type (what GetDtoFieldsDescInfo of any resource of it gives).
errcode::Result<std::vector<dto::CommonDtoFieldDesc>> FieldsDesc(const Model& model, Side side,
                                                                  const ProjectRef* project);
// Wire form of a record of `model`'s type.
CommonDtoValues PoToCommonDto(const Model& model, Side side, const void* po);
// Fills `po` from `values`; on failure `po` may be partly filled.
errcode::Status FillFromDto(const Model& model, Side side, void* po, const CommonDtoValues& values);

// A JSON value as the engine renders it into text before converting: texts as they are,
// numbers in plain decimal notation (no exponent), booleans, null as "".
std::string RenderWireText(const reflect::Json& v);
// A date-time value of the wire form (YYYY/MM/DD hh:mm:ss, local time).
std::string FormatWireTime(utils::Time t);

}  // namespace resource
