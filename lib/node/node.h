#pragma once
// The node: one per process. It parses the boot flags, configures logging, runs the trace
// listener and its own start-up tasks, starts the applications it hosts, then waits for a
// termination signal or a component's failure and stops.
//
//   auto n = node::NewNode({node::WithNodeExBootFlags(config::BootFlags())});
//   n->AddInitTask("初始化数据库", [] { return OpenDatabase(); });
//   n->WithApp({node::NewApplicationDescInfo("user", user::Init)});
//   node::Exit(n->Run(argc, argv));

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/errcode/errcode.h"
#include "lib/flags/flags.h"
#include "lib/node/boot_config.h"
#include "lib/node/boot_flags.h"
#include "lib/web/web.h"

namespace node {

using Task = std::function<errcode::Status()>;
using Worker = std::function<errcode::Status()>;
using Job = std::function<void()>;

class Application;
class Node;

using AppInitFunc = std::function<errcode::Status(Application&)>;

// A named entry of an ordered list.
template <class V>
struct Pair {
  std::string key;
  V value;
};

class AppOption {
 public:
  explicit AppOption(std::function<void(Application&)> fn) : fn_(std::move(fn)) {}
  void Apply(Application& app) const { fn_(app); }

 private:
  std::function<void(Application&)> fn_;
};

class NodeOption {
 public:
  explicit NodeOption(std::function<void(Node&)> fn) : fn_(std::move(fn)) {}
  void Apply(Node& node) const { fn_(node); }

 private:
  std::function<void(Node&)> fn_;
};

// Sets an application's boot-flag record (a described record, parsed with the node's flags).
template <class T>
AppOption WithAppBootFlag(T& record);

// Sets the node's extra boot-flag record.
template <class T>
NodeOption WithNodeExBootFlags(T& record);

struct ApplicationDescInfo {
  std::string name;
  AppInitFunc initFunc;  // may be empty
  std::vector<AppOption> options;

  ApplicationDescInfo& WithOptions(std::vector<AppOption> more) {
    for (auto& o : more) options.push_back(std::move(o));
    return *this;
  }
};

inline ApplicationDescInfo NewApplicationDescInfo(std::string name, AppInitFunc init) {
  return ApplicationDescInfo{std::move(name), std::move(init), {}};
}

class Application {
 public:
  explicit Application(std::string name) : Name(std::move(name)) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // An empty task, worker or job is ignored.
  Application& WithInitializeTask(std::string name, Task task);
  Application& WithPostTask(std::string name, Task task);
  Application& WithPostWorker(std::string name, Worker worker);
  Application& WithParallelJob(std::string name, Job job);
  Application& WithStopTask(std::string name, Task task);
  // A new engine (default middleware, request contexts from `factory`) that the application's
  // run listens with on `addr` (":port"); the caller registers its routes on it.
  web::Engine& WithServer(std::string name, std::string addr, web::ContextFactory factory);

  // The application's boot-flag record, or nullptr.
  const flags::RecordRef* GetBootConfig() const { return bootFlag_ ? &*bootFlag_ : nullptr; }
  void SetBootFlag(flags::RecordRef ref) { bootFlag_ = ref; }

  // Initialisation tasks, servers, post tasks, workers and jobs, then waits for the first
  // error of a server or worker and returns it.
  errcode::Status Run();
  // The stop tasks in order (failures are logged, the rest still run).
  void RunStopTasks();
  // The engines of the application's servers, in registration order.
  std::vector<web::Engine*> Servers() const;

  const std::string Name;

 private:
  std::optional<flags::RecordRef> bootFlag_;
  std::vector<Pair<Task>> initializeTasks_;
  std::vector<Pair<std::string>> services_;
  std::vector<Pair<std::pair<std::string, std::unique_ptr<web::Engine>>>> servers_;
  std::vector<Pair<Task>> postRunTasks_;
  std::vector<Pair<Worker>> postRunWorkers_;
  std::vector<Pair<Job>> parallelJobs_;
  std::vector<Pair<Task>> stopTasks_;
};

// The message by which a failing component makes the node stop.
struct WaitInfo {
  std::string desc;               // the application's name or "trace server"
  Application* app = nullptr;
  errcode::Error err;
};

class Node {
 public:
  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Node& ApplyOptions(const std::vector<NodeOption>& options);
  Node& AddPreInitTask(std::string name, Task task);
  Node& AddInitTask(std::string name, Task task);
  Node& AddPostTask(std::string name, Task task);
  Node& WithApp(std::vector<ApplicationDescInfo> descriptors);
  // Installs a boot configuration object (YAML parser when `parser` is empty).
  Node& WithBootConfig(std::shared_ptr<IBootConfigContent> content, BootConfigParser parser = nullptr);
  // An engine created outside the node whose listener stops with the node.
  Node& StopWithNode(web::Engine& engine);

  CommonBootFlags& GetBootFlags() { return *globalBootFlag_; }
  const flags::RecordRef* GetExBootFlags() const { return exBootFlag_ ? &*exBootFlag_ : nullptr; }
  IBootConfigContent* GetBootConfigContent() const { return bootConfigContent_.get(); }
  void SetExBootFlags(flags::RecordRef ref) { exBootFlag_ = ref; }
  const std::vector<std::unique_ptr<Application>>& Apps() const { return apps_; }

  // The whole life of the process. A start-up failure is returned at once; after start-up it
  // returns when the node stops: no error after a termination signal, the failure otherwise.
  errcode::Status Run(int argc, char** argv);
  // Every application's stop tasks, listeners stop accepting, then the stop wait.
  void Stop();
  // The stop wait (3 seconds).
  void SetStopWait(std::chrono::milliseconds wait) { stopWait_ = wait; }

 private:
  struct Event;
  struct Events;

  errcode::Status Initialize(int argc, char** argv);
  errcode::Status InitBootFlags(int argc, char** argv);
  errcode::Status InitLog();
  void RunStarted();
  void SendWaitInfo(WaitInfo info);

  CommonBootFlags* globalBootFlag_;
  std::optional<flags::RecordRef> exBootFlag_;
  std::shared_ptr<IBootConfigContent> bootConfigContent_;
  BootConfigParser bootConfigParser_;
  std::vector<Pair<Task>> preInitFuncs_, initFuncs_, postFuncs_;
  std::vector<ApplicationDescInfo> adis_;
  std::vector<std::unique_ptr<Application>> apps_;
  std::unique_ptr<web::Engine> tracer_;
  std::vector<web::Engine*> external_engines_;
  std::unique_ptr<Events> events_;
  std::chrono::milliseconds stopWait_{3000};
};

std::unique_ptr<Node> NewNode(const std::vector<NodeOption>& options = {});

template <class T>
AppOption WithAppBootFlag(T& record) {
  return AppOption([ref = flags::Ref(record)](Application& app) { app.SetBootFlag(ref); });
}

template <class T>
NodeOption WithNodeExBootFlags(T& record) {
  return NodeOption([ref = flags::Ref(record)](Node& n) { n.SetExBootFlags(ref); });
}

// Ends the process: status 0 without an error; otherwise the error's text on standard error
// and status 2.
[[noreturn]] void Exit(const errcode::Status& st);

}  // namespace node
