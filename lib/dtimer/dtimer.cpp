/*
 * Keeps keyed timers in a map under locker_; a ticker thread wakes every tick_, moves due timers
 * into a bounded queue under queue_mu_, and worker threads run their callbacks outside both locks,
 * so a callback can call Add or Del without deadlock. Destruction sets stop_, wakes the ticker and
 * the workers and joins them; callbacks still queued at that moment are not run.
 */
#include "lib/dtimer/dtimer.h"

#include <fmt/format.h>

#include "lib/xlog/xlog.h"

namespace dtimer {

DTimerMgr::DTimerMgr(std::chrono::milliseconds tick, size_t workers) : tick_(tick) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  ticker_ = std::thread([this] { Tick(); });
}

DTimerMgr::~DTimerMgr() {
  {
    std::lock_guard lock(queue_mu_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  stop_cv_.notify_all();
  ticker_.join();
  for (auto& t : workers_) t.join();
}

std::pair<std::optional<Timer>, bool> DTimerMgr::Add(Timer timer) {
  std::lock_guard lock(locker_);
  timer.expireAt = std::chrono::steady_clock::now() + timer.Duration;
  timer.timerMgr = this;
  std::optional<Timer> previous;
  if (auto it = timers_.find(timer.Key); it != timers_.end()) previous = std::move(it->second);
  std::string key = timer.Key;
  timers_[key] = std::move(timer);
  bool existed = previous.has_value();
  return {std::move(previous), existed};
}

bool DTimerMgr::Del(const std::string& key) {
  std::lock_guard lock(locker_);
  return timers_.erase(key) > 0;
}

bool DTimerMgr::Has(const std::string& key) const {
  std::lock_guard lock(locker_);
  return timers_.count(key) > 0;
}

size_t DTimerMgr::Size() const {
  std::lock_guard lock(locker_);
  return timers_.size();
}

void DTimerMgr::Tick() {
  while (true) {
    {
      std::unique_lock lock(queue_mu_);
      // queue_mu_ is released before locker_ is taken, so the ticker never holds both locks in the
      // reverse of the locker_-then-queue_mu_ order that checkExpire uses.
      if (stop_cv_.wait_for(lock, tick_, [this] { return stop_; })) return;
    }
    std::lock_guard lock(locker_);
    checkExpire();
  }
}

void DTimerMgr::checkExpire() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = timers_.begin(); it != timers_.end();) {
    // Strictly past due: a timer fires on the first tick after its expiry, up to one tick late,
    // and never on the tick that lands exactly on it.
    if (!(it->second.expireAt < now)) {
      ++it;
      continue;
    }
    Timer due = it->second;
    if (it->second.IsInterval) {
      // Repeats are re-armed from this tick, not from the old expiry, so the lateness of each
      // firing carries into the next.
      it->second.expireAt = now + it->second.Duration;
      ++it;
    } else {
      it = timers_.erase(it);
    }
    bool queued = false;
    {
      std::lock_guard qlock(queue_mu_);
      if (taskQueue_.size() < kQueueCapacity) {
        taskQueue_.push_back(std::move(due));
        queued = true;
      }
    }
    if (queued) {
      queue_cv_.notify_one();
    } else {
      // The due timer is dropped; a repeating one stays armed and is tried again at its next
      // expiry.
      xlog::Warnf("timer channel full!!!");
    }
  }
}

void DTimerMgr::Work() {
  while (true) {
    Timer t;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return stop_ || !taskQueue_.empty(); });
      if (stop_) return;
      t = std::move(taskQueue_.front());
      taskQueue_.pop_front();
    }
    xlog::CatchWithInfo(fmt::format("handle timer {} panic", t.Key), [&] {
      if (t.Callback) t.Callback();
    });
  }
}

}  // namespace dtimer
