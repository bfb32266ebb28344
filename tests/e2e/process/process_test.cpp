/*
 * Runs the built program as a child process and checks what it does from the outside. It serves on
 * three ports and exits with status 0 after each stop signal. It exits with status 2 when the
 * trace or sdk port is taken or a flag is unknown, but keeps serving when only the api port is
 * taken. Each test draws its own ports through Ports, and PortTaker holds a port busy before the
 * program starts.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/proc/http_client.h"
#include "tests/support/proc/process.h"

namespace {

using namespace std::chrono_literals;

// Holds a port the way another program would: a listening socket on every address.
class PortTaker {
 public:
  // SO_REUSEADDR lets the bind succeed on a port that may just have been freed. ok_ stays false
  // when socket, bind or listen fails.
  explicit PortTaker(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  // Closes only a socket that was actually created.
  ~PortTaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct Ports {
  // Each member calls FreePort when a Ports is built, so every Ports object, including each
  // element of a vector, draws its own three ports.
  uint16_t api = support::FreePort();
  uint16_t trace = support::FreePort();
  uint16_t sdk = support::FreePort();
  std::vector<std::string> Args() const {
    return {"-api_port", std::to_string(api), "-trace_port", std::to_string(trace), "-api_sdk_port",
            std::to_string(sdk)};
  }
};

// Builds the bind failure text the program logs. For example, Listen(8080) gives "listen tcp
// :8080: bind: address already in use".
std::string Listen(uint16_t port) { return "listen tcp :" + std::to_string(port) + ": bind: address already in use"; }

TEST(ProcessTest, ServesThenStopsGracefullyOnSigterm) {
  Ports ports;
  support::Process p(ports.Args());
  ASSERT_TRUE(p.WaitForPort(ports.api, 10s)) << p.Stderr();
  ASSERT_TRUE(p.WaitForStdout("application[game] run ok.", 10s)) << p.Stdout();

  auto start = support::HttpGet(ports.api, "/");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(start.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(start.body.find("<html"), std::string::npos);
  // An unknown path gets the same page as "/".
  EXPECT_EQ(support::HttpGet(ports.api, "/some/client/side/path").body, start.body);
  EXPECT_EQ(support::HttpGet(ports.trace, "/metrics").status, 200);
  EXPECT_EQ(support::HttpGet(ports.sdk, "/api/cdkey/unknown").status, 404);

  auto t0 = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0);
  // The graceful stop waits about three seconds; 2900ms leaves some slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);  // the stop wait
  std::string out = p.Stdout();
  EXPECT_NE(out.find(R"("message":"Application receive signal(terminated), will graceful stop")"), std::string::npos)
      << out;
  std::string err = p.Stderr();
  EXPECT_NE(err.find("os args:["), std::string::npos) << err;
  for (const char* line : {"trace server listen on ", "application[user] initialize ok", "application[user] run ok.",
                           "application[game] initialize ok", "app game server 内部游戏调用的sdk服务 will listen on :"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_NE(out.find(R"("service":"all_in_one")"), std::string::npos);
}

TEST(ProcessTest, EveryStopSignalIsNamed) {
  struct Case {
    int sig;
    std::string name;
  };
  std::vector<Case> cases = {{SIGHUP, "hangup"}, {SIGQUIT, "quit"}, {SIGINT, "interrupt"}};
  std::vector<std::unique_ptr<support::Process>> procs;
  std::vector<Ports> ports(cases.size());
  // All processes start before any of them is awaited, so their start-ups overlap.
  for (size_t i = 0; i < cases.size(); ++i) procs.push_back(std::make_unique<support::Process>(ports[i].Args()));
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(procs[i]->WaitForStdout("application[game] run ok.", 10s)) << procs[i]->Stderr();
    procs[i]->Signal(cases[i].sig);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(procs[i]->WaitExit(15s), 0) << cases[i].name;
    EXPECT_NE(procs[i]->Stdout().find("Application receive signal(" + cases[i].name + "), will graceful stop"),
              std::string::npos)
        << cases[i].name;
  }
}

TEST(ProcessTest, TakenTraceOrSdkPortStopsTheNodeWithStatus2) {
  Ports trace_case, sdk_case;
  // The ports are taken before the processes start, so each program meets a busy port at start-up.
  PortTaker trace_taken(trace_case.trace), sdk_taken(sdk_case.sdk);
  ASSERT_TRUE(trace_taken.ok() && sdk_taken.ok());
  support::Process trace_proc(trace_case.Args());
  support::Process sdk_proc(sdk_case.Args());

  // A failed trace listener ends the node with status 2. The error goes to stderr ending in a
  // newline, and also to stdout as an error-level JSON record.
  EXPECT_EQ(trace_proc.WaitExit(20s), 2);
  std::string want = "Application receive Node(trace server) stop with error:" + Listen(trace_case.trace);
  EXPECT_NE(trace_proc.Stderr().find(want + "\n"), std::string::npos) << trace_proc.Stderr();
  EXPECT_NE(trace_proc.Stdout().find(R"("log_level":"error")"), std::string::npos);
  EXPECT_NE(trace_proc.Stdout().find(want), std::string::npos);

  EXPECT_EQ(sdk_proc.WaitExit(20s), 2);
  // A failed sdk listener is reported as a stop of the game node, with the scheduler's execute
  // error on stdout.
  std::string sdk_err = "server 内部游戏调用的sdk服务 error:" + Listen(sdk_case.sdk);
  EXPECT_NE(sdk_proc.Stderr().find("Application receive Node(game) stop with error:" + sdk_err + "\n"),
            std::string::npos)
      << sdk_proc.Stderr();
  EXPECT_NE(sdk_proc.Stdout().find("scheduler stop with execute error:" + sdk_err), std::string::npos)
      << sdk_proc.Stdout();
}

TEST(ProcessTest, TakenApiPortIsLoggedAndTheOtherListenersKeepServing) {
  Ports ports;
  PortTaker taken(ports.api);
  ASSERT_TRUE(taken.ok());
  support::Process p(ports.Args());
  ASSERT_TRUE(p.WaitForStdout("start api server on :" + std::to_string(ports.api) + " error: " + Listen(ports.api),
                              10s))
      << p.Stdout();
  ASSERT_TRUE(p.WaitForPort(ports.trace, 10s));
  ASSERT_TRUE(p.WaitForPort(ports.sdk, 10s));
  EXPECT_EQ(support::HttpGet(ports.trace, "/metrics").status, 200);
  EXPECT_EQ(support::HttpGet(ports.sdk, "/").status, 404);
  // A failed api bind is only logged; the process keeps running and still stops with status 0.
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(15s), 0);
}

TEST(ProcessTest, CommandLineErrorsExitWithStatus2) {
  // No ports are given because the unknown flag ends the run before anything listens.
  support::Process p({"-no_such_flag"});
  EXPECT_EQ(p.WaitExit(10s), 2);
  EXPECT_NE(p.Stderr().find("no_such_flag"), std::string::npos) << p.Stderr();
}

}  // namespace
