#pragma once
// Termination signals delivered to a callback on a thread of its own.

#include <csignal>
#include <functional>
#include <string>

#include "internal/errcode/errcode.h"

namespace xos {

// The signals a node stops on.
inline constexpr int kStopSignals[] = {SIGHUP, SIGQUIT, SIGTERM, SIGINT};

// Subscribes to SIGHUP, SIGQUIT, SIGTERM and SIGINT: from now on they no longer end the
// process; each one is passed to `on_signal` on the watcher thread. Signals that arrive
// before the first call keep their default action. Callable once per process.
errcode::Status WatchSignal1(std::function<void(int)> on_signal);

// The platform's name of a signal: "hangup", "quit", "terminated", "interrupt", ...
std::string SignalName(int sig);

}  // namespace xos
