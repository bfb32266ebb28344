/*
 * Builds a field choice whose JSON value is stored as its dumped text.
 */
#include "internal/model/dto/dto.h"

namespace dto {

CommonDtoFieldChoice MakeChoice(std::string desc, const reflect::Json& value, int type) {
  return CommonDtoFieldChoice{std::move(desc), reflect::RawJson{reflect::Dump(value)}, type};
}

}  // namespace dto
