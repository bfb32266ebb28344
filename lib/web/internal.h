#pragma once
// Pieces of the route layer shared by its sources; not part of its interface.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/web.h"

namespace web {

// Decodes %XX escapes (and "+" as a space when `plus_is_space`); false on a bad escape.
bool UrlUnescape(std::string_view in, std::string& out, bool plus_is_space);
// Joins a group prefix and a relative path like the router expects ("" keeps the prefix).
std::string JoinPaths(std::string_view base, std::string_view relative);
// Go-like duration text: "1.5ms", "250µs", "2.1s".
std::string DurationText(std::chrono::nanoseconds d);

// Direct access to a Context for the transport.
struct ContextAccess {
  // Prepares `c` for a new request (keeps allocated capacity).
  static void Reset(Context& c);
  static void SetRequest(Context& c, const void* request, std::string_view method, std::string_view target,
                         std::string client_ip);
  // Splits the target into path (decoded) and query; false when the target is malformed.
  static bool ParseTarget(Context& c);
  static void SetRoute(Context& c, std::string_view full_path, const std::vector<HandlerFunc>* chain);
  static std::vector<std::pair<std::string_view, std::string>>& Params(Context& c) { return c.params_; }
  // Runs the chain from the start.
  static void Run(Context& c);
  static const std::vector<std::pair<std::string, std::string>>& Headers(const Context& c) { return c.headers_; }
  static void MarkWritten(Context& c) { c.written_ = true; }
};

// Method + path segments to a handler chain. A literal segment wins over ":param", which
// wins over "*rest"; matching backtracks when a preferred branch leads nowhere.
class Router {
 public:
  Router();
  ~Router();
  // Throws std::invalid_argument on a pattern that conflicts with an existing one.
  void Add(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain);
  // Fills the path parameters of `c`; nullptr when nothing matches.
  struct Match {
    const std::vector<HandlerFunc>* chain = nullptr;
    std::string_view full_path;
  };
  Match Find(std::string_view method, std::string_view path,
             std::vector<std::pair<std::string_view, std::string>>& params) const;

 private:
  struct Node;
  struct Tree;
  std::vector<std::unique_ptr<Tree>> trees_;
};

}  // namespace web
