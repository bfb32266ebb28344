/*
 * Runs one node per process: it parses boot flags, sets up logging and a trace listener, and hosts
 * applications that start their own servers, workers and jobs on detached threads. Node::Run calls
 * Initialize, then starts each application's init function and Application::Run on a thread of its
 * own. It waits until every init function has returned, runs the node's post tasks, then blocks on
 * a one-slot event channel. The first event, a termination signal or a WaitInfo from a failing
 * component, leads to Node::Stop. Each application collects its own failures in a separate
 * FirstOf, whose first error ends Application::Run and is passed on to the node.
 */
#include "lib/node/node.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "lib/prom/prom.h"
#include "lib/reflect/json.h"
#include "lib/xlog/handler/rotating_file.h"
#include "lib/xlog/stacktrace.h"
#include "lib/xlog/xlog.h"
#include "lib/xos/signal.h"

namespace node {

namespace {

// A one-slot channel: the first value is kept, later ones are dropped (nobody reads them).
template <class T>
class FirstOf {
 public:
  // Only the first value is stored; a later Send returns without notifying, so once a value is set
  // it never changes.
  void Send(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  // Blocks until a value exists, then returns a copy; the value stays set, so every Wait, before
  // or after Send, gets the same value.
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // protected by mu_
};

// A failure escaping a component's thread ends the process like an unrecovered panic.
[[noreturn]] void DieOfException(std::string_view where) {
  // Writes straight to the stderr output; _exit(2) then ends the process without running
  // destructors or atexit handlers, so other detached threads are not unwound.
  std::string text = fmt::format("panic in {}: {}\n\n{}", where, xlog::CurrentExceptionText(),
                                 xlog::FormatFrames(xlog::ExceptionStack()));
  xlog::StderrOutput()->Write(text);
  ::_exit(2);
}

}  // namespace

// ---- Application

Application& Application::WithInitializeTask(std::string name, Task task) {
  // Entries are appended in call order, which is the order Run executes them in.
  if (task) initializeTasks_.push_back({std::move(name), std::move(task)});
  return *this;
}
Application& Application::WithPostTask(std::string name, Task task) {
  if (task) postRunTasks_.push_back({std::move(name), std::move(task)});
  return *this;
}
Application& Application::WithPostWorker(std::string name, Worker worker) {
  if (worker) postRunWorkers_.push_back({std::move(name), std::move(worker)});
  return *this;
}
Application& Application::WithParallelJob(std::string name, Job job) {
  if (job) parallelJobs_.push_back({std::move(name), std::move(job)});
  return *this;
}
Application& Application::WithStopTask(std::string name, Task task) {
  if (task) stopTasks_.push_back({std::move(name), std::move(task)});
  return *this;
}

// The engine is owned by servers_, and reallocating servers_ moves only the unique_ptr, so the
// returned reference stays valid while the Application lives. Run hands the raw pointer to a
// listener thread, so the Application must outlive that thread.
web::Engine& Application::WithServer(std::string name, std::string addr, web::ContextFactory factory) {
  auto engine = web::New(std::move(factory));
  web::Engine& ref = *engine;
  servers_.push_back({std::move(name), {std::move(addr), std::move(engine)}});
  return ref;
}

// Returns non-owning pointers for Node::Stop; the Application keeps ownership.
std::vector<web::Engine*> Application::Servers() const {
  std::vector<web::Engine*> out;
  for (const auto& s : servers_) out.push_back(s.value.second.get());
  return out;
}

errcode::Status Application::Run() {
  // Shared with every detached thread, so the channel outlives this call when Run returns early on
  // an initialize or post task failure.
  auto errs = std::make_shared<FirstOf<errcode::Error>>();
  for (const auto& t : initializeTasks_) {
    // Initialize tasks run synchronously before any server starts; the first failure returns, and
    // no later task or server starts.
    if (auto st = t.value(); !st) {
      return errcode::Unexpected(errcode::Errorf("run initialize task({}) return error:{}", t.key, st.error().Text()));
    }
  }
  for (const auto& s : servers_) {
    // Each server listens on its own detached thread. An error returned by Run competes to be the
    // first error, while an exception ends the process.
    std::thread([this, errs, name = s.key, addr = s.value.first, engine = s.value.second.get()] {
      try {
        xlog::Noticef("app {} server {} will listen on {}", Name, name, addr);
        if (auto st = engine->Run(addr); !st) {
          errs->Send(errcode::Errorf("server {} error:{}", name, st.error().Text()));
        }
      } catch (...) {
        DieOfException("server " + name);
      }
    }).detach();
  }
  // Nothing here waits for the listeners to be bound, so post tasks may run before a server
  // accepts.
  for (const auto& t : postRunTasks_) {
    if (auto st = t.value(); !st) {
      // Returning here leaves the server threads already started still running.
      return errcode::Unexpected(errcode::Errorf("run post task {} return error:{}", t.key, st.error().Text()));
    }
  }
  for (const auto& w : postRunWorkers_) {
    // A worker's error goes to errs; a worker that returns success just ends its thread and never
    // wakes Run.
    std::thread([errs, name = w.key, worker = w.value] {
      try {
        if (auto st = worker(); !st) {
          errs->Send(errcode::Errorf("run post worker {} return error:{}", name, st.error().Text()));
        }
      } catch (...) {
        DieOfException("post worker " + name);
      }
    }).detach();
  }
  for (const auto& j : parallelJobs_) {
    // Jobs return nothing, so only an exception is noticed, and it ends the process.
    std::thread([name = j.key, job = j.value] {
      try {
        job();
      } catch (...) {
        DieOfException("parallel job " + name);
      }
    }).detach();
  }
  xlog::Noticef("application[{}] run ok.", Name);
  // Blocks until the first server or worker error; with no servers or workers, nothing ever sends
  // and Run stays here.
  errcode::Error err = errs->Wait();
  xlog::Critif("scheduler stop with execute error:{}", err.Text());
  return errcode::Unexpected(err);
}

void Application::RunStopTasks() {
  for (const auto& t : stopTasks_) {
    if (auto st = t.value(); !st) {
      xlog::Errorf("app stop, execute {} error:{}", t.key, st.error().Text());
    } else {
      xlog::Infof("app {} stop, execute task:{}", Name, t.key);
    }
  }
}

// ---- Node

struct Node::Event {
  std::optional<int> signal;
  WaitInfo info;
};

// Puts the initialized flag and the one-slot channel in a single object shared by the signal
// handler and Run.
struct Node::Events : FirstOf<Node::Event> {
  // Set once the node is initialised; a stop signal before that ends the process at once.
  std::atomic<bool> initialized{false};
};

// globalBootFlag_ points at the process-wide record from GlobalBootFlags, so every Node reads and
// writes the same flags.
Node::Node() : globalBootFlag_(&GlobalBootFlags()), events_(std::make_unique<Events>()) {}
Node::~Node() = default;

std::unique_ptr<Node> NewNode(const std::vector<NodeOption>& options) {
  auto n = std::make_unique<Node>();
  n->ApplyOptions(options);
  return n;
}

Node& Node::ApplyOptions(const std::vector<NodeOption>& options) {
  for (const auto& o : options) o.Apply(*this);
  return *this;
}
Node& Node::AddPreInitTask(std::string name, Task task) {
  preInitFuncs_.push_back({std::move(name), std::move(task)});
  return *this;
}
Node& Node::AddInitTask(std::string name, Task task) {
  initFuncs_.push_back({std::move(name), std::move(task)});
  return *this;
}
Node& Node::AddPostTask(std::string name, Task task) {
  postFuncs_.push_back({std::move(name), std::move(task)});
  return *this;
}
Node& Node::WithApp(std::vector<ApplicationDescInfo> descriptors) {
  // Descriptors are only stored here; the Application objects are built from them in
  // InitBootFlags.
  for (auto& d : descriptors) adis_.push_back(std::move(d));
  return *this;
}
Node& Node::WithBootConfig(std::shared_ptr<IBootConfigContent> content, BootConfigParser parser) {
  bootConfigContent_ = std::move(content);
  bootConfigParser_ = std::move(parser);
  return *this;
}
Node& Node::StopWithNode(web::Engine& engine) {
  // Only the pointer is kept, so the engine must outlive the node's Stop.
  external_engines_.push_back(&engine);
  return *this;
}

// Values of flags whose name holds "pass" or "key" (passwords, signing keys) shown as "***".
static std::vector<std::string> MaskSecretArgs(std::vector<std::string> args) {
  // The match is case-insensitive and on substrings, so --DB_Password and -apikey both count.
  auto secret = [](std::string_view name) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("pass") != std::string::npos || lower.find("key") != std::string::npos;
  };
  // Index 0 is the program name; a bare -- ends flag parsing, so the words after it are left as
  // they are.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (!a.starts_with("-")) continue;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    size_t eq = a.find('=');
    if (!secret(a.substr(0, eq))) continue;
    if (eq != std::string_view::npos) {
      // For --db-password=abc, a is db-password=abc (15 chars, eq 11), so the value length is
      // 15-11-1 = 3. The first 17-3 = 14 characters, --db-password=, are kept and *** is appended.
      args[i] = args[i].substr(0, args[i].size() - (a.size() - eq - 1)) + "***";
    } else if (i + 1 < args.size()) {
      // Without =, the next word is taken as the value and masked; a secret flag that is the last
      // word leaves nothing to mask.
      args[++i] = "***";
    }
  }
  return args;
}

