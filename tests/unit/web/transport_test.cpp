/*
 * Tests the HTTP transport beneath the web engine. It covers throwing handlers, a slow request
 * beside fast ones, size limits and malformed requests, keep-alive with HEAD and Expect:
 * 100-continue, graceful stop, and a taken port. Most tests serve through ServedEngine. The stop
 * test calls Listen, Serve, Stop and WaitStopped itself so it can observe each step of shutdown.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/context/context.h"
#include "tests/support/proc/http_client.h"
#include "tests/unit/web/server_fixture.h"

namespace webtest {

using namespace std::chrono_literals;

TEST(TransportTest, ThrowingHandlerGets500AndTheServerGoesOn) {
  // With the engine from web::New, a thrown exception is logged with its message and a stack
  // naming this file. The client gets 500, and the next request is served normally.
  auto e = web::New(context::NewWebContext);
  e->Get("/boom", "boom", 1, [](web::Context&) -> void { throw std::runtime_error("handler exploded"); });
  e->Get("/ok", "ok", 1, [](web::Context& c) { c.String(200, "fine"); });
  ServedEngine s(*e);
  testing::internal::CaptureStderr();
  auto boom = support::HttpGet(s.Port(), "/boom");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(boom.status, 500);
  EXPECT_NE(err.find("handler exploded"), std::string::npos) << err;
  EXPECT_NE(err.find("transport_test.cpp"), std::string::npos) << "no throw-site stack in: " << err;
  auto ok = support::HttpGet(s.Port(), "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "fine");
}

TEST(TransportTest, EngineWithoutRecoveryStillAnswers500) {
  // On a bare engine, even a thrown int gives 500, and a later request for an unknown path still
  // gets its 404.
  auto e = web::NewBare();
  e->Get("/boom", "boom", 1, [](web::Context&) -> void { throw 42; });
  ServedEngine s(*e);
  testing::internal::CaptureStderr();
  EXPECT_EQ(support::HttpGet(s.Port(), "/boom").status, 500);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(support::HttpGet(s.Port(), "/nothing").status, 404);
}

TEST(TransportTest, BlockedHandlerDoesNotDelayOtherRequests) {
  auto e = web::NewBare(context::NewWebContext);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  // The slow handler signals that it has entered, then blocks for up to 30 s until released.
  e->Get("/slow", "slow", 1, [&](web::Context& c) {
    entered.set_value();
    released.wait_for(30s);
    c.String(200, "slow");
  });
  e->Get("/fast", "fast", 1, [](web::Context& c) { c.String(200, "fast"); });
  ServedEngine s(*e);
  auto slow = std::async(std::launch::async, [&] { return support::HttpGet(s.Port(), "/slow"); });
  // Waiting for entry makes sure the slow request holds a worker before the fast ones are sent.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Several at once, more than the pool's initial threads.
  std::vector<std::future<support::HttpResponse>> fast;
  for (int i = 0; i < 4; ++i) {
    // Each fast request has its own 5 s timeout, so a stall fails the test instead of hanging it.
    fast.push_back(std::async(std::launch::async, [&] { return support::HttpRequest(s.Port(), "GET", "/fast", {}, {}, 5s); }));
  }
  for (auto& f : fast) EXPECT_EQ(f.get().body, "fast");
  // The slow request has not finished while the fast ones completed, so they did not wait behind
  // it.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still blocked meanwhile
  release.set_value();
  EXPECT_EQ(slow.get().body, "slow");
}

// Limits are set before serving: 1024-byte bodies and 2048-byte headers. A body one byte over gets
// 413, whether sized by Content-Length or by a chunk of hex 800 (2048) bytes. Oversized headers
// get 431, and malformed request lines, versions, escapes or non-path targets get 400. A body of
// exactly 1024 bytes is accepted.
TEST(TransportTest, LimitsAndMalformedRequests) {
  auto e = web::NewBare(context::NewWebContext);
  web::ServerOptions o;
  o.max_body_bytes = 1024;
  o.max_header_bytes = 2048;
  e->GetRawEngine().SetOptions(o);
  e->Post("/echo", "echo", 1, [](web::Context& c) { c.String(200, std::to_string(c.Body().size())); });
  ServedEngine s(*e);
  struct Case {
    std::string name;
    std::string raw;
    int status;
  };
  std::vector<Case> cases = {
      {"body over the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a'), 413},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') + "\r\n0\r\n\r\n", 413},
      {"headers over the limit", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n", 431},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad version", "GET /echo HTTP/9\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target not a path", "GET echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // Each case is sent raw on its own fresh connection.
    support::HttpConnection conn(s.Port());
    auto r = conn.Raw(c.raw);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
  }
  auto ok = support::HttpRequest(s.Port(), "POST", "/echo", {}, std::string(1024, 'a'));
  EXPECT_EQ(ok.body, "1024");
}

// Three GETs reuse one connection. HEAD reports the length of the body it omits. A body sent with
// Expect: 100-continue is read in full, and the connection stays open. Connection: close is echoed
// back.
TEST(TransportTest, KeepAliveHeadAndExpectContinue) {
  auto e = web::NewBare(context::NewWebContext);
  e->Get("/n", "n", 1, [](web::Context& c) { c.String(200, "hello"); });
  e->GetRawEngine().Handle("HEAD", "/n", {[](web::Context& c) { c.String(200, "hello"); }});
  e->Post("/len", "len", 1, [](web::Context& c) { c.String(200, std::to_string(c.Body().size())); });
  ServedEngine s(*e);
  support::HttpConnection c(s.Port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Request("GET", "/n").body, "hello");
  auto head = c.Raw("HEAD /n HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.Header("content-length"), "5");
  EXPECT_EQ(c.Request("POST", "/len", {{"Expect", "100-continue"}}, "abc").body, "3");
  EXPECT_TRUE(c.Connected());
  auto close = c.Request("GET", "/n", {{"Connection", "close"}});
  EXPECT_EQ(close.Header("connection"), "close");
}

// Stop lets an in-flight handler finish, and its response carries Connection: close. An idle
// keep-alive connection does not hold up the stop. Once WaitStopped returns and the Serve thread
// ends, new connections are refused.
TEST(TransportTest, StopLetsInFlightRequestsFinish) {
  auto e = web::NewBare(context::NewWebContext);
  std::promise<void> entered;
  e->Get("/slow", "slow", 1, [&](web::Context& c) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    c.String(200, "done");
  });
  ASSERT_TRUE(e->GetRawEngine().Listen("127.0.0.1:0"));
  uint16_t port = e->GetRawEngine().Port();
  std::thread server([&] { (void)e->GetRawEngine().Serve(); });
  support::HttpConnection idle(port);  // an idle keep-alive connection does not hold the stop
  ASSERT_EQ(idle.Request("GET", "/missing").status, 404);
  auto slow = std::async(std::launch::async, [&] { return support::HttpGet(port, "/slow"); });
  // Stop is called only after the handler is running, so the request is truly in flight.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  e->Stop();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(e->GetRawEngine().WaitStopped(5s));
  server.join();
  EXPECT_FALSE(support::HttpConnection(port).Connected());
}

TEST(TransportTest, TakenPortIsReportedLikeTheListenError) {
  auto first = web::NewBare();
  // ":0" binds an ephemeral port on all interfaces, and that port is then requested again by the
  // second engine.
  ASSERT_TRUE(first->GetRawEngine().Listen(":0"));
  auto second = web::NewBare();
  std::string addr = ":" + std::to_string(first->GetRawEngine().Port());
  auto st = second->Run(addr);
  ASSERT_FALSE(st);
  // The error text has the form listen tcp <addr>: bind: address already in use, with the
  // requested address.
  EXPECT_EQ(st.error().Text(), "listen tcp " + addr + ": bind: address already in use");
}

}  // namespace webtest
