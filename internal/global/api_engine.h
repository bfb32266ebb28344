#pragma once
// The shared API engine: created by the node's first init task, then both applications
// register on it, one at a time.

#include <memory>
#include <mutex>

#include "lib/web/web.h"

namespace global {

// Installs the process-wide engine (once, during start-up).
void SetApiEngine(std::unique_ptr<web::Engine> engine);
// The engine, or nullptr before it is installed.
web::Engine* ApiEngine();

// Holds the registration lock for its lifetime; an application keeps one for its whole
// registration so that the two applications' registrations never overlap.
class ApiEngineGuard {
 public:
  ApiEngineGuard();
  web::Engine& operator*() const { return *engine_; }
  web::Engine* operator->() const { return engine_; }
  web::Engine* get() const { return engine_; }

 private:
  std::unique_lock<std::mutex> lock_;
  web::Engine* engine_;
};
inline ApiEngineGuard LockApiEngine() { return ApiEngineGuard(); }

}  // namespace global
