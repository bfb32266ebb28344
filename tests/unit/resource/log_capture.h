/*
 * Installs a global logger that appends each written line to a mutex-guarded list shared with this
 * object, and restores the early logger on destruction. With two captures alive, the first one
 * destroyed resets logging for both. Count tallies the lines holding all given substrings.
 */
#pragma once
// Collects the log lines written while it lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/xlog/xlog.h"

namespace rt {

class LogCapture {
 public:
  explicit LogCapture(xlog::Level threshold = xlog::kDebug) : out_(std::make_shared<Sink>()) {
    xlog::NewGlobalLogger({out_}, threshold, {});
  }
  ~LogCapture() { xlog::ResetToEarlyLogger(); }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(out_->mu);
    return out_->lines;
  }
  // Lines containing every one of `parts`.
  size_t Count(std::initializer_list<std::string_view> parts) const {
    size_t n = 0;
    for (const auto& l : Lines()) {
      bool all = true;
      // An empty parts list leaves all true, so every line is counted.
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

 private:
  struct Sink : xlog::Output {
    bool Write(std::string_view line) override {
      std::lock_guard lk(mu);
      lines.emplace_back(line);
      return true;
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> out_;
};

}  // namespace rt
