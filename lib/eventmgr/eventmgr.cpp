/*
 * Publishers append messages to a bounded queue under mu_; worker threads take them one at a time
 * and call, in subscription order, each subscriber whose topic matches exactly. With several
 * workers, messages may be handled concurrently and out of publish order. Stopping drops messages
 * still queued.
 */
#include "lib/eventmgr/eventmgr.h"

#include "lib/xlog/xlog.h"

namespace eventmgr {

Mgr::Mgr(size_t workers) : subscribers_(std::make_shared<const std::vector<Subscriber>>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

Mgr::~Mgr() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void Mgr::Subscribe(std::string name, std::string topic, Handler handler) {
  std::lock_guard lock(mu_);
  // Copy-on-write: a worker keeps its snapshot, so a subscription added mid-dispatch affects only
  // later messages, and handlers run without mu_ so they may Subscribe or Publish.
  auto next = std::make_shared<std::vector<Subscriber>>(*subscribers_);
  next->push_back({std::move(name), std::move(topic), std::move(handler)});
  subscribers_ = std::move(next);
}

void Mgr::PublishRaw(const std::string& topic, std::string payload) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kQueueCapacity) {
      queue_.push_back({topic, std::move(payload)});
      cv_.notify_one();
      return;
    }
  }
  // Logged outside mu_; the payload is discarded and the caller is not told.
  xlog::Errorf("publish event:{} broker is full", topic);
}

size_t Mgr::QueueLen() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Mgr::Work() {
  while (true) {
    Msg msg;
    std::shared_ptr<const std::vector<Subscriber>> subs;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
      subs = subscribers_;
    }
    for (const auto& s : *subs) {
      if (s.topic != msg.Event) continue;
      // A failing handler is logged; the worker goes on with the next one.
      xlog::CatchWithInfo(fmt::format("handle event {} subscriber {} panic", msg.Event, s.name),
                          [&] { s.handler(msg); });
    }
  }
}

}  // namespace eventmgr
