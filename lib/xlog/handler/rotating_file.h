#pragma once
// A log file that rotates by day (a new dated file) and by size (numbered backups).
// Several processes may write one file: an advisory lock and a second size check make
// them rotate it once per crossing of the limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/errcode/errcode.h"
#include "lib/xlog/xlog.h"

namespace xlog::handler {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Opens directory/base-YYYYMMDD.log (creating the directory), appending; with `truncate`
// also empties it. Returns the descriptor and the path.
errcode::Result<std::pair<int, std::string>> OpenFile(const std::string& dir, const std::string& base,
                                                      bool truncate, std::chrono::system_clock::time_point now);

class RotatingDayMaxFileHandler : public Output {
 public:
  struct RotateInfo {
    int64_t maxBytes = 0;  // 0 or less: no size rotation
    int maxBackupCount = 0;
    std::chrono::system_clock::time_point day;  // when the current file was opened
  };

  // Opens today's file; starts the once-a-second rotation task unless `start_task` is false.
  static errcode::Result<std::shared_ptr<RotatingDayMaxFileHandler>> New(
      std::string dir, std::string base, int64_t max_bytes, int backup_count, Clock clock = nullptr,
      bool start_task = true);
  ~RotatingDayMaxFileHandler() override;

  bool Write(std::string_view line) override;
  void Close() override;

  // One rotation check (the task calls it every second).
  void TryRotate();
  std::string CurrentPath() const;

 private:
  RotatingDayMaxFileHandler() = default;
  void RotateDay(std::chrono::system_clock::time_point now);
  void RotateSize();
  std::chrono::system_clock::time_point Now() const;

  std::string baseName_;
  std::string outPath_;
  Clock clock_;
  mutable std::mutex mu_;
  int fd_ = -1;          // protected by mu_
  std::string path_;     // protected by mu_
  RotateInfo rotateInfo_;
  std::thread task_;
  bool stop_ = false;    // protected by mu_
};

}  // namespace xlog::handler
