#pragma once
// Process metrics in the Prometheus text exposition format, read from /proc/self.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errcode/errcode.h"

namespace prom {

struct ProcessStats {
  double cpu_seconds = 0;        // user + system time
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  double max_fds = 0;            // +Inf when unlimited
  double start_time_seconds = 0; // since the Unix epoch
  uint64_t threads = 0;
};

// The fields of /proc/<pid>/stat that the metrics use. `boot_time` is btime of /proc/stat.
struct StatFields {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t num_threads = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t vsize = 0;
  uint64_t rss_pages = 0;
};
errcode::Result<StatFields> ParseStat(std::string_view stat);
errcode::Result<uint64_t> ParseBootTime(std::string_view proc_stat);

errcode::Result<ProcessStats> ReadProcessStats();
std::string FormatMetrics(const ProcessStats& stats);

// The whole /metrics body.
errcode::Result<std::string> MetricsText();

}  // namespace prom
