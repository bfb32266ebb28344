#pragma once
// Static file serving over a ServeFileSystem, independent of the HTTP transport.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/ui.h"

namespace ui {

struct StaticRequest {
  std::string_view method;
  std::string_view path;       // decoded URL path as requested
  std::string_view raw_query;  // kept on redirects
  std::string_view if_match;
  std::string_view if_none_match;
  std::string_view if_modified_since;
  std::string_view if_unmodified_since;
  std::string_view range;
  std::string_view if_range;
};

struct StaticResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::vector<std::pair<std::string, std::string>> headers;
  std::string owned_body;          // a body made for this answer
  std::string_view static_body;    // a body inside the embedded tree (used when owned_body is empty)
  bool body_is_static = false;
};

// Answers `req` for `name` (the request path below the URL prefix, with its leading "/").
StaticResponse ServeStatic(const ServeFileSystem& fs, const StaticRequest& req, std::string_view name);

// Content type by file extension; unknown extensions are sniffed from the content.
std::string ContentTypeFor(std::string_view name, std::string_view content);
// IMF-fixdate, RFC 850 and asctime forms; nullopt when none fits.
std::optional<std::time_t> ParseHttpDate(std::string_view text);
std::string FormatHttpDate(std::time_t t);

}  // namespace ui
