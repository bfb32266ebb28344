#pragma once
// Permission strings held by permission groups: "project:<project id>:<resource>:<method>".

#include <cstdint>
#include <string>
#include <string_view>

namespace permission {

// The methods a permission names, in the console's order.
inline constexpr std::string_view kMethods[] = {"get", "post", "put", "delete"};

// "project:%v:%v:%v" for a project, a resource key and a lower-case method.
std::string ProjectResource(int64_t project_id, std::string_view resource, std::string_view method);

}  // namespace permission
