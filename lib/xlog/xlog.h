#pragma once
// The process-wide structured logger: one JSON object per line.
//
// Format-style operations take fmt `{}` formats. Tracef() without values logs
// "empty content"; a first value that is not text is printed as it is.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/xlog/format_at.h"

namespace xlog {

enum Level : int {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNotice = 99,
  kCriti = 100,
};

// Rank by name; a name not in the table gives trace.
Level ParseLogLevelString(std::string_view name);
std::string_view LevelName(Level level);
void SetLogLevel(Level level);
Level GetLogLevel();

// One destination of records. Write receives one whole line (with its "\n").
class Output {
 public:
  virtual ~Output() = default;
  virtual bool Write(std::string_view line) = 0;
  virtual void Close() {}
};
std::shared_ptr<Output> StdoutOutput();
std::shared_ptr<Output> StderrOutput();

// Installs the configured logger: outputs in order, threshold, context fields
// (service, node_id) written after the level.
void NewGlobalLogger(std::vector<std::shared_ptr<Output>> outputs, Level threshold,
                     std::vector<std::pair<std::string, std::string>> fields);
// Back to the early logger (standard error, no context fields). For tests.
void ResetToEarlyLogger();
// Replaces the clock of log_time. For tests; nullptr restores the system clock.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);

// Writes one record when its level passes the threshold.
void Output_(Level level, const std::source_location& loc, std::string_view message);
bool Enabled(Level level);
// Closes every output that can be closed, then exits with status 1.
[[noreturn]] void Exit1();

template <class T>
concept NotText = !std::is_convertible_v<const T&, std::string_view>;

#define XLOG_DEFINE_LEVEL_OP(Name, LEVEL)                                                 \
  template <class... Args>                                                                \
  void Name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {                  \
    if (!Enabled(LEVEL)) return;                                                          \
    Output_(LEVEL, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));               \
  }                                                                                       \
  inline void Name(std::source_location loc = std::source_location::current()) {          \
    if (Enabled(LEVEL)) Output_(LEVEL, loc, "empty content");                             \
  }                                                                                       \
  template <NotText T>                                                                    \
  void Name(const T& value, std::source_location loc = std::source_location::current()) { \
    if (Enabled(LEVEL)) Output_(LEVEL, loc, fmt::format("{}", value));                    \
  }

XLOG_DEFINE_LEVEL_OP(Tracef, kTrace)
XLOG_DEFINE_LEVEL_OP(Debugf, kDebug)
XLOG_DEFINE_LEVEL_OP(Infof, kInfo)
XLOG_DEFINE_LEVEL_OP(Noticef, kNotice)
XLOG_DEFINE_LEVEL_OP(Warnf, kWarn)
XLOG_DEFINE_LEVEL_OP(Errorf, kError)
XLOG_DEFINE_LEVEL_OP(Critif, kCriti)
#undef XLOG_DEFINE_LEVEL_OP

template <class... Args>
[[noreturn]] void Fatalf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Output_(kFatal, f.loc, fmt::format(f.fmt, std::forward<Args>(args)...));
  Exit1();
}

// Logs a failure caught by a guard: criti "panic info: [label]" and the traceback.
void LogPanic(std::string_view label, std::string_view failure);

// Runs `fn`; an exception escaping it is logged as "panic info: [label]" with a traceback
// and swallowed. Returns false when `fn` failed.
template <class Fn>
bool CatchWithInfo(std::string_view label, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    LogPanic(label, "");
    return false;
  }
}

// The traceback text: "Traceback[<time>] (most recent call last):\n", one line per frame,
// then the failure value and "\n".
std::string Backtrace(std::string_view failure);

}  // namespace xlog
