/*
 * Builds route groups on top of the raw engine and keeps a parallel tree of routes for
 * documentation. Each group holds a State with the engine pointer, its joined base path and its
 * tree node. AddRoute copies the group's current middleware, appends the wrapped handlers and
 * registers that chain, then records the unwrapped handlers under the group's node. Wrap adapts
 * handlers that want a custom request context, creating that context once per request through the
 * factory.
 */
#include "lib/web/internal.h"
#include "lib/web/web.h"

namespace web {

struct RoutesGroup::State {
  Engine* engine = nullptr;
  bool root = false;
  std::string base_path;
  std::vector<HandlerFunc> handlers;  // combined middleware of a sub-group (the root reads the engine's)
  RoutesNode* node = nullptr;

  // Returns a copy, so a route keeps only the middleware present when it was added; calling Use on
  // the engine after AddRoute does not reach earlier routes.
  std::vector<HandlerFunc> Combined() const {
    return root ? engine->GetRawEngine().Middleware() : handlers;
  }
};

namespace detail {

// With a custom context, the type mismatch goes to that context's error handler together with the
// request URI.
void ReportNoContext(Context& c, IContext* ictx, std::string_view want) {
  if (ictx != nullptr) {
    ictx->HandleError(c.RequestURI(), errcode::Errorf("handler wants a {} of another type", want));
    return;
  }
  // An engine without a context factory cannot answer through a request context.
  c.AbortWithStatus(500);
}

}  // namespace detail

// Root handlers become engine-wide middleware. A sub-group's handlers apply only to routes, and
// sub-groups, added through that group after this call.
void RoutesGroup::UseHandlers(std::vector<Handler> handlers) {
  for (auto& h : handlers) {
    HandlerFunc f = state_->engine->Wrap(std::move(h));
    if (state_->root) {
      state_->engine->GetRawEngine().Use(std::move(f));
    } else {
      state_->handlers.push_back(std::move(f));
    }
  }
}

// The child starts from the parent's current middleware plus its own handlers. Its tree node gets
// a method-less entry whose text Travel reads as the group description for the routes below it.
RoutesGroup RoutesGroup::GroupHandlers(std::string_view path, std::string_view desc, std::vector<Handler> handlers) {
  auto st = std::make_shared<State>();
  st->engine = state_->engine;
  st->base_path = JoinPaths(state_->base_path, path);
  st->handlers = state_->Combined();
  for (const auto& h : handlers) st->handlers.push_back(state_->engine->Wrap(h));
  auto child = std::make_unique<RoutesNode>();
  child->path = std::string(path);
  child->methods.push_back(RoutesPath{"", std::string(desc), 0, std::move(handlers)});
  st->node = child.get();
  state_->node->child.push_back(std::move(child));
  return RoutesGroup(std::move(st));
}

RoutesGroup& RoutesGroup::AddRoute(std::string_view method, std::string_view path, std::string_view desc, int permit,
                                   std::vector<Handler> handlers) {
  std::vector<HandlerFunc> chain = state_->Combined();
  for (const auto& h : handlers) chain.push_back(state_->engine->Wrap(h));
  state_->engine->GetRawEngine().AddRoute(method, JoinPaths(state_->base_path, path), std::move(chain));

  RoutesNode* node = nullptr;
  // Routes with the same relative path share one tree node, with one entry per method; the loop
  // keeps the last matching node.
  for (auto& c : state_->node->child) {
    if (c->path == path) node = c.get();
  }
  if (node == nullptr) {
    state_->node->child.push_back(std::make_unique<RoutesNode>());
    node = state_->node->child.back().get();
    node->path = std::string(path);
  }
  node->methods.push_back(RoutesPath{std::string(method), std::string(desc), permit, std::move(handlers)});
  return *this;
}

const std::string& RoutesGroup::BasePath() const { return state_->base_path; }

Engine::Engine(ContextFactory factory)
    : factory_(std::move(factory)),
      raw_(std::make_unique<RawEngine>()),
      tree_(std::make_unique<RoutesNode>()),
      root_(std::make_shared<RoutesGroup::State>()) {
  root_.state_->engine = this;
  root_.state_->root = true;
  root_.state_->base_path.assign(1, '/');  // assign of a literal trips a gcc 12 false warning
  root_.state_->node = tree_.get();
}

Engine::~Engine() = default;

HandlerFunc Engine::Wrap(Handler h) const {
  if (!h.NeedsContext()) {
    // Handlers that need no custom context receive nullptr.
    return [h = std::move(h)](Context& c) { h(c, nullptr); };
  }
  return [h = std::move(h), factory = factory_](Context& c) {
    auto& ictx = c.CustomCtx();
    // The custom context is made at most once per request and then shared by later handlers.
    // Without a factory it stays null, and the handler receives nullptr.
    if (!ictx && factory) ictx = factory(c);
    h(c, ictx.get());
  };
}

namespace {

void Travel(const RoutesNode& node, const std::string& parent_path, const std::string& parent_desc,
            const TravelVisitor& visitor) {
  // Relative paths are simply concatenated: a group "/api" with route "/users" gives "/api/users".
  std::string full = parent_path + node.path;
  std::string desc;
  for (const auto& m : node.methods) {
    if (m.method.empty()) {
      desc = m.desc;
    } else {
      // The visitor receives the enclosing group's path and description, the full path, the method
      // and the unwrapped handlers.
      visitor(parent_path, parent_desc, full, m.method, m.handlers);
    }
  }
  for (const auto& c : node.child) Travel(*c, full, desc, visitor);
}

}  // namespace

void Engine::TravelPaths(const TravelVisitor& visitor) const {
  for (const auto& c : tree_->child) Travel(*c, "", "", visitor);
}

std::unique_ptr<Engine> New(ContextFactory factory) {
  auto e = std::make_unique<Engine>(std::move(factory));
  // Logger runs before Recovery, so a caught exception is still logged, with the 500 that Recovery
  // sets.
  e->GetRawEngine().Use(Logger());
  e->GetRawEngine().Use(Recovery());
  return e;
}

std::unique_ptr<Engine> NewBare(ContextFactory factory) { return std::make_unique<Engine>(std::move(factory)); }

// For example, "/api" and "users" give "/api/users", and "/api/" with "/v1//x/" gives
// "/api/v1/x/", keeping the trailing slash because the relative path had one. An empty relative
// path returns the base unchanged, without collapsing slashes.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined(base);
  if (!joined.ends_with('/')) joined += '/';
  joined.append(relative.starts_with('/') ? relative.substr(1) : relative);
  // Collapse repeated slashes the way a cleaned path has none.
  std::string out;
  out.reserve(joined.size());
  for (char ch : joined) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out += ch;
  }
  if (out.size() > 1 && out.ends_with('/') && !relative.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace web
