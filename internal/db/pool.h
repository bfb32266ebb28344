#pragma once
// A bounded pool of connections: idle and open limits, idle time and lifetime.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/driver.h"

namespace db {

class Pool {
 public:
  using Factory = std::function<errcode::Result<std::unique_ptr<Conn>>()>;
  Pool(Factory factory, PoolLimits limits);
  ~Pool();

  struct Lease {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point created;
  };
  // Waits while max_open connections are in use.
  errcode::Result<Lease> Acquire();
  void Release(Lease lease);
  int Open() const;

 private:
  struct Idle {
    Lease lease;
    std::chrono::steady_clock::time_point since;
  };
  bool Expired(const Idle& i, std::chrono::steady_clock::time_point now) const;
  // Moves expired idle connections out (closed by the caller outside the lock).
  std::vector<Idle> TakeExpired(std::chrono::steady_clock::time_point now);
  void Reap(std::stop_token stop);

  Factory factory_;
  PoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;  // protected by mu_; most recently used last
  int open_ = 0;            // protected by mu_; in use + idle + being opened
  std::condition_variable_any reap_cv_;
  std::jthread reaper_;
};

}  // namespace db