errcode::Status Node::InitBootFlags(int argc, char** argv) {
  // Applications are created in descriptor order, so apps_[i] matches adis_[i]; Run relies on this
  // to pair each app with its init function.
  for (const auto& adi : adis_) {
    auto app = std::make_unique<Application>(adi.name);
    for (const auto& o : adi.options) o.Apply(*app);
    apps_.push_back(std::move(app));
  }
  // The global, extra and per-application records are parsed in one pass over argv, so a single
  // command line fills all of them.
  std::vector<flags::RecordRef> records{flags::Ref(*globalBootFlag_)};
  if (exBootFlag_) records.push_back(*exBootFlag_);
  for (const auto& app : apps_) {
    if (const auto* ref = app->GetBootConfig()) records.push_back(*ref);
  }
  if (auto st = flags::ParseWithStructPointers(records, argc, argv); !st) return st;
  std::vector<std::string> args = MaskSecretArgs(std::vector<std::string>(argv, argv + argc));
  xlog::Noticef("os args:{}, parsed flags:{}", reflect::Sprint(args, true), reflect::Marshal(*globalBootFlag_));
  // An explicit ServiceName wins. Otherwise one app gives its own name, several give all_in_one,
  // and none leaves it empty.
  if (globalBootFlag_->ServiceName.empty()) {
    if (apps_.size() == 1) {
      globalBootFlag_->ServiceName = apps_[0]->Name;
    } else if (apps_.size() > 1) {
      globalBootFlag_->ServiceName = "all_in_one";
    }
  }
  return {};
}

