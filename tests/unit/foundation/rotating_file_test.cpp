/*
 * Tests the log file handler that names its file after the local date and rotates by size into
 * numbered backups. Each test gets its own directory and an injected clock held in an atomic, and
 * turns off the handler's own task so that rotation happens only when the test calls TryRotate.
 * One case forks two processes on the same file to check that a single size crossing rotates only
 * once.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/xlog/handler/rotating_file.h"

namespace fs = std::filesystem;
using xlog::handler::RotatingDayMaxFileHandler;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    // The pid and a counter make the directory unique to each test and each process.
    dir = fs::temp_directory_path() / fmt::format("rot-{}-{}", getpid(), counter++);
    fs::remove_all(dir);
    now = std::chrono::system_clock::time_point(std::chrono::seconds(1741313702));  // 2025-03-07 10:15 +8
  }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<RotatingDayMaxFileHandler> Make(int64_t max_bytes, int backups) {
    auto h = RotatingDayMaxFileHandler::New(dir.string(), "svc", max_bytes, backups,
                                            [this] { return now.load(); }, /*start_task=*/false);
    EXPECT_TRUE(h.has_value());
    return *h;
  }

  static inline int counter = 0;
  fs::path dir;
  std::atomic<std::chrono::system_clock::time_point> now;
};

TEST_F(RotatingFileTest, FileNamedAfterTheLocalDate) {
  auto h = Make(0, 3);
  EXPECT_EQ(h->CurrentPath(), (dir / "svc-20250307.log").string());
  EXPECT_TRUE(fs::exists(dir / "svc-20250307.log"));
}

TEST_F(RotatingFileTest, SizeRotationKeepsNPlusOneBackups) {
  auto h = Make(10, 2);
  fs::path base = dir / "svc-20250307.log";
  for (int round = 1; round <= 5; ++round) {
    // 10 bytes is the limit; each line is 13 bytes, so the TryRotate after the write moves the
    // file to .1 and shifts older backups up one.
    h->TryRotate();  // below the limit: nothing happens
    ASSERT_TRUE(h->Write(fmt::format("round-{}-xxxx\n", round)));
    h->TryRotate();
    EXPECT_EQ(ReadAll(base), "") << round;  // the name starts again empty
    EXPECT_EQ(ReadAll(base.string() + ".1"), fmt::format("round-{}-xxxx\n", round));
  }
  // With 2 backups the suffixes .1 to .3 exist; .3 is overwritten at each rotation.
  EXPECT_TRUE(fs::exists(base.string() + ".3"));
  EXPECT_FALSE(fs::exists(base.string() + ".4"));
  // After five rotations .1 holds round 5, .2 round 4 and .3 round 3.
  EXPECT_EQ(ReadAll(base.string() + ".3"), "round-3-xxxx\n");
}

TEST_F(RotatingFileTest, MidnightOpensANewFileAndLeavesTheOldOne) {
  auto h = Make(0, 3);
  ASSERT_TRUE(h->Write("day one\n"));
  // Moving one day ahead makes TryRotate switch to a file for the new date.
  now = now.load() + std::chrono::hours(24);
  h->TryRotate();
  ASSERT_TRUE(h->Write("day two\n"));
  EXPECT_EQ(ReadAll(dir / "svc-20250307.log"), "day one\n");
  EXPECT_EQ(ReadAll(dir / "svc-20250308.log"), "day two\n");
  // A date change opens a new name instead of renaming the old file into a backup.
  EXPECT_FALSE(fs::exists(dir / "svc-20250307.log.1"));
}

TEST_F(RotatingFileTest, TwoProcessesRotateOnceForOneCrossing) {
  // Both processes open the same file, it grows past the limit, both check at once.
  fs::create_directories(dir);
  // Each child writes one byte to ready; the parent then writes one byte to go for each child, so
  // both call TryRotate together.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto h = RotatingDayMaxFileHandler::New(dir.string(), "svc", 100, 5, [this] { return now.load(); }, false);
      // Distinct exit codes (3, 4, 5) show which step failed in a child.
      if (!h) _exit(3);
      // 60 letters plus a newline makes 61 bytes per child, 122 together, above the 100-byte
      // limit.
      std::string line(60, 'a' + k);
      line += "\n";
      (*h)->Write(line);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(4);
      if (read(go[0], &c, 1) != 1) _exit(5);
      (*h)->TryRotate();
      (*h)->Write("after\n");
      _exit(0);
    }
    kids.push_back(pid);
  }
  char c;
  for (int k = 0; k < 2; ++k) ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  fs::path base = dir / "svc-20250307.log";
  EXPECT_TRUE(fs::exists(base.string() + ".1"));
  // No .2 means only one of the two processes rotated.
  EXPECT_FALSE(fs::exists(base.string() + ".2"));
  EXPECT_EQ(ReadAll(base.string() + ".1").size(), 122u);  // both 61-byte lines moved together
  EXPECT_EQ(ReadAll(base), "after\nafter\n");              // both processes write into the fresh file
}

TEST_F(RotatingFileTest, OpenFailureIsReported) {
  fs::create_directories(dir);
  std::ofstream(dir / "blocker") << "x";
  // The directory path is a regular file, so the log file cannot be opened.
  auto h = RotatingDayMaxFileHandler::New((dir / "blocker").string(), "svc", 0, 1, nullptr, false);
  ASSERT_FALSE(h.has_value());
  // rfind at position 0 checks that the error text starts with this prefix.
  EXPECT_EQ(h.error().Text().rfind("open xlog file(" + (dir / "blocker").string() + "/svc-", 0), 0u)
      << h.error().Text();
}

}  // namespace
