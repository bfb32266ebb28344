#pragma once
// A bounded pool of threads for request handlers, which may block for seconds.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace web {

class WorkerPool {
 public:
  // Threads are started on demand, from `min_workers` up to `max_workers`.
  WorkerPool(int min_workers, int max_workers, size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (the job is not taken).
  bool Submit(std::move_only_function<void()> job);
  // Runs the queued jobs, then joins every thread.
  void Shutdown();

 private:
  void Loop();
  void StartThread();  // requires mu_

  const int max_workers_;
  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;  // protected by mu_
  std::vector<std::thread> threads_;                     // protected by mu_
  int idle_ = 0;                                         // protected by mu_
  bool stopping_ = false;                                // protected by mu_
};

}  // namespace web
