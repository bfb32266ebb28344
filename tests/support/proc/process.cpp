/*
 * Launches a child program for end-to-end tests and watches it by polling. The constructor creates
 * a private temporary directory and builds argv and an environment in which the given variables
 * replace inherited ones. It then forks; the child sends stdout and stderr to files in that
 * directory, changes into it and execs. Running, WaitExit, WaitForPort and the output waits poll
 * every 10 ms. The first reaped exit status is cached in status_, so the pid is never waited on
 * again. The destructor kills a child that still runs, reaps it and deletes the directory.
 */
#include "tests/support/proc/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ProgramPath() {
  const char* dir = std::getenv("AIO_BINARY_DIR");
  return std::string(dir != nullptr ? dir : "build") + "/all_in_one";
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port. The socket is closed before returning, so another
  // process may take the port before the caller binds it.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool PortOpen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Process::Process(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
                 std::string program) {
  if (program.empty()) program = ProgramPath();
  char tmpl[] = "/tmp/aio_proc_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;

  std::vector<std::string> env_strings;
  // Inherited entries whose name matches an override are dropped so that each variable appears
  // once; e.g. with env {{"HOME","/x"}}, the inherited HOME=... is left out and HOME=/x is
  // appended.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    for (const auto& [k, v] : env) {
      if (kv.starts_with(k + "=")) overridden = true;
    }
    if (!overridden) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // All strings and pointer arrays are built before fork, because between fork and exec the child
  // keeps to async-signal-safe calls and so must not allocate.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string out_path = dir_ + "/stdout.log";
  std::string err_path = dir_ + "/stderr.log";

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Child: only async-signal-safe calls until exec.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If redirection, chdir or exec fails, the child exits with 127, which WaitExit then reports
    // as the exit status.
    if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
        ::chdir(dir_.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    WaitExit(10s);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool Process::Running() {
  if (status_) return false;
  // A zero timeout turns WaitExit into one non-blocking waitpid check.
  return !WaitExit(0ms).has_value();
}

void Process::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // e.g. exit(3) gives 3, and a kill by SIGKILL gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // EINTR is retried. Any other waitpid error returns nullopt without caching, so Running then
    // reports the process as still running.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortOpen(port)) return true;
    // Stops early when the child has exited, instead of waiting out the whole timeout for a port
    // that will never open.
    if (!Running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

bool Process::WaitForFile(const std::string& file, std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Running is sampled before the file is read, so output written just before the exit is still
    // seen on the last pass.
    bool running = Running();
    if (ReadFile(dir_ + "/" + file).find(needle) != std::string::npos) return true;
    if (!running || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::WaitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForFile("stdout.log", needle, timeout);
}
bool Process::WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForFile("stderr.log", needle, timeout);
}

}  // namespace support
