#pragma once
// The `detail_info` text of a history row.

#include <string>

#include "internal/event/payload.h"
#include "lib/reflect/json.h"

namespace user::domain {

// {"dst":...,"project_id":...,"project_name":...,"src":...} without white space. The lists
// are carried as generic JSON values: objects with their members sorted, numbers as
// double-precision values, "<" ">" "&" escaped.
std::string BuildDetailInfo(const event::EventPayload_UserGameExecute& payload);

// A JSON value written the way a generic decode-then-encode writes it (see above).
std::string GenericJson(const reflect::Json& value);

}  // namespace user::domain
