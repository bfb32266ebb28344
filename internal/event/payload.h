#pragma once
// Payloads carried by the broker between the applications (JSON, member names as keys).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/reflect/reflect.h"

namespace event {

// One change an operator made through the game application, stored in the history.
struct EventPayload_UserGameExecute {
  int64_t UserId = 0;
  int64_t ProjectId = 0;
  std::string ProjectName;
  std::string OpResourceType;
  std::string OpResourceGroup;
  std::string OpResourceKey;
  std::string Method;
  // The records concerned, each any JSON value (a wire-form object); absent is null.
  std::optional<std::vector<reflect::RawJson>> SrcDataList;
  std::optional<std::vector<reflect::RawJson>> DstDataList;
};
REFLECT_RECORD(EventPayload_UserGameExecute,
    RF(UserId),
    RF(ProjectId),
    RF(ProjectName),
    RF(OpResourceType),
    RF(OpResourceGroup),
    RF(OpResourceKey),
    RF(Method),
    RF(SrcDataList),
    RF(DstDataList))

}  // namespace event
