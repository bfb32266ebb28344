/*
 * Builds Prometheus process metrics from Linux /proc. ReadProcessStats reads /proc/self/stat and
 * /proc/stat, counts /proc/self/fd, and gets the clock tick rate, page size and descriptor limit
 * from sysconf and getrlimit. ParseStat and ParseBootTime turn the raw text into StatFields and
 * the boot time, which are converted to seconds and bytes. FormatMetrics writes each value as a
 * HELP, TYPE and sample line. Any read or parse failure aborts the whole read, so MetricsText
 * returns either every metric or an error.
 */
#include "lib/prom/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace prom {
namespace {

errcode::Result<std::string> ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errcode::Unexpected(errcode::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  // Only bad() counts as a read failure; reaching end of file is normal.
  if (in.bad()) return errcode::Unexpected(errcode::Errorf("read {} failed", path));
  return out.str();
}

bool ToUint(std::string_view text, uint64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits: an empty text, a sign, trailing text or a value above the
  // uint64 maximum fails, so 12x and 18446744073709551616 are both rejected.
  return ec == std::errc() && p == text.data() + text.size();
}

std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

errcode::Result<uint64_t> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return errcode::Unexpected(errcode::Errorf("open /proc/self/fd: {}", std::strerror(errno)));
  uint64_t n = 0;
  // errno is cleared because readdir returns null both at the end and on error, and only a changed
  // errno tells the two apart.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    // Skips . and ..; every other entry is a descriptor number.
    if (e->d_name[0] != '.') ++n;
  }
  int read_errno = errno;
  closedir(dir);
  if (read_errno != 0) return errcode::Unexpected(errcode::Errorf("read /proc/self/fd: {}", std::strerror(read_errno)));
  // The directory stream itself held one descriptor while it was read.
  return n > 0 ? n - 1 : 0;
}

void Metric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            std::string_view value) {
  // For name x, type gauge, help h and value 3, this appends the three lines "# HELP x h", "# TYPE
  // x gauge" and "x 3".
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, help, name, type, name, value);
}

std::string Number(double v) {
  // Infinities are spelled +Inf or -Inf as the exposition format writes them; other values use
  // fmt's default form.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

errcode::Result<StatFields> ParseStat(std::string_view stat) {
  // The command name is in parentheses and may itself contain blanks and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return errcode::Unexpected(errcode::Errorf("stat: no command name"));
  // Splitting starts after the last ')', so a command name such as "a) b" cannot shift the field
  // numbers.
  auto fields = SplitBlanks(stat.substr(close + 1));
  // fields[0] is field 3 (state) of proc(5).
  auto field = [&](int number, uint64_t& out) {
    // Field 14 (utime) maps to index 11; a stat line too short for a requested field fails instead
    // of reading past the end.
    size_t idx = static_cast<size_t>(number - 3);
    return idx < fields.size() && ToUint(fields[idx], out);
  };
  StatFields f;
  // If any of the six fields is missing or not numeric, the whole parse fails.
  if (!field(14, f.utime_ticks) || !field(15, f.stime_ticks) || !field(20, f.num_threads) ||
      !field(22, f.start_ticks) || !field(23, f.vsize) || !field(24, f.rss_pages)) {
    return errcode::Unexpected(errcode::Errorf("stat: malformed fields"));
  }
  return f;
}

errcode::Result<uint64_t> ParseBootTime(std::string_view proc_stat) {
  size_t pos = 0;
  while (pos < proc_stat.size()) {
    size_t end = proc_stat.find('\n', pos);
    // The last line may lack a newline; an npos length takes the rest of the text.
    std::string_view line = proc_stat.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.starts_with("btime ")) {
      uint64_t v = 0;
      // The value after "btime " must be a bare number; a malformed btime line ends the search
      // with an error instead of looking further.
      if (ToUint(line.substr(6), v)) return v;
      break;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return errcode::Unexpected(errcode::Errorf("/proc/stat: no btime"));
}

errcode::Result<ProcessStats> ReadProcessStats() {
  auto stat_text = ReadWhole("/proc/self/stat");
  if (!stat_text) return errcode::Unexpected(stat_text.error());
  auto stat = ParseStat(*stat_text);
  if (!stat) return errcode::Unexpected(stat.error());
  auto sys_text = ReadWhole("/proc/stat");
  if (!sys_text) return errcode::Unexpected(sys_text.error());
  auto boot = ParseBootTime(*sys_text);
  if (!boot) return errcode::Unexpected(boot.error());
  auto fds = CountOpenFds();
  if (!fds) return errcode::Unexpected(fds.error());

  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  // A non-positive tick rate or page size would make the divisions and products below meaningless,
  // so it is an error.
  if (ticks <= 0 || page <= 0) return errcode::Unexpected(errcode::Errorf("sysconf: {}", std::strerror(errno)));
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return errcode::Unexpected(errcode::Errorf("getrlimit: {}", std::strerror(errno)));
  }

  ProcessStats s;
  // For example, 250 user and 50 system ticks at 100 ticks per second give 3.0 seconds.
  s.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / static_cast<double>(ticks);
  // For example, 1000 pages of 4096 bytes give 4096000 bytes.
  s.resident_bytes = stat->rss_pages * static_cast<uint64_t>(page);
  s.virtual_bytes = stat->vsize;
  s.open_fds = *fds;
  // An unlimited soft limit is stored as infinity, which Number prints as +Inf.
  s.max_fds = lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                            : static_cast<double>(lim.rlim_cur);
  // start_ticks counts from boot, so adding btime (seconds since the epoch) gives an absolute
  // time: btime 1000 plus 500 ticks at 100 per second is 1005.
  s.start_time_seconds =
      static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / static_cast<double>(ticks);
  s.threads = stat->num_threads;
  return s;
}

std::string FormatMetrics(const ProcessStats& s) {
  std::string out;
  Metric(out, "process_cpu_seconds_total", "counter", "User and system CPU time used by the process, in seconds.",
         Number(s.cpu_seconds));
  Metric(out, "process_max_fds", "gauge", "Limit on the number of open file descriptors.", Number(s.max_fds));
  // Integer fields are formatted directly; only the double fields go through Number.
  Metric(out, "process_open_fds", "gauge", "File descriptors the process holds open.", fmt::format("{}", s.open_fds));
  Metric(out, "process_resident_memory_bytes", "gauge", "Resident set size of the process, in bytes.",
         fmt::format("{}", s.resident_bytes));
  Metric(out, "process_start_time_seconds", "gauge", "When the process started, in seconds since the Unix epoch.",
         Number(s.start_time_seconds));
  Metric(out, "process_threads", "gauge", "Operating-system threads of the process.", fmt::format("{}", s.threads));
  Metric(out, "process_virtual_memory_bytes", "gauge", "Virtual address space of the process, in bytes.",
         fmt::format("{}", s.virtual_bytes));
  return out;
}

errcode::Result<std::string> MetricsText() {
  auto stats = ReadProcessStats();
  if (!stats) return errcode::Unexpected(stats.error());
  return FormatMetrics(*stats);
}

}  // namespace prom
