/*
 * Creates the shared API engine, which serves the embedded console files and answers unmatched
 * paths with the start page, and later runs it on a detached thread. InitApiServer must run before
 * StartApiServer, because the thread dereferences the installed engine.
 */
#include <thread>

#include "internal/config/config.h"
#include "internal/context/context.h"
#include "internal/global/api_engine.h"
#include "internal/mynode/mynode.h"
#include "lib/xlog/xlog.h"
#include "ui/ui.h"

namespace mynode {

errcode::Status InitApiServer() {
  auto engine = web::New(context::NewWebContext);
  auto fs = ui::EmbedFolder("static");
  if (!fs) return errcode::Unexpected(fs.error());
  engine->Use(ui::Serve("/", *fs));
  // Client-side paths of the console (and everything else unmatched) get the start page.
  engine->GetRawEngine().NoRoute({[](web::Context& c) {
    auto page = ui::ReadEmbedded("static/index.html");
    // If the start page cannot be read, the request ends with status 500.
    if (!page) return c.AbortWithStatus(500);
    c.DataStatic(200, "text/html; charset=utf-8", *page);
  }});
  global::SetApiEngine(std::move(engine));
  return {};
}

errcode::Status StartApiServer() {
  std::thread([] {
    std::string addr = ":" + config::BootFlags().ApiPort;
    // A failed Run is only logged from the detached thread; the post task has already returned
    // success.
    if (auto st = global::ApiEngine()->Run(addr); !st) {
      xlog::Errorf("start api server on {} error: {}", addr, st.error().Text());
    }
  }).detach();
  return {};
}

}  // namespace mynode
