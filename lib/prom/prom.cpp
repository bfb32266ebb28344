/*
 * Builds the listener's web engine. NewEngine makes a bare engine with recovery and, when asked,
 * mounts each profiling producer under /debug/pprof. RouteEngine then adds the access logger and
 * GET /metrics. Every profile route turns a ProfileReply into a response through Send.
 */
#include "lib/prom/prom.h"

#include <fmt/format.h>

#include "lib/prom/metrics.h"
#include "lib/prom/profiles.h"

namespace prom {
namespace {

constexpr std::string_view kPprofBase = "/debug/pprof";

// An attachment name becomes Content-Disposition so clients save binary profiles as files; nosniff
// keeps browsers to the given content type.
void Send(web::Context& c, ProfileReply r) {
  if (!r.attachment.empty()) {
    c.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", r.attachment));
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(r.status, r.content_type, std::move(r.body));
}

using Producer = ProfileReply (*)();

// For producers that need no request input; the function pointer is captured by value in the route
// handler.
void AddProfile(web::Engine& e, std::string_view name, std::string_view desc, Producer produce) {
  e.Get(fmt::format("{}/{}", kPprofBase, name), desc, 0, [produce](web::Context& c) { Send(c, produce()); });
}

void RouteProfiling(web::Engine& e) {
  auto index = [](web::Context& c) { Send(c, IndexPage(kPprofBase)); };
  // The index answers both with and without the trailing slash.
  e.Get(std::string(kPprofBase), "profiles", 0, index);
  e.Get(fmt::format("{}/", kPprofBase), "profiles", 0, index);
  AddProfile(e, "cmdline", "command line", Cmdline);
  e.Get(fmt::format("{}/profile", kPprofBase), "CPU profile", 0,
        [](web::Context& c) { Send(c, CpuProfile(c.Query("seconds").value_or(""))); });
  e.Get(fmt::format("{}/symbol", kPprofBase), "symbol lookup", 0,
        [](web::Context& c) { Send(c, SymbolLookup(c.RawQuery())); });
  e.Post(fmt::format("{}/symbol", kPprofBase), "symbol lookup", 0,
         [](web::Context& c) { Send(c, SymbolLookup(c.Body())); });
  AddProfile(e, "trace", "execution trace", ExecutionTrace);
  AddProfile(e, "allocs", "sampled allocations", AllocsProfile);
  AddProfile(e, "block", "blocking profile", BlockProfile);
  AddProfile(e, "heap", "heap profile", HeapProfile);
  AddProfile(e, "mutex", "lock contention profile", MutexProfile);
  AddProfile(e, "threadcreate", "thread creation", ThreadCreateProfile);
  AddProfile(e, "threads", "stacks of all threads", ThreadsDump);
}

}  // namespace

std::unique_ptr<web::Engine> NewEngine(bool enable_pprof) {
  auto engine = web::NewBare();
  engine->Use(web::Recovery());
  if (enable_pprof) {
    // Heap sampling is turned on only together with the routes, before any heap profile can be
    // requested.
    EnableHeapSampling();
    RouteProfiling(*engine);
  }
  return engine;
}

void RouteEngine(web::Engine& engine) {
  engine.Use(web::Logger({"/metrics"}));
  engine.Get("/metrics", "metrics", 0, [](web::Context& c) {
    auto text = MetricsText();
    if (!text) {
      c.String(500, fmt::format("metrics not available: {}\n", text.error().Text()));
      return;
    }
    c.Data(200, "text/plain; version=0.0.4; charset=utf-8", std::move(*text));
  });
}

}  // namespace prom
