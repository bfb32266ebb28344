/*
 * Runs submitted jobs on a bounded, growing set of threads that all share one mutex-guarded queue.
 * Submit queues a job and either wakes an idle worker or starts a new thread while below the
 * limit. Each thread runs Loop, taking jobs until stopping_ is set and the queue is empty.
 * Shutdown sets stopping_, wakes every worker and joins them once the queue has drained.
 */
#include "lib/web/worker_pool.h"

#include <cstdio>
#include <system_error>

namespace web {

WorkerPool::WorkerPool(int min_workers, int max_workers, size_t max_queued)
    : max_workers_(max_workers < 1 ? 1 : max_workers), max_queued_(max_queued) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < min_workers && i < max_workers_; ++i) StartThread();
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::StartThread() {
  try {
    // Called with mu_ held, so the new thread's Loop blocks until the caller releases the lock.
    threads_.emplace_back([this] { Loop(); });
  } catch (const std::system_error& e) {
    // The running threads keep serving the queue.
    std::fprintf(stderr, "[web] cannot start worker thread: %s\n", e.what());
  }
}

bool WorkerPool::Submit(std::move_only_function<void()> job) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // A rejected job is dropped here, and the caller keeps the result false.
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
      wake = true;
    } else if (static_cast<int>(threads_.size()) < max_workers_) {
      StartThread();
    }
  }
  // Notifying after the lock is released lets the woken thread take mu_ at once.
  if (wake) cv_.notify_one();
  return true;
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      // The stop check follows the empty check, so queued jobs still run after Shutdown.
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    // The job runs unlocked so that other workers and Submit are not held up.
    lock.unlock();
    job();
    lock.lock();
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The thread list is swapped out so joining happens without mu_ held.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    // A worker that calls Shutdown from a job cannot join itself, so its own thread is detached.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

}  // namespace web
