/*
 * Lends out connections made by the factory. Acquire takes the most recently returned idle one or
 * opens a new one, blocking on cv_ while max_open are counted, and Release keeps a connection idle
 * or drops it. Acquire and a background reaper both discard idle connections past max_idle_time or
 * max_lifetime, closing them after mu_ is released.
 */
#include "internal/db/pool.h"

#include <algorithm>

namespace db {

using Clock = std::chrono::steady_clock;

Pool::Pool(Factory factory, PoolLimits limits) : factory_(std::move(factory)), limits_(limits) {
  reaper_ = std::jthread([this](std::stop_token stop) { Reap(stop); });
}

Pool::~Pool() {
  // Joining first keeps the reaper away from mu_ and idle_ while those members are destroyed.
  reaper_.request_stop();
  reap_cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

bool Pool::Expired(const Idle& i, Clock::time_point now) const {
  return now - i.since >= limits_.max_idle_time || now - i.lease.created >= limits_.max_lifetime;
}

std::vector<Pool::Idle> Pool::TakeExpired(Clock::time_point now) {
  std::vector<Idle> out;
  // stable_partition keeps the survivors in order, so the back stays the most recently used.
  auto it = std::stable_partition(idle_.begin(), idle_.end(), [&](const Idle& i) { return !Expired(i, now); });
  for (auto j = it; j != idle_.end(); ++j) out.push_back(std::move(*j));
  idle_.erase(it, idle_.end());
  open_ -= static_cast<int>(out.size());
  if (!out.empty()) cv_.notify_all();
  return out;
}

errcode::Result<Pool::Lease> Pool::Acquire() {
  std::vector<Idle> closing;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    auto expired = TakeExpired(Clock::now());
    for (auto& e : expired) closing.push_back(std::move(e));
    if (!idle_.empty()) {
      Lease l = std::move(idle_.back().lease);
      idle_.pop_back();
      lock.unlock();
      return l;
    }
    // ++open_ reserves the slot before unlocking, so other callers count it while the factory
    // runs. A failed open hands the slot back and wakes one waiter.
    if (open_ < limits_.max_open) break;
    cv_.wait(lock);
  }
  ++open_;
  lock.unlock();
  closing.clear();
  auto conn = factory_();
  if (!conn) {
    std::lock_guard<std::mutex> g(mu_);
    --open_;
    cv_.notify_one();
    return errcode::Unexpected(conn.error());
  }
  return Lease{std::move(*conn), Clock::now()};
}

void Pool::Release(Lease lease) {
  auto now = Clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  bool keep = lease.conn && !lease.conn->Broken() && now - lease.created < limits_.max_lifetime &&
              static_cast<int>(idle_.size()) < limits_.max_idle;
  if (keep) {
    idle_.push_back(Idle{std::move(lease), now});
  } else {
    --open_;
  }
  cv_.notify_one();
  lock.unlock();
  // A dropped lease closes its connection here, outside the lock.
}

int Pool::Open() const {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

void Pool::Reap(std::stop_token stop) {
  // For example, 30s idle and 1h lifetime give a 15s period, floored at 10ms. The predicate never
  // holds, so each wait ends on timeout or on stop.
  auto period = std::min(limits_.max_idle_time, limits_.max_lifetime) / 2;
  if (period < std::chrono::milliseconds(10)) period = std::chrono::milliseconds(10);
  std::mutex m;
  std::unique_lock<std::mutex> lk(m);
  while (!stop.stop_requested()) {
    reap_cv_.wait_for(lk, stop, period, [] { return false; });
    if (stop.stop_requested()) break;
    // Declared outside the locked block so the expired connections close when it dies at the end
    // of the iteration, after mu_ is released.
    std::vector<Idle> closing;
    {
      std::lock_guard<std::mutex> g(mu_);
      closing = TakeExpired(Clock::now());
    }
  }
}

}  // namespace db
