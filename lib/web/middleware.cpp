/*
 * Provides the access-log and exception-recovery middleware, plus duration text for the log. Both
 * middlewares wrap the rest of the chain by calling Next, so their position decides what they
 * cover. Logger times and reports whatever runs after it, and Recovery catches exceptions thrown
 * by anything after it.
 */
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "lib/web/internal.h"
#include "lib/xlog/stacktrace.h"
#include "lib/xlog/xlog.h"

namespace web {

// Picks the unit by magnitude and prints up to six significant digits: 999 gives "999ns", 1500
// gives "1.5µs" and 2'100'000'000 gives "2.1s".
std::string DurationText(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000'000) return fmt::format("{:g}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000'000'000) return fmt::format("{:g}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:g}s", static_cast<double>(ns) / 1e9);
}

namespace {

// "2006/01/02 - 15:04:05", recomputed once per second per thread.
const std::string& LocalTimeText() {
  // The cache is per thread, so no lock is needed; the returned reference changes on that thread's
  // next call.
  thread_local time_t cached_second = 0;
  thread_local std::string cached;
  time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// Request text is not trusted to be UTF-8: bytes outside ASCII are escaped one by one.
void AppendJsonText(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f || ch == '<' || ch == '>' || ch == '&') {
      out += "\\u00";
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

}  // namespace

HandlerFunc Logger(std::vector<std::string> skip_paths) {
  return [skip = std::move(skip_paths)](Context& c) {
    for (const auto& p : skip) {
      // A skipped path returns without calling Next. The caller's loop still runs the remaining
      // handlers, so the request is served but not logged.
      if (c.Path() == p) return;
    }
    auto start = std::chrono::steady_clock::now();
    c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    std::string line;
    line.reserve(192);
    line += R"({"time":")";
    line += LocalTimeText();
    line += R"(","status":)";
    line += fmt::format_int(c.Status()).str();
    line += R"(,"latency":")";
    line += DurationText(latency);
    line += R"(","client":)";
    AppendJsonText(line, c.ClientIP());
    line += R"(,"method":)";
    AppendJsonText(line, c.Method());
    line += R"(,"path":)";
    AppendJsonText(line, c.RequestURI());
    line += R"(,"bytes":)";
    line += fmt::format_int(c.ResponseSize()).str();
    line += "}\n";
    // A failed log write is reported on stderr with a raw write, and that write's own result is
    // ignored.
    if (!xlog::StdoutOutput()->Write(line)) {
      static const char kMsg[] = "[web] access log write failed\n";
      (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    }
  };
}

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (...) {
      std::string text = fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n{}", LocalTimeText(), c.Method(),
                                     c.RequestURI(), xlog::CurrentExceptionText(),
                                     xlog::FormatFrames(xlog::ExceptionStack()));
      xlog::StderrOutput()->Write(text);
      // Sets 500 only if no answer was written before the exception, and stops any handlers that
      // remain.
      c.AbortWithStatus(500);
    }
  };
}

}  // namespace web
