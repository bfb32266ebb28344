#pragma once
// Keyed timers: one-shot or repeating callbacks stored under a text key; adding under an
// existing key replaces the earlier timer. Checked once per tick (1 second).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dtimer {

class DTimerMgr;

struct Timer {
  std::string Key;
  std::chrono::milliseconds Duration{0};
  bool IsInterval = false;
  std::function<void()> Callback;
  std::chrono::steady_clock::time_point expireAt;  // set by the manager
  DTimerMgr* timerMgr = nullptr;
};

class DTimerMgr {
 public:
  static constexpr size_t kQueueCapacity = 1024;

  // Starts the tick task and `workers` callback workers (0: one per processor).
  explicit DTimerMgr(std::chrono::milliseconds tick = std::chrono::seconds(1), size_t workers = 0);
  ~DTimerMgr();
  DTimerMgr(const DTimerMgr&) = delete;
  DTimerMgr& operator=(const DTimerMgr&) = delete;

  // Arms the timer under its key; returns the timer it replaced, if any.
  std::pair<std::optional<Timer>, bool> Add(Timer timer);
  // Removes the timer under the key; true when there was one.
  bool Del(const std::string& key);
  bool Has(const std::string& key) const;
  size_t Size() const;

 private:
  void Tick();
  void Work();
  void checkExpire();  // under locker_

  mutable std::mutex locker_;
  std::map<std::string, Timer> timers_;  // protected by locker_

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::condition_variable stop_cv_;  // wakes the ticker at destruction
  std::deque<Timer> taskQueue_;  // protected by queue_mu_
  bool stop_ = false;            // protected by queue_mu_

  std::chrono::milliseconds tick_;
  std::thread ticker_;
  std::vector<std::thread> workers_;
};

}  // namespace dtimer
