#pragma once
// The trace listener's engine: recovery, profiling under /debug/pprof and GET /metrics.

#include <memory>

#include "lib/web/web.h"

namespace prom {

// A bare engine (no default middleware) with recovery writing to standard error and, when
// `enable_pprof`, the profiling routes under "/debug/pprof" (they are not access-logged).
std::unique_ptr<web::Engine> NewEngine(bool enable_pprof);

// Adds the access log (which skips "/metrics") and then GET "/metrics". Routes registered
// before this call are not access-logged; unmatched requests are.
void RouteEngine(web::Engine& engine);

}  // namespace prom