errcode::Status Node::InitLog() {
  // Without a boot config object the defaults apply; with one, its log section goes through Check
  // first.
  LogBootConfig cfg = bootConfigContent_ ? bootConfigContent_->GetLogConfig().Check() : DefaultLogBootConfig();
  const std::string& service = globalBootFlag_->ServiceName;
  std::vector<std::shared_ptr<xlog::Output>> outputs;
  if (cfg.EnableFile) {
    // LogFileSize is in GiB: shifting by 30 multiplies by 2^30, so 2 becomes 2147483648 bytes per
    // file.
    auto h = xlog::handler::RotatingDayMaxFileHandler::New(cfg.LogDir, service,
                                                           static_cast<int64_t>(cfg.LogFileSize) << 30,
                                                           cfg.LogFileRotateCount);
    if (!h) {
      return errcode::Unexpected(errcode::Errorf("new xlog file handler with path [{}] name[{}] error:{}", cfg.LogDir,
                                                 service, h.error().Text()));
    }
    // Stdout is added beside the file only when EnableStdout is set. With file output disabled,
    // stdout is the sole output whatever EnableStdout says.
    outputs.push_back(*h);
    if (cfg.EnableStdout) outputs.push_back(xlog::StdoutOutput());
  } else {
    outputs.push_back(xlog::StdoutOutput());
  }
  // Replaces the global logger; every later log line carries the service and node_id fields.
  xlog::NewGlobalLogger(std::move(outputs), xlog::ParseLogLevelString(cfg.LogLevel),
                        {{"service", service}, {"node_id", globalBootFlag_->NodeID}});
  return {};
}

errcode::Status Node::Initialize(int argc, char** argv) {
  if (auto st = InitBootFlags(argc, argv); !st) return st;
  // The boot config is loaded only when an object was installed and the BootConfig flag is
  // non-empty. It is loaded before the pre-init tasks, so they run after it.
  if (bootConfigContent_ && !globalBootFlag_->BootConfig.empty()) {
    if (auto st = StartBootConfig(globalBootFlag_->BootConfig, bootConfigContent_, bootConfigParser_); !st) return st;
  }
  // Pre-init tasks run before InitLog, so they log through whatever logger exists before the
  // global one is replaced.
  for (const auto& t : preInitFuncs_) {
    if (auto st = t.value(); !st) {
      return errcode::Unexpected(
          errcode::Errorf("node run pre_initialize task({}) return error:{}", t.key, st.error().Text()));
    }
  }
  if (auto st = InitLog(); !st) return st;
  // The trace engine is created and routed here but only starts listening in Run.
  tracer_ = prom::NewEngine(true);
  prom::RouteEngine(*tracer_);
  for (const auto& t : initFuncs_) {
    if (auto st = t.value(); !st) {
      return errcode::Unexpected(errcode::Errorf("node run initialize task({}) return error:{}", t.key, st.error().Text()));
    }
  }
  return {};
}

// The event carries no signal, so Run treats it as a failure and returns its error.
void Node::SendWaitInfo(WaitInfo info) { events_->Send(Event{std::nullopt, std::move(info)}); }

