#pragma once
// The console tree built into the program from ui/static, and its serving.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errcode/errcode.h"
#include "lib/web/web.h"

namespace ui {

// One file or directory of an embedded tree; lives as long as the program.
struct File {
  std::string name;          // base name ("" for the root)
  bool is_dir = false;
  std::string_view content;  // files only
  std::string etag;          // strong validator of the content, quoted
  std::time_t mod_time = 0;  // files only; 0 when unknown
  // Directories: the entries, sorted by name.
  std::vector<const File*> entries;
};

class ServeFileSystem {
 public:
  virtual ~ServeFileSystem() = default;
  // True when `path` (a URL path under `prefix`) names a file or directory of the tree.
  virtual bool Exists(std::string_view prefix, std::string_view path) const = 0;
  // Opens a name of the tree: a leading "/" is dropped, "/" alone is the root; "." and ".."
  // segments are refused. A trailing "/" is accepted for directories only.
  virtual errcode::Result<const File*> Open(std::string_view name) const = 0;
};

// The embedded directory `dir` (for example "static") as a file system rooted there.
errcode::Result<std::shared_ptr<ServeFileSystem>> EmbedFolder(std::string_view dir);

// The console middleware: when `fs` contains the request path (under `url_prefix`), answers
// with static file serving and stops the chain; otherwise the chain continues.
web::HandlerFunc Serve(std::string_view url_prefix, std::shared_ptr<ServeFileSystem> fs);

// The bytes of an embedded file by its full name, for example "static/index.html".
std::optional<std::string_view> ReadEmbedded(std::string_view name);

}  // namespace ui
