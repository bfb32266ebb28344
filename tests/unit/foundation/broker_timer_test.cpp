/*
 * Tests the event broker and the delayed-timer manager, with the global logger redirected into an
 * in-memory capture so that error lines can be searched. Broker cases cover exact-topic fan-out,
 * the drop and log once the bounded queue is full, and a worker that carries on after a handler
 * throws. Timer cases cover replacement under one key, one-shot versus interval firing and
 * throwing callbacks. Work runs on background threads, so every check either polls with WaitFor or
 * guards shared state with a mutex or an atomic.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "lib/dtimer/dtimer.h"
#include "lib/eventmgr/eventmgr.h"
#include "lib/xlog/xlog.h"

namespace {

using namespace std::chrono_literals;

struct Payload {
  int64_t UserId = 0;
  std::string Name;
};
// Registers the fields for reflection; the broker serialises a Payload to JSON before handing it
// to subscribers, as the fan-out test's expected text shows.
REFLECT_RECORD(Payload, RF(UserId), RF(Name))

class LineCapture : public xlog::Output {
 public:
  bool Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
    return true;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Polls pred every 5ms until it holds or the limit runs out, then checks once more so that a
// condition that becomes true right at the deadline still passes.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class BrokerTest : public ::testing::Test {
 protected:
  // Installs a global logger at trace level that writes only to the capture, so error lines from
  // workers can be found by text.
  void SetUp() override {
    capture = std::make_shared<LineCapture>();
    xlog::NewGlobalLogger({capture}, xlog::kTrace, {});
  }
  // Puts back the early logger so that later tests do not write into this fixture's capture after
  // it is destroyed.
  void TearDown() override { xlog::ResetToEarlyLogger(); }
  std::shared_ptr<LineCapture> capture;
};

TEST_F(BrokerTest, FanOutToEverySubscriptionOfTheExactTopic) {
  eventmgr::Mgr mgr(2);
  std::mutex mu;
  std::vector<std::string> got;
  auto record = [&](std::string who) {
    return [&, who](const eventmgr::Msg& m) {
      std::lock_guard lock(mu);
      got.push_back(who + ":" + m.Payload);
    };
  };
  auto same = record("a");
  mgr.Subscribe("a", "user.game.execute", same);
  mgr.Subscribe("a2", "user.game.execute", same);  // subscribed twice: called twice
  // Same words but different case: topic matching is exact and case-sensitive, so "b" must receive
  // nothing.
  mgr.Subscribe("b", "User.Game.Execute", record("b"));
  mgr.Publish("user.game.execute", Payload{3, "x<y"});
  // A topic with no subscribers must be accepted quietly and produce no delivery.
  mgr.Publish("nobody.listens", Payload{});
  ASSERT_TRUE(WaitFor([&] { std::lock_guard l(mu); return got.size() >= 2; }));
  // Waits a little longer so that any extra or wrong delivery would show up before the exact count
  // of 2 is asserted.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "a:{\"UserId\":3,\"Name\":\"x\\u003cy\"}");
  EXPECT_EQ(got[1], got[0]);
}

TEST_F(BrokerTest, FullQueueDropsWithAnErrorLine) {
  eventmgr::Mgr mgr(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> handled{0};
  mgr.Subscribe("s", "t", [&](const eventmgr::Msg&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++handled;
  });
  mgr.PublishRaw("t", "1");  // taken by the worker, which then blocks
  // Waits until the first message has left the queue, so the loop below fills the queue to exactly
  // its capacity.
  ASSERT_TRUE(WaitFor([&] { return mgr.QueueLen() == 0; }));
  for (size_t i = 0; i < eventmgr::Mgr::kQueueCapacity; ++i) mgr.PublishRaw("t", "1");
  // Filling the queue to capacity is not yet an error.
  EXPECT_EQ(capture->Text().find("broker is full"), std::string::npos);
  // One message over capacity is dropped and logged instead of blocking the publisher.
  mgr.PublishRaw("t", "dropped");
  EXPECT_NE(capture->Text().find("\"message\":\"publish event:t broker is full\""), std::string::npos);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // 1025 is the blocked first message plus kQueueCapacity queued ones, so the test relies on a
  // capacity of 1024; the dropped message never runs.
  EXPECT_TRUE(WaitFor([&] { return handled == 1025; }, 10s));
}

TEST_F(BrokerTest, FailingHandlerIsLoggedAndTheWorkerGoesOn) {
  eventmgr::Mgr mgr(1);
  std::atomic<int> after{0};
  mgr.Subscribe("bad", "t", [](const eventmgr::Msg&) { throw std::runtime_error("handler broke"); });
  mgr.Subscribe("good", "t", [&](const eventmgr::Msg&) { ++after; });
  mgr.PublishRaw("t", "{}");
  mgr.PublishRaw("t", "{}");
  // "good" counts both messages although "bad" threw on each, so one failing subscription neither
  // skips the others nor stops the worker.
  ASSERT_TRUE(WaitFor([&] { return after == 2; }));
  EXPECT_NE(capture->Text().find("handler broke"), std::string::npos);
}

TEST_F(BrokerTest, TimerReplacedUnderItsKey) {
  dtimer::DTimerMgr mgr(20ms, 2);
  std::atomic<int> first{0}, second{0};
  // Add returns the timer it displaced, if any, and whether there was one.
  auto [prev0, had0] = mgr.Add({.Key = "mail-1", .Duration = 100ms, .Callback = [&] { ++first; }});
  EXPECT_FALSE(had0);
  auto [prev1, had1] = mgr.Add({.Key = "mail-1", .Duration = 100ms, .Callback = [&] { ++second; }});
  ASSERT_TRUE(had1);
  EXPECT_EQ(prev1->Key, "mail-1");
  // Only the replacing callback fires; the extra sleep gives a stray first callback time to show
  // up.
  ASSERT_TRUE(WaitFor([&] { return second == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);                // one-shot: fired once
  EXPECT_FALSE(mgr.Has("mail-1"));     // and removed from the map
}

TEST_F(BrokerTest, TimerFiresAfterItsDurationAndIntervalsRepeat) {
  dtimer::DTimerMgr mgr(20ms, 1);
  auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> fired_ms{-1};
  std::atomic<int> ticks{0};
  mgr.Add({.Key = "once", .Duration = 150ms, .Callback = [&] {
             fired_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count();
           }});
  mgr.Add({.Key = "every", .Duration = 30ms, .IsInterval = true, .Callback = [&] { ++ticks; }});
  ASSERT_TRUE(WaitFor([&] { return fired_ms >= 0 && ticks >= 3; }));
  // A one-shot timer never fires before its Duration has passed.
  EXPECT_GE(fired_ms, 150);
  // An interval timer stays registered after firing, so Del finds it and returns true.
  EXPECT_TRUE(mgr.Has("every"));
  EXPECT_TRUE(mgr.Del("every"));
}

TEST_F(BrokerTest, ThrowingTimerCallbackDoesNotStopTheWorkers) {
  dtimer::DTimerMgr mgr(20ms, 1);
  std::atomic<int> ok{0};
  mgr.Add({.Key = "bad", .Duration = 0ms, .Callback = [] { throw std::runtime_error("timer broke"); }});
  // A throwing callback is caught and logged under a label that includes the timer's key.
  ASSERT_TRUE(WaitFor([&] { return capture->Text().find("panic info: [handle timer bad panic]") != std::string::npos; }));
  mgr.Add({.Key = "good", .Duration = 0ms, .Callback = [&] { ++ok; }});
  EXPECT_TRUE(WaitFor([&] { return ok == 1; }));
}

}  // namespace
