#pragma once
// Starts the real program for end-to-end tests: its own temporary working directory,
// standard output and error captured to files there, signals, exit status.
//
//   support::Process p({"-api_port", std::to_string(api), "-trace_port", ...});
//   ASSERT_TRUE(p.WaitForPort(api, 10s));
//   p.Signal(SIGTERM);
//   EXPECT_EQ(p.WaitExit(10s), 0);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// $AIO_BINARY_DIR/all_in_one (AIO_BINARY_DIR is set by CTest for every test).
std::string ProgramPath();

// A port that was free a moment ago (bound to port 0, then released).
uint16_t FreePort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortOpen(uint16_t port);

class Process {
 public:
  // Starts `program` (ProgramPath() when empty) with `args`; `env` is added to the inherited
  // environment. Throws std::runtime_error when the process cannot be started.
  explicit Process(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                   std::string program = {});
  // Kills the process when it still runs and removes the working directory.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& WorkDir() const { return dir_; }

  // Waits until 127.0.0.1:port accepts connections; false on timeout or when the process ended.
  bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);
  // Waits until the captured output contains `needle`.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout);

  void Signal(int sig);
  // The exit status (128 + signal number when killed by a signal); nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  bool WaitForFile(const std::string& file, std::string_view needle, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::string dir_;
  std::optional<int> status_;
};

}  // namespace support
