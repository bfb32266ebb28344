/*
 * Registers routes into one segment tree per HTTP method and matches request paths against them.
 * Add walks the tree segment by segment and creates missing nodes: literal children sit in a list,
 * and each node has at most one ":" parameter child and one "*" catch-all child. The node where a
 * route ends holds its chain, pattern and parameter names. Find picks the method's tree and lets
 * MatchNode descend recursively, collecting captured values in path order, then pairs them with
 * the names stored on the matched node.
 */
#include <cstdio>

#include "lib/web/internal.h"

namespace web {

// One node per segment position; `segment` is set only on literal children, since parameter and
// catch-all children are reached by kind, not by text.
struct Router::Node {
  std::string segment;
  std::vector<std::unique_ptr<Node>> literals;
  std::unique_ptr<Node> param;      // ":name"
  std::unique_ptr<Node> catch_all;  // "*name", always the last segment
  // Only nodes where a registered route ends are terminal; intermediate nodes keep an empty chain
  // and never match a path that stops there.
  bool terminal = false;
  std::vector<HandlerFunc> chain;
  std::string full_path;
  std::vector<std::string> param_names;  // in path order, for the route ending here
};

struct Router::Tree {
  std::string method;
  Node root;
};

Router::Router() = default;
Router::~Router() = default;

namespace {

// Splits "a/b/c" into its first segment and the rest; `last` when no "/" follows.
std::string_view FirstSegment(std::string_view rest, std::string_view& after, bool& last) {
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    last = true;
    after = {};
    return rest;
  }
  // Example: "a/" returns "a" with after "" and last false, so a trailing slash yields one more,
  // empty, final segment.
  last = false;
  after = rest.substr(slash + 1);
  return rest.substr(0, slash);
}

}  // namespace

void Router::Add(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain) {
  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }
  // "/" leaves "" here, which becomes an empty literal segment under the root.
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  Node* node = &tree->root;
  std::vector<std::string> names;
  while (true) {
    std::string_view after;
    bool last = false;
    std::string_view seg = FirstSegment(rest, after, last);
    // A bare ":" or "*" (size 1) falls through to the literal branch.
    if (seg.starts_with(':') && seg.size() > 1) {
      if (!node->param) node->param = std::make_unique<Node>();
      names.emplace_back(seg.substr(1));
      node = node->param.get();
    } else if (seg.starts_with('*') && seg.size() > 1) {
      if (!node->catch_all) node->catch_all = std::make_unique<Node>();
      names.emplace_back(seg.substr(1));
      node = node->catch_all.get();
      // Segments written after "*name" are never looked at.
      break;  // the catch-all takes the rest of the path
    } else {
      Node* next = nullptr;
      for (auto& l : node->literals) {
        if (l->segment == seg) next = l.get();
      }
      if (next == nullptr) {
        node->literals.push_back(std::make_unique<Node>());
        next = node->literals.back().get();
        next->segment = std::string(seg);
      }
      node = next;
    }
    if (last) break;
    rest = after;
  }
  // Registering again replaces the chain, pattern and parameter names of the existing node.
  if (node->terminal) {
    std::fprintf(stderr, "[web] route %.*s %.*s registered again; the last registration is used\n",
                 static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()), path.data());
  }
  node->terminal = true;
  node->chain = std::move(chain);
  node->full_path = std::string(path);
  node->param_names = std::move(names);
}

namespace {

// Tries the literal child first, then the parameter child, then the catch-all, backtracking: a
// value pushed for the parameter is popped again when its subtree fails.
template <class NodeT>
const NodeT* MatchNode(const NodeT* node, std::string_view rest, std::vector<std::string_view>& values) {
  std::string_view after;
  bool last = false;
  std::string_view seg = FirstSegment(rest, after, last);
  auto descend = [&](const NodeT* child) -> const NodeT* {
    if (last) return child->terminal ? child : nullptr;
    return MatchNode(child, after, values);
  };
  for (const auto& l : node->literals) {
    if (l->segment == seg) {
      if (const NodeT* found = descend(l.get())) return found;
      // Literal segments are unique per node, so no other literal can match.
      break;
    }
  }
  // An empty segment, as in "/users//x", never binds a parameter.
  if (node->param && !seg.empty()) {
    values.push_back(seg);
    if (const NodeT* found = descend(node->param.get())) return found;
    values.pop_back();
  }
  if (node->catch_all && node->catch_all->terminal) {
    // The value keeps its leading "/" (rest begins just after it).
    values.push_back(std::string_view(rest.data() - 1, rest.size() + 1));
    return node->catch_all.get();
  }
  return nullptr;
}

}  // namespace

Router::Match Router::Find(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string_view, std::string>>& params) const {
  const Tree* tree = nullptr;
  for (const auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  if (tree == nullptr || !path.starts_with('/')) return {};
  std::vector<std::string_view> values;
  const Node* node = MatchNode(&tree->root, path.substr(1), values);
  if (node == nullptr) return {};
  // Bounded by both sizes, so a surplus on either side is dropped.
  for (size_t i = 0; i < values.size() && i < node->param_names.size(); ++i) {
    params.emplace_back(node->param_names[i], std::string(values[i]));
  }
  return {&node->chain, node->full_path};
}

}  // namespace web
