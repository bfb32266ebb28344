/*
 * Turns the stop signals into calls of a callback on an ordinary thread. The handler only writes
 * the signal number as one byte into a pipe, and a detached thread reads that pipe and calls the
 * callback outside signal context. WatchSignal1 sets up the pipe, the handlers and the thread
 * together, and only on its first call. SignalName turns a number into the text used in log
 * messages.
 */
#include "lib/xos/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace xos {

namespace {

int g_pipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte per signal into the pipe.
void OnSignal(int sig) {
  // errno is saved and restored because write may change it while the interrupted code is still
  // using it.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

errcode::Status WatchSignal1(std::function<void(int)> on_signal) {
  static std::atomic<bool> started{false};
  // The exchange makes every call after the first fail, even when two calls race.
  if (started.exchange(true)) return errcode::Unexpected(errcode::Errorf("signals are already watched"));
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    return errcode::Unexpected(errcode::Errorf("signal pipe: {}", std::strerror(errno)));
  }
  for (int sig : kStopSignals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return errcode::Unexpected(errcode::Errorf("sigaction({}): {}", sig, std::strerror(errno)));
    }
  }
  std::thread([fd = g_pipe[0], fn = std::move(on_signal)] {
    while (true) {
      unsigned char b = 0;
      // A read of 0, which happens when the write end is closed, or any error other than EINTR
      // ends the thread. It then calls no callback again.
      ssize_t n = ::read(fd, &b, 1);
      if (n == 1) {
        fn(static_cast<int>(b));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  return {};
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGTERM: return "terminated";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace xos
