// A node runs once per process (flags, logger, signals), so every case runs in a child.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/node/node.h"
#include "tests/support/proc/process.h"

namespace {

using namespace std::chrono_literals;

// Exit status of the child, or 128 plus the signal number if a signal ended it, together with its
// captured stdout and stderr.
struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a node in a child process, runs it and exits like the program does.
Outcome RunNodeInChild(const std::function<void(node::Node&)>& setup, std::vector<std::string> extra_args = {}) {
  // mkdtemp replaces the Xs, so the buffer must be writable.
  char dir[] = "/tmp/aio_node_XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  std::string out_path = std::string(dir) + "/out", err_path = std::string(dir) + "/err";
  // Flushes stdio first so that buffered output is not written twice, once by each process after
  // the fork.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sends the child's stdout and stderr to files; exit code 120 marks a failed redirect.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    // A free trace port keeps cases from clashing over a fixed port.
    std::vector<std::string> args{"node_test", "-trace_port", std::to_string(support::FreePort())};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto n = node::NewNode();
    // A short stop wait keeps graceful shutdown in each case quick.
    n->SetStopWait(50ms);
    setup(*n);
    node::Exit(n->Run(static_cast<int>(args.size()), argv.data()));
  }
  Outcome o;
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = ReadAll(out_path);
  o.err = ReadAll(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  ::rmdir(dir);
  return o;
}

// Wraps a plain error with the given text as a failed Status.
errcode::Status Fail(const char* text) { return errcode::Unexpected(errcode::Errorf("{}", text)); }

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Positions of the lines in `text`, which must appear in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    // Each search starts after the previous match, so order is enforced.
    size_t p = text.find(l, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << "\n" << text;
    at = p + l.size();
  }
}

TEST(NodeTest, StartUpFailuresEndTheProcessBeforeAnythingRuns) {
  struct Case {
    std::string name;
    std::function<void(node::Node&)> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"pre-init task", [](node::Node& n) { n.AddPreInitTask("p1", [] { return Fail("no config"); }); },
       "node run pre_initialize task(p1) return error:no config"},
      {"init task",
       [](node::Node& n) {
         // Init tasks run in order, so "ok" passes before the failing task stops start-up.
         n.AddInitTask("ok", [] { return errcode::Ok(); });
         n.AddInitTask("初始化数据库", [] { return Fail("cannot open"); });
       },
       "node run initialize task(初始化数据库) return error:cannot open"},
  };
  for (const auto& c : cases) {
    auto o = RunNodeInChild([&](node::Node& n) {
      c.setup(n);
      n.WithApp({node::NewApplicationDescInfo("a", [](node::Application&) { return errcode::Ok(); })});
    });
    // Start-up failures exit with status 2; neither the trace server nor any application has
    // started.
    EXPECT_EQ(o.status, 2) << c.name;
    EXPECT_TRUE(Has(o.err, c.error + "\n")) << c.name << ": " << o.err;
    EXPECT_FALSE(Has(o.out, "trace server listen on")) << c.name;
    EXPECT_FALSE(Has(o.out, "application[a]")) << c.name;
  }
}

TEST(NodeTest, FailedInitFunctionStillRunsTheAppAndThePostTasksThenStops) {
  auto o = RunNodeInChild([](node::Node& n) {
    n.AddPostTask("post", [] {
      std::puts("post task ran");
      std::fflush(stdout);
      return errcode::Ok();
    });
    n.WithApp({node::NewApplicationDescInfo("bad", [](node::Application& app) -> errcode::Status {
                 // Stop tasks registered before the failing return still run at stop.
                 app.WithStopTask("s1", [] { return Fail("stop failed"); });
                 app.WithStopTask("s2", [] { return errcode::Ok(); });
                 return Fail("boom");
               }),
               node::NewApplicationDescInfo("good", [](node::Application&) { return errcode::Ok(); })});
  });
  EXPECT_EQ(o.status, 2);
  std::string err = "Application receive Node(bad) stop with error:application[bad] init return error[boom]";
  EXPECT_TRUE(Has(o.err, err + "\n")) << o.err;
  // One application failing init does not stop the other from initialising.
  EXPECT_TRUE(Has(o.out, "application[good] initialize ok"));
  EXPECT_FALSE(Has(o.out, "application[bad] initialize ok"));
  // The failing application still reaches run, the node post task runs, then the stop error is
  // logged and the stop tasks run in order; s1 failing does not skip s2.
  ExpectInOrder(o.out, {"application[bad] run ok.", "post task ran", err, "app stop, execute s1 error:stop failed",
                        "app bad stop, execute task:s2"});
  EXPECT_TRUE(Has(o.out, R"("service":"all_in_one")")) << "two applications: the service name is all_in_one";
}

