/*
 * Formats log records as one JSON object per line and writes them to the global logger's outputs.
 * A logger is built whole by NewGlobalLogger or EarlyLogger and replaced as a shared_ptr. Each
 * record holds a copy of that pointer while it writes, so a swap does not affect a record already
 * being written. Output_ filters by the atomic threshold and appends the level, context, time,
 * caller and message fields. The remaining functions render panics and tracebacks through the
 * stacktrace helpers.
 */
#include "lib/xlog/xlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "lib/xlog/stacktrace.h"

namespace xlog {
namespace {

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  // Retries after partial writes and EINTR, and returns false on any other write error.
  bool Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

struct Logger {
  std::vector<std::shared_ptr<Output>> outputs;
  std::string context;  // pre-rendered context fields, e.g. ,"service":"x","node_id":""
  bool configured = false;
};

// Defaults to kTrace, which lets every level through until a threshold is set.
std::atomic<int> g_threshold{kTrace};
std::shared_mutex g_logger_mu;
std::shared_ptr<Logger> g_logger;  // protected by g_logger_mu
std::mutex g_clock_mu;
std::function<std::chrono::system_clock::time_point()> g_clock;  // protected by g_clock_mu
std::atomic<bool> g_has_clock{false};  // spares every record the lock when no test clock is set

std::shared_ptr<Logger> EarlyLogger() {
  auto l = std::make_shared<Logger>();
  l->outputs.push_back(StderrOutput());
  return l;
}

// Before any configuration, the first caller installs a stderr-only logger.
std::shared_ptr<Logger> CurrentLogger() {
  {
    std::shared_lock lock(g_logger_mu);
    if (g_logger) return g_logger;
  }
  std::unique_lock lock(g_logger_mu);
  // Checked again because another thread may have installed a logger between the two locks.
  if (!g_logger) g_logger = EarlyLogger();
  return g_logger;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a valid UTF-8 sequence; replace an invalid byte with U+FFFD.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    // Each following byte must have the form 10xxxxxx: for C3 A9, A9 & C0 is 80, so both bytes are
    // copied.
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // These three bytes are U+FFFD in UTF-8, and only the one bad byte is consumed before the
      // scan resumes.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

std::string Caller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t pos = file.size();
  // Keeps the last three path parts: "/src/a/b/c/d.cpp" gives "b/c/d.cpp". A path with fewer
  // slashes is kept whole.
  for (int n = 0; n < 3 && pos != std::string_view::npos; ++n) {
    pos = pos == 0 ? std::string_view::npos : file.rfind('/', pos - 1);
  }
  std::string_view tail = pos == std::string_view::npos ? file : file.substr(pos + 1);
  return fmt::format("{}:{}", tail, loc.line());
}

std::string LogTime() {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  if (g_has_clock.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_clock_mu);
    if (g_clock) now = g_clock();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so times before the epoch are floored: -1 ms gives secs -1 and
  // millis 999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:03d}", (tm.tm_year + 1900) % 100,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

}  // namespace

Level ParseLogLevelString(std::string_view name) {
  static const std::pair<std::string_view, Level> kTable[] = {
      {"trace", kTrace}, {"debug", kDebug}, {"info", kInfo},   {"notice", kNotice}, {"warn", kWarn},
      {"error", kError}, {"criti", kCriti}, {"fatal", kFatal}, {"panic", kPanic},
  };
  for (const auto& [n, l] : kTable) {
    if (n == name) return l;
  }
  // The match is exact and case-sensitive, and an unknown name falls back to kTrace.
  return kTrace;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case kTrace: return "trace";
    case kDebug: return "debug";
    case kInfo: return "info";
    case kNotice: return "notice";
    case kWarn: return "warn";
    case kError: return "error";
    case kCriti: return "criti";
    case kFatal: return "fatal";
    case kPanic: return "panic";
  }
  return "trace";
}

void SetLogLevel(Level level) { g_threshold.store(level, std::memory_order_relaxed); }
Level GetLogLevel() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

bool Enabled(Level level) {
  // Notice and criti records are written with rank 6, above every ordinary level.
  int rank = (level == kNotice || level == kCriti) ? 6 : level;
  return rank >= g_threshold.load(std::memory_order_relaxed);
}

std::shared_ptr<Output> StdoutOutput() {
  static auto out = std::make_shared<FdOutput>(STDOUT_FILENO);
  return out;
}
std::shared_ptr<Output> StderrOutput() {
  static auto out = std::make_shared<FdOutput>(STDERR_FILENO);
  return out;
}

void NewGlobalLogger(std::vector<std::shared_ptr<Output>> outputs, Level threshold,
                     std::vector<std::pair<std::string, std::string>> fields) {
  // The threshold takes effect before the new logger is installed, so records in between reach the
  // old outputs.
  SetLogLevel(threshold);
  auto l = std::make_shared<Logger>();
  l->outputs = std::move(outputs);
  for (const auto& [k, v] : fields) {
    // Context is rendered once as ,"key":"value" pairs and appended to each record as is.
    l->context += ',';
    AppendJsonString(l->context, k);
    l->context += ':';
    AppendJsonString(l->context, v);
  }
  l->configured = true;
  std::unique_lock lock(g_logger_mu);
  g_logger = std::move(l);
}

void ResetToEarlyLogger() {
  SetLogLevel(kTrace);
  std::unique_lock lock(g_logger_mu);
  g_logger = EarlyLogger();
}

void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
  // The flag is published with release after the clock is stored, so LogTime's acquire load sees
  // the clock. An empty function clears the flag.
  g_has_clock.store(static_cast<bool>(g_clock), std::memory_order_release);
}

