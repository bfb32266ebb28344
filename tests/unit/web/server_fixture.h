#pragma once
// An engine served on an ephemeral loopback port for the length of a test.

#include <thread>

#include <gtest/gtest.h>

#include "lib/web/web.h"

namespace webtest {

class ServedEngine {
 public:
  explicit ServedEngine(web::Engine& engine) : engine_(engine) {
    auto st = engine_.GetRawEngine().Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    thread_ = std::thread([this] { (void)engine_.GetRawEngine().Serve(); });
  }
  ~ServedEngine() {
    engine_.Stop();
    thread_.join();
  }
  uint16_t Port() const { return engine_.GetRawEngine().Port(); }

 private:
  web::Engine& engine_;
  std::thread thread_;
};

}  // namespace webtest