TEST(NodeTest, ApplicationRunFailuresStopTheNode) {
  struct Case {
    std::string name;
    std::function<void(node::Application&)> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"initialize task", [](node::Application& a) { a.WithInitializeTask("load", [] { return Fail("x"); }); },
       "run initialize task(load) return error:x"},
      {"post task", [](node::Application& a) { a.WithPostTask("warm", [] { return Fail("y"); }); },
       "run post task warm return error:y"},
      {"post worker", [](node::Application& a) { a.WithPostWorker("loop", [] { return Fail("z"); }); },
       "run post worker loop return error:z"},
      {"server", [](node::Application& a) { a.WithServer("sdk", "bad address", nullptr); },
       "server sdk error:listen tcp bad address: address bad address: missing port in address"},
  };
  for (const auto& c : cases) {
    auto o = RunNodeInChild([&](node::Node& n) {
      n.WithApp({node::NewApplicationDescInfo("solo", [&](node::Application& a) {
        c.setup(a);
        return errcode::Ok();
      })});
    });
    EXPECT_EQ(o.status, 2) << c.name;
    EXPECT_TRUE(Has(o.err, "Application receive Node(solo) stop with error:" + c.error + "\n")) << c.name << o.err;
    // Only post worker and server failures also log a criti scheduler stop line.
    if (c.name == "post worker" || c.name == "server") {
      EXPECT_TRUE(Has(o.out, "scheduler stop with execute error:" + c.error)) << c.name;
      EXPECT_TRUE(Has(o.out, R"("log_level":"criti")")) << c.name;
    }
    // With a single application, its name becomes the service name.
    EXPECT_TRUE(Has(o.out, R"("service":"solo")")) << "one application names the service";
  }
}

TEST(NodeTest, FailedNodePostTaskIsLoggedAndTheProcessExitsNormally) {
  auto o = RunNodeInChild([](node::Node& n) {
    n.AddPostTask("启动全局api监听服务", [] { return Fail("nope"); });
    // A null init function is accepted.
    n.WithApp({node::NewApplicationDescInfo("a", nullptr)});
  });
  // A failing node post task is logged with a traceback but does not change the exit status.
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(Has(o.out, "panic info: [run node panic]")) << o.out;
  EXPECT_TRUE(Has(o.out, "node run post task(启动全局api监听服务) return error:nope")) << o.out;
  EXPECT_TRUE(Has(o.out, "Traceback[")) << o.out;
}

TEST(NodeTest, StopSignalDuringInitialisationEndsTheProcessAtOnce) {
  auto o = RunNodeInChild([](node::Node& n) {
    n.AddInitTask("初始化数据库", [] {
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(5s);  // a connection that does not come
      return errcode::Ok();
    });
    n.WithApp({node::NewApplicationDescInfo("a", nullptr)});
  });
  // The process is ended by the signal itself rather than by a graceful stop.
  EXPECT_EQ(o.status, 128 + SIGTERM) << o.out << o.err;
  EXPECT_FALSE(Has(o.out, "will graceful stop")) << o.out;
  EXPECT_FALSE(Has(o.out, "application[a] run ok.")) << o.out;
}

TEST(NodeTest, FlagsOfEveryRecordAreParsedAndLogged) {
  auto o = RunNodeInChild(
      [](node::Node& n) {
        n.AddPostTask("stop", [] {
          ::kill(::getpid(), SIGTERM);
          return errcode::Ok();
        });
        n.WithApp({node::NewApplicationDescInfo("a", nullptr)});
      },
      {"-node_id", "n7", "-service_name", "svc"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The parsed flags go to stderr as JSON embedded in a log message, hence the escaped quotes.
  EXPECT_TRUE(Has(o.err, R"(parsed flags:{\"NodeID\":\"n7\",\"ServiceName\":\"svc\",\"TracePort\":)")) << o.err;
  // node_id and service_name from the flags become the context fields of later log lines.
  EXPECT_TRUE(Has(o.out, R"({"service":"svc","node_id":"n7","log_level":"notice")")) << o.out;
  EXPECT_TRUE(Has(o.out, "Application receive signal(terminated), will graceful stop"));
}

}  // namespace
