/*
 * Keeps the one process-wide API engine in a slot that is never destroyed. A single mutex
 * serialises installation and registration, and each ApiEngineGuard holds it for its whole
 * lifetime.
 */
#include "internal/global/api_engine.h"

namespace global {

namespace {
std::mutex g_register_mu;
std::unique_ptr<web::Engine>& Slot() {
  static auto* slot = new std::unique_ptr<web::Engine>();  // kept until the process ends
  return *slot;
}
}  // namespace

void SetApiEngine(std::unique_ptr<web::Engine> engine) {
  std::lock_guard lock(g_register_mu);
  Slot() = std::move(engine);
}

web::Engine* ApiEngine() { return Slot().get(); }

ApiEngineGuard::ApiEngineGuard() : lock_(g_register_mu), engine_(Slot().get()) {}

}  // namespace global
