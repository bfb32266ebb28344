// Starts a program and measures the time until a TCP port accepts connections.
//   start_probe <port> <workdir> <log-prefix> <program> [args...]
// Prints "<pid> <milliseconds> <cpu milliseconds>" (the CPU time all its threads used until
// then, which a busy machine does not inflate) and leaves the program running; exits 1 when
// the program ended or the port did not open within 10 s.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Sum of the on-CPU time of every thread of `pid`, from /proc/<pid>/task/*/schedstat.
double CpuMillis(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  double ns = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    double v = 0;
    if (in >> v) ns += v;
  }
  closedir(d);
  return ns / 1e6;
}

int OpenLog(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::fprintf(stderr, "start_probe: open %s: %s\n", path.c_str(), std::strerror(errno));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: start_probe <port> <workdir> <log-prefix> <program> [args...]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  const char* workdir = argv[2];
  std::string prefix = argv[3];
  if (Accepts(port)) {
    std::fprintf(stderr, "start_probe: port %d is already taken\n", port);
    return 1;
  }
  int out = OpenLog(prefix + ".stdout");
  int err = OpenLog(prefix + ".stderr");
  if (out < 0 || err < 0) return 1;

  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "start_probe: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    if (chdir(workdir) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    setsid();  // its own process group, so that the benchmark's signals reach only it
    execv(argv[4], argv + 4);
    _exit(127);
  }
  auto deadline = start + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port)) {
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%d %.1f %.1f\n", static_cast<int>(pid), ms, CpuMillis(pid));
      return 0;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "start_probe: the program ended (status %d) before port %d opened\n", status, port);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::fprintf(stderr, "start_probe: port %d did not open within 10 s\n", port);
  kill(pid, SIGKILL);
  return 1;
}
