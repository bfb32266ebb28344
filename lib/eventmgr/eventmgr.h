#pragma once
// In-process event broker: named topics, JSON payloads, a bounded queue and one
// dispatching worker per processor.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/reflect/json.h"

namespace eventmgr {

struct Msg {
  std::string Event;
  std::string Payload;  // the JSON encoding of the published value
};

using Handler = std::function<void(const Msg&)>;

class Mgr {
 public:
  static constexpr size_t kQueueCapacity = 1024;

  // Starts `workers` dispatching threads (0: one per available processor).
  explicit Mgr(size_t workers = 0);
  ~Mgr();
  Mgr(const Mgr&) = delete;
  Mgr& operator=(const Mgr&) = delete;

  void Subscribe(std::string name, std::string topic, Handler handler);

  // Encodes the value as JSON and enqueues it without waiting; a full queue drops the
  // event with the error line "publish event:%v broker is full".
  template <class T>
  void Publish(const std::string& topic, const T& value) {
    PublishRaw(topic, reflect::Marshal(value));
  }
  void PublishRaw(const std::string& topic, std::string payload);

  size_t QueueLen() const;

 private:
  struct Subscriber {
    std::string name;
    std::string topic;
    Handler handler;
  };
  void Work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Msg> queue_;                                         // protected by mu_
  std::shared_ptr<const std::vector<Subscriber>> subscribers_;    // protected by mu_; replaced whole
  bool stop_ = false;                                             // protected by mu_
  std::vector<std::thread> workers_;
};

}  // namespace eventmgr
