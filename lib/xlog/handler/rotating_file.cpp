/*
 * Writes log lines to a dated file and rotates it by day and by size. New opens today's file
 * through OpenFile and may start a task that calls TryRotate once a second. TryRotate opens a new
 * dated file when the day of month changes, and calls RotateSize when the file reaches maxBytes.
 * RotateSize takes an advisory lock and rechecks the size by name, so several processes share one
 * rotation. fd_ and path_ are swapped under mu_, so Write always sees a whole descriptor.
 */
#include "lib/xlog/handler/rotating_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace xlog::handler {
namespace {

void Stderr(const std::string& text) {
  std::string line = text + "\n";
  // The newline is added here, so each message ends up on its own stderr line.
  StderrOutput()->Write(line);
}

std::tm LocalTm(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

int64_t SizeByName(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND);
  // A missing or unopenable file counts as size 0, so callers treat it as under the limit.
  if (fd < 0) return 0;
  struct stat st{};
  int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  ::close(fd);
  return size;
}

}  // namespace

errcode::Result<std::pair<int, std::string>> OpenFile(const std::string& dir, const std::string& base,
                                                      bool truncate, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // Only the directory creation error is ignored; a missing directory still makes open fail.
  std::filesystem::create_directories(dir, ec);  // failure shows up in open() below
  std::tm tm = LocalTm(now);
  // tm_year counts from 1900 and tm_mon from 0, so both are adjusted to give base-YYYYMMDD.log.
  std::string name = fmt::format("{}-{:04d}{:02d}{:02d}.log", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string path = dir;
  // Adds a separator only when dir lacks one, so both "log" and "log/" give "log/name".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0777);
  if (fd < 0) {
    return errcode::Unexpected(errcode::Errorf("open xlog file({}) error:{}", path, std::strerror(errno)));
  }
  return std::make_pair(fd, path);
}

errcode::Result<std::shared_ptr<RotatingDayMaxFileHandler>> RotatingDayMaxFileHandler::New(
    std::string dir, std::string base, int64_t max_bytes, int backup_count, Clock clock, bool start_task) {
  // An empty directory means the relative "log/" directory.
  if (dir.empty()) dir = "log/";
  std::shared_ptr<RotatingDayMaxFileHandler> h(new RotatingDayMaxFileHandler());
  h->baseName_ = std::move(base);
  h->outPath_ = std::move(dir);
  h->clock_ = std::move(clock);
  auto now = h->Now();
  auto opened = OpenFile(h->outPath_, h->baseName_, false, now);
  if (!opened) return errcode::Unexpected(opened.error());
  h->fd_ = opened->first;
  h->path_ = opened->second;
  h->rotateInfo_ = {max_bytes, backup_count, now};
  if (start_task) {
    RotatingDayMaxFileHandler* self = h.get();
    // The task captures a raw pointer; the destructor joins it before the handler is freed.
    h->task_ = std::thread([self] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        {
          std::lock_guard lock(self->mu_);
          // stop_ is checked once a second, so destruction can wait up to about a second for the
          // join.
          if (self->stop_) return;
        }
        self->TryRotate();
      }
    });
  }
  return h;
}

RotatingDayMaxFileHandler::~RotatingDayMaxFileHandler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // The join comes before Close, so the task cannot swap in a descriptor after it is closed.
  if (task_.joinable()) task_.join();
  Close();
}

std::chrono::system_clock::time_point RotatingDayMaxFileHandler::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

bool RotatingDayMaxFileHandler::Write(std::string_view line) {
  // Holding mu_ for the whole line keeps a rotation from swapping fd_ between partial writes.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write advances p and writes the rest; EINTR retries and any other error returns
    // false.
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

void RotatingDayMaxFileHandler::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string RotatingDayMaxFileHandler::CurrentPath() const {
  std::lock_guard lock(mu_);
  return path_;
}

void RotatingDayMaxFileHandler::TryRotate() {
  auto now = Now();
  // Only the day of month is compared, so the dated name changes at local midnight.
  if (LocalTm(now).tm_mday != LocalTm(rotateInfo_.day).tm_mday) {
    RotateDay(now);
    rotateInfo_.day = now;
    return;
  }
  int fd;
  {
    std::lock_guard lock(mu_);
    // The descriptor is copied under mu_, and fstat then runs without blocking writers.
    fd = fd_;
  }
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    Stderr(fmt::format("stat xlog file({}) error:{}", baseName_, std::strerror(fd < 0 ? EBADF : errno)));
    return;
  }
  // A non-positive maxBytes turns size rotation off.
  if (rotateInfo_.maxBytes > 0 && st.st_size >= rotateInfo_.maxBytes) RotateSize();
}

void RotatingDayMaxFileHandler::RotateDay(std::chrono::system_clock::time_point now) {
  auto opened = OpenFile(outPath_, baseName_, false, now);
  if (!opened) {
    // On failure the old file stays open and writes continue there.
    Stderr(fmt::format("new day rotate file, but open new file({}) error:{}", baseName_, opened.error().Text()));
    return;
  }
  int old;
  {
    std::lock_guard lock(mu_);
    old = fd_;
    fd_ = opened->first;
    path_ = opened->second;
  }
  // The old descriptor is closed only after the swap, so Write never uses a closed fd.
  if (old >= 0) ::close(old);
}

void RotatingDayMaxFileHandler::RotateSize() {
  int fd;
  std::string path;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    path = path_;
  }
  // The lock is held on the old descriptor and serializes rotation between processes that write
  // the same path.
  if (::flock(fd, LOCK_EX) != 0) Stderr(fmt::format("lock file({}) error:{}", path, std::strerror(errno)));
  auto unlock = [&] {
    if (::flock(fd, LOCK_UN) != 0) Stderr(fmt::format("unlock file({}) error:{}", path, std::strerror(errno)));
  };
  // Another process may have rotated the file while we waited for the lock.
  if (SizeByName(path) < rotateInfo_.maxBytes) {
    // Follow the fresh file the other process created instead of writing on into its backup.
    struct stat ours{}, named{};
    // Different inode numbers mean the name now points to a file another process created after
    // renaming ours away.
    if (::fstat(fd, &ours) == 0 && ::stat(path.c_str(), &named) == 0 && ours.st_ino != named.st_ino) {
      int nfd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (nfd >= 0) {
        std::lock_guard lock(mu_);
        fd_ = nfd;
      }
      unlock();
      // The old descriptor is closed only when the reopen worked, so writes never lose their file.
      if (nfd >= 0) ::close(fd);
      return;
    }
    unlock();
    return;
  }
  for (int n = rotateInfo_.maxBackupCount; n >= 1; --n) {
    // Shifts backups from the highest number down so none is overwritten: with 2 backups, .2 goes
    // to .3, then .1 to .2.
    std::rename(fmt::format("{}.{}", path, n).c_str(), fmt::format("{}.{}", path, n + 1).c_str());
  }
  // The live file becomes .1, and processes still holding it keep appending to the backup.
  std::rename(path.c_str(), fmt::format("{}.1", path).c_str());
  // O_TRUNC empties a file of that name if another process created one after the rename.
  int nfd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0777);
  if (nfd < 0) {
    Stderr(fmt::format("rotate xlog file size, open file({}) error:{}", path, std::strerror(errno)));
    unlock();
    return;
  }
  {
    std::lock_guard lock(mu_);
    fd_ = nfd;
  }
  // The old descriptor holds the lock, so it is unlocked before it is closed.
  unlock();
  ::close(fd);
}

}  // namespace xlog::handler