errcode::Status Node::Run(int argc, char** argv) {
  // A write to a closed pipe is an error to handle, not a reason to die.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    return errcode::Unexpected(errcode::Errorf("ignore SIGPIPE failed"));
  }
  // Subscribed before anything starts so that a signal during the applications' start waits
  // for the graceful stop. During initialisation (flags, logging, database) there is nothing to
  // stop yet: the signal keeps its default action, so a start-up stuck on a connection can still
  // be interrupted.
  if (auto st = xos::WatchSignal1([this](int sig) {
        if (!events_->initialized.load()) {
          std::signal(sig, SIG_DFL);
          ::raise(sig);
          return;
        }
        // After initialization a signal becomes the node's stop event; FirstOf drops a second
        // signal, so it does not interrupt a stop already under way.
        events_->Send(Event{sig, {}});
      });
      !st) {
    return st;
  }
  if (auto st = Initialize(argc, argv); !st) return st;
  // Set only after Initialize succeeds; a failed start-up returns with the flag still false.
  events_->initialized.store(true);

  errcode::Status result;
  xlog::CatchWithInfo("run node panic", [&] {
    std::thread([this] {
      try {
        const std::string& port = globalBootFlag_->TracePort;
        xlog::Noticef("trace server listen on {}", port);
        // A failing trace listener stops the whole node, just as a failing application does.
        if (auto st = tracer_->Run(":" + port); !st) SendWaitInfo({"trace server", nullptr, st.error()});
      } catch (...) {
        DieOfException("trace server");
      }
    }).detach();

    struct Counter {
      std::mutex mu;
      std::condition_variable cv;
      size_t left = 0;  // protected by mu
    };
    auto counter = std::make_shared<Counter>();
    // left counts applications whose init function has not yet returned; the main thread waits for
    // it to reach zero before running post tasks.
    counter->left = apps_.size();
    for (size_t i = 0; i < apps_.size(); ++i) {
      // adis_[i] pairs with apps_[i] because InitBootFlags built apps_ in the same order.
      std::thread([this, counter, app = apps_[i].get(), init = adis_[i].initFunc] {
        try {
          if (init) {
            if (auto st = init(*app); !st) {
              // An init failure is reported to the node, but the thread still decrements the
              // counter and calls app->Run afterwards.
              SendWaitInfo({app->Name, app,
                            errcode::Errorf("application[{}] init return error[{}]", app->Name, st.error().Text())});
            } else {
              xlog::Noticef("application[{}] initialize ok", app->Name);
            }
          }
          {
            std::lock_guard lock(counter->mu);
            // Decremented whether init succeeded, failed or was absent, so the wait below is not
            // held up by a failed init.
            --counter->left;
          }
          counter->cv.notify_all();
          // Application::Run returns only on an error, which becomes this app's stop event.
          if (auto st = app->Run(); !st) SendWaitInfo({app->Name, app, st.error()});
        } catch (...) {
          DieOfException("application " + app->Name);
        }
      }).detach();
    }
    {
      std::unique_lock lock(counter->mu);
      // With zero applications left starts at 0, so the wait returns at once.
      counter->cv.wait(lock, [&] { return counter->left == 0; });
    }
    for (const auto& t : postFuncs_) {
      if (auto st = t.value(); !st) {
        throw std::runtime_error(fmt::format("node run post task({}) return error:{}", t.key, st.error().Text()));
      }
    }

    // Blocks until the first signal or failure; later events are dropped.
    Event e = events_->Wait();
    if (e.signal) {
      xlog::Noticef("Application receive signal({}), will graceful stop", xos::SignalName(*e.signal));
      Stop();
      // A signal is a normal stop, so Run returns success.
      result = {};
      return;
    }
    auto err = errcode::Errorf("Application receive Node({}) stop with error:{}", e.info.desc, e.info.err.Text());
    xlog::Errorf("{}", err.Text());
    Stop();
    result = errcode::Unexpected(err);
  });
  return result;
}

void Node::Stop() {
  // Stop tasks run before any listener stops, while the servers still accept.
  for (const auto& app : apps_) app->RunStopTasks();
  // Listeners stop accepting now; in-flight requests finish during the wait.
  if (tracer_) tracer_->Stop();
  for (const auto& app : apps_) {
    for (auto* e : app->Servers()) e->Stop();
  }
  for (auto* e : external_engines_) e->Stop();
  // Stop does not join any listener thread; it returns after the fixed stopWait_, 3000 ms unless
  // SetStopWait changed it.
  std::this_thread::sleep_for(stopWait_);
}

void Exit(const errcode::Status& st) {
  // Flushes every stdio stream first, because _exit skips the flushing a normal exit would do.
  std::fflush(nullptr);
  // A successful status exits with 0 and writes nothing.
  if (st) ::_exit(0);
  std::string text = st.error().Text() + "\n";
  xlog::StderrOutput()->Write(text);
  ::_exit(2);
}

}  // namespace node
