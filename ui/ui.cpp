/*
 * Builds a directory tree over the embedded files once per process, then exposes parts of it as
 * ServeFileSystem objects and as web middleware. Tree indexes every node by its full
 * slash-separated name. EmbedFolder checks that the root is a directory and returns an
 * EmbedFileSystem, which resolves request names below that root after checking each segment.
 * Serve's handler calls Exists first, so misses fall through to the rest of the chain. Hits become
 * a StaticRequest, are answered by ServeStatic, written to the context, and end the chain.
 */
#include "ui/ui.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "ui/embedded.h"
#include "ui/file_server.h"

namespace ui {
namespace {

// The embedded files arranged as directories, built once.
class Tree {
 public:
  // A function-local static is built on first use with thread-safe initialization and never
  // destroyed, so File pointers and content views stay valid for the program.
  static const Tree& Get() {
    static const Tree tree;
    return tree;
  }
  // By full name without leading or trailing "/" ("" is the top).
  const File* Find(const std::string& full) const {
    auto it = by_name_.find(full);
    return it == by_name_.end() ? nullptr : it->second;
  }

 private:
  // The root "" is added first. Each embedded name creates its missing parent directories through
  // Add. A repeated name returns the existing node, whose fields the later entry overwrites.
  // Entries are sorted only after all additions, so listings come in byte order of names.
  Tree() {
    Add("", true);
    for (const auto& e : detail::EmbeddedFiles()) {
      if (e.name.empty()) continue;
      File* f = Add(e.name, false);
      f->content = std::string_view(reinterpret_cast<const char*>(e.data), e.size);
      f->etag = fmt::format("\"{}\"", e.hash);
      f->mod_time = static_cast<std::time_t>(e.mod_time);
    }
    for (auto& f : nodes_) {
      std::sort(f.entries.begin(), f.entries.end(), [](const File* a, const File* b) { return a->name < b->name; });
    }
  }

  // An existing full name is returned unchanged. Otherwise the node is appended and its parents
  // are created recursively: "static/css/a.css" adds "static/css", then "static", then links to
  // the root. The deque keeps &f valid while those later appends happen.
  File* Add(std::string_view full, bool is_dir) {
    if (auto it = by_name_.find(std::string(full)); it != by_name_.end()) return it->second;
    File& f = nodes_.emplace_back();
    f.is_dir = is_dir;
    size_t slash = full.rfind('/');
    f.name = std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
    by_name_.emplace(std::string(full), &f);
    if (!full.empty()) {
      File* parent = Add(slash == std::string_view::npos ? std::string_view() : full.substr(0, slash), true);
      parent->entries.push_back(&f);
    }
    return &f;
  }

  std::deque<File> nodes_;  // stable addresses
  std::unordered_map<std::string, File*> by_name_;
};

class EmbedFileSystem : public ServeFileSystem {
 public:
  explicit EmbedFileSystem(std::string root) : root_(std::move(root)) {}

  // An empty or "/" prefix means the whole path is looked up. Otherwise a path outside the prefix
  // is a miss, and the prefix is removed before the lookup.
  bool Exists(std::string_view prefix, std::string_view path) const override {
    if (prefix != "/" && !prefix.empty()) {
      if (!path.starts_with(prefix)) return false;
      path.remove_prefix(prefix.size());
    }
    return Lookup(path) != nullptr;
  }

  errcode::Result<const File*> Open(std::string_view name) const override {
    const File* f = Lookup(name);
    if (f == nullptr) return errcode::Unexpected(errcode::Errorf("open {}: file does not exist", name));
    return f;
  }

 private:
  // Every request of the API listener passes here, so a miss allocates no error.
  const File* Lookup(std::string_view name) const {
    // With root "static", "/css/" becomes rel "css" with want_dir set and the key "static/css",
    // while "/" alone resolves to the root itself.
    std::string_view rel = name;
    if (rel.starts_with('/')) rel.remove_prefix(1);
    bool want_dir = false;
    if (rel.ends_with('/')) {
      want_dir = true;
      rel.remove_suffix(1);
    }
    // Every segment must be a plain name: no empty, "." or ".." segment can leave the tree.
    if (!rel.empty()) {
      size_t pos = 0;
      while (true) {
        size_t end = rel.find('/', pos);
        std::string_view seg = rel.substr(pos, end == std::string_view::npos ? end : end - pos);
        // An empty segment also catches "a//b", and an embedded NUL is refused as well.
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return nullptr;
        if (end == std::string_view::npos) break;
        pos = end + 1;
      }
    }
    std::string full = root_;
    if (!rel.empty()) {
      full += '/';
      full += rel;
    }
    const File* f = Tree::Get().Find(full);
    // A trailing slash on a plain file is a miss, not a match.
    if (f == nullptr || (want_dir && !f->is_dir)) return nullptr;
    return f;
  }

  std::string root_;
};

}  // namespace

// Leading and trailing slashes are stripped, so "/static/" becomes the key "static", which must
// name a directory.
errcode::Result<std::shared_ptr<ServeFileSystem>> EmbedFolder(std::string_view dir) {
  std::string root(dir);
  while (root.ends_with('/')) root.pop_back();
  while (root.starts_with('/')) root.erase(0, 1);
  const File* f = Tree::Get().Find(root);
  if (f == nullptr || !f->is_dir) {
    return errcode::Unexpected(errcode::Errorf("embedded directory {} does not exist", dir));
  }
  return std::make_shared<EmbedFileSystem>(std::move(root));
}

// The name is used exactly as a tree key with no slash trimming; directories give nullopt.
std::optional<std::string_view> ReadEmbedded(std::string_view name) {
  const File* f = Tree::Get().Find(std::string(name));
  if (f == nullptr || f->is_dir) return std::nullopt;
  return f->content;
}

web::HandlerFunc Serve(std::string_view url_prefix, std::shared_ptr<ServeFileSystem> fs) {
  // The handler holds a copy of the prefix and shares ownership of fs, so both outlive the Serve
  // call.
  return [prefix = std::string(url_prefix), fs = std::move(fs)](web::Context& c) {
    const std::string& path = c.Path();
    // Returning without Abort leaves the request to the following handlers.
    if (!fs->Exists(prefix, path)) return;
    std::string_view name = path;
    std::string below;
    if (prefix != "/" && !prefix.empty()) {
      // The file server puts the leading "/" back after the prefix is removed.
      below = fmt::format("/{}", std::string_view(path).substr(prefix.size()));
      if (below.starts_with("//")) below.erase(0, 1);
      name = below;
    }
    StaticRequest req;
    req.method = c.Method();
    // The full URL path is kept so relative redirects resolve against what the client actually
    // requested.
    req.path = path;
    req.raw_query = c.RawQuery();
    req.if_match = c.Header("If-Match");
    req.if_none_match = c.Header("If-None-Match");
    req.if_modified_since = c.Header("If-Modified-Since");
    req.if_unmodified_since = c.Header("If-Unmodified-Since");
    req.range = c.Header("Range");
    req.if_range = c.Header("If-Range");
    StaticResponse r = ServeStatic(*fs, req, name);
    for (const auto& [k, v] : r.headers) c.SetHeader(k, v);
    // Static bodies are handed over as views, while built bodies are moved into the context.
    if (r.body_is_static) {
      c.DataStatic(r.status, r.content_type, r.static_body);
    } else {
      c.Data(r.status, r.content_type, std::move(r.owned_body));
    }
    // Abort stops the remaining handlers once the answer is written.
    c.Abort();
  };
}

}  // namespace ui