void Output_(Level level, const std::source_location& loc, std::string_view message) {
  if (!Enabled(level)) return;
  // The logger is copied once, so a concurrent NewGlobalLogger cannot change outputs in the middle
  // of a record.
  auto logger = CurrentLogger();
  bool extra_level = level == kNotice || level == kCriti;
  std::string line = "{";
  if (!extra_level) {
    line += "\"log_level\":";
    AppendJsonString(line, LevelName(level));
    line += logger->context;
  } else {
    // The context fields open the object; drop their leading comma.
    if (!logger->context.empty()) {
      // Skips the first character of context, its leading comma, and adds a comma before
      // log_level.
      line.append(logger->context, 1);
      line += ",";
    }
    line += "\"log_level\":";
    AppendJsonString(line, LevelName(level));
  }
  line += ",\"log_time\":";
  AppendJsonString(line, LogTime());
  line += ",\"caller\":";
  AppendJsonString(line, Caller(loc));
  line += ",\"message\":";
  AppendJsonString(line, message);
  line += "}\n";
  for (const auto& out : logger->outputs) {
    if (!out->Write(line)) {
      // The message text comes from errno as the failed Write left it.
      std::string msg = fmt::format("xlog write output error:{}\n", std::strerror(errno));
      StderrOutput()->Write(msg);
    }
  }
}

void Exit1() {
  auto logger = CurrentLogger();
  // Outputs are closed first, so file handlers release their descriptors before the process ends.
  for (const auto& out : logger->outputs) out->Close();
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors, which is why the outputs are closed and
  // stdio is flushed above.
  std::_Exit(1);
}

std::string Backtrace(std::string_view failure) {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char when[64];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  std::string out = fmt::format("Traceback[{}] (most recent call last):\n", when);
  // Uses the throw-site stack when one was recorded, and the current stack otherwise.
  out += FormatFrames(ExceptionStack());
  out += fmt::format("{}\n", failure);
  return out;
}

void LogPanic(std::string_view label, std::string_view failure) {
  // An empty failure is taken to mean the exception being handled, and its text is used instead.
  std::string what = failure.empty() ? CurrentExceptionText() : std::string(failure);
  Critif("panic info: [{}]", label);
  Critif("{}", Backtrace(what));
}

}  // namespace xlog
