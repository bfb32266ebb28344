/*
 * Choice providers for Gadget. Servers come from the project's id, so project 7 yields one server
 * valued "s7". Kinds depend on the project's type, and one type produces an error instead of
 * choices.
 */
#include "tests/unit/resource/records.h"

#include <fmt/format.h>

namespace rt {

resource::Choices GadgetServers(const resource::ProjectRef& p) {
  return {dto::MakeChoice(fmt::format("服{}", p.id), fmt::format("s{}", p.id))};
}

errcode::Result<resource::Choices> GadgetKinds(const resource::ProjectRef& p) {
  const Project* proj = p.PoAs<Project>();
  // When PoAs finds no Project, proj is null and the call falls through to all three kinds.
  if (proj != nullptr && proj->ProjectType == "broken") {
    return errcode::Unexpected(errcode::New(errcode::kDBError, "kinds unavailable"));
  }
  if (proj != nullptr && proj->ProjectType == "kesh") return resource::Choices{dto::MakeChoice("角色", "role")};
  return resource::Choices{dto::MakeChoice("账号", "account"), dto::MakeChoice("角色", "role"), dto::MakeChoice("IP", "ip")};
}

}  // namespace rt
