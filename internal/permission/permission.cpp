/*
 * Formats a permission string: project 3, resource "mail" and method "get" give
 * "project:3:mail:get".
 */
#include "internal/permission/permission.h"

#include <fmt/format.h>

namespace permission {

std::string ProjectResource(int64_t project_id, std::string_view resource, std::string_view method) {
  return fmt::format("project:{}:{}:{}", project_id, resource, method);
}

}  // namespace permission
