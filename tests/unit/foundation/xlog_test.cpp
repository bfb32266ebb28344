/*
 * Tests the JSON log line format byte for byte under a fixed clock and UTC+8. Each case captures
 * the global logger's lines in memory, checks message building, the level threshold including the
 * notice and criti levels, fatal exit, the early logger on stderr and CatchWithInfo's label and
 * traceback lines. TearDown puts back the real clock and the early logger so that later tests do
 * not see this setup.
 */
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "lib/xlog/xlog.h"

namespace {

class Capture : public xlog::Output {
 public:
  bool Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return true;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class XlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    // 2025-03-07 10:15:02.123 in UTC+8.
    xlog::SetClockForTest([] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(1741313702123LL));
    });
    capture = std::make_shared<Capture>();
    // Context fields are written into every line, an empty node_id included.
    xlog::NewGlobalLogger({capture}, xlog::kTrace, {{"service", "all_in_one"}, {"node_id", ""}});
  }
  void TearDown() override {
    xlog::SetClockForTest(nullptr);
    xlog::ResetToEarlyLogger();
  }
  std::shared_ptr<Capture> capture;
};

TEST_F(XlogTest, RecordLayoutByteForByte) {
  int line = __LINE__ + 1;
  xlog::Infof("trace server listen on {}", 7788);
  xlog::Noticef("a<b>&\"q\"\n");
  ASSERT_EQ(capture->lines.size(), 2u);
  // An info line puts log_level before the context fields; the caller is cut to its last path
  // components, and the doubled braces are literal braces for fmt.
  EXPECT_EQ(capture->lines[0],
            fmt::format("{{\"log_level\":\"info\",\"service\":\"all_in_one\",\"node_id\":\"\",\"log_time\":\"25/03/07 "
                        "10:15:02.123\",\"caller\":\"unit/foundation/xlog_test.cpp:{}\",\"message\":\"trace server "
                        "listen on 7788\"}}\n",
                        line));
  // A notice line puts the context fields first; unlike reflect::Marshal, HTML characters are not
  // escaped, but quotes and the newline are.
  EXPECT_EQ(capture->lines[1],
            fmt::format("{{\"service\":\"all_in_one\",\"node_id\":\"\",\"log_level\":\"notice\",\"log_time\":\"25/03/07 "
                        "10:15:02.123\",\"caller\":\"unit/foundation/xlog_test.cpp:{}\",\"message\":\"a<b>&\\\"q\\\"\\n\"}}\n",
                        line + 1));
}

TEST_F(XlogTest, MessageRules) {
  xlog::Infof("a{}", 5);
  // A lone non-string argument is printed as its value.
  xlog::Infof(5);
  // No arguments give the text "empty content".
  xlog::Infof();
  xlog::Infof("bad \xff byte");
  ASSERT_EQ(capture->lines.size(), 4u);
  EXPECT_NE(capture->lines[0].find("\"message\":\"a5\""), std::string::npos);
  EXPECT_NE(capture->lines[1].find("\"message\":\"5\""), std::string::npos);
  EXPECT_NE(capture->lines[2].find("\"message\":\"empty content\""), std::string::npos);
  EXPECT_NE(capture->lines[3].find("\"message\":\"bad \xEF\xBF\xBD byte\""), std::string::npos);
}

TEST_F(XlogTest, ThresholdAndTheTwoExtraLevels) {
  xlog::SetLogLevel(xlog::ParseLogLevelString("error"));
  xlog::Warnf("dropped");
  xlog::Errorf("kept");
  xlog::Noticef("notice");
  xlog::Critif("criti");
  // At the error threshold warn is dropped while error, notice and criti are kept.
  ASSERT_EQ(capture->lines.size(), 3u);
  EXPECT_NE(capture->lines[2].find("\"log_level\":\"criti\""), std::string::npos);

  xlog::SetLogLevel(xlog::ParseLogLevelString("notice"));  // rank 99 suppresses everything
  xlog::Noticef("gone");
  xlog::Errorf("gone");
  EXPECT_EQ(capture->lines.size(), 3u);
}

TEST(XlogLevels, ParseLevelNames) {
  EXPECT_EQ(xlog::ParseLogLevelString("debug"), xlog::kDebug);
  EXPECT_EQ(xlog::ParseLogLevelString("criti"), xlog::kCriti);
  EXPECT_EQ(xlog::ParseLogLevelString("panic"), xlog::kPanic);
  // An unknown level name falls back to trace.
  EXPECT_EQ(xlog::ParseLogLevelString("nonsense"), xlog::kTrace);
}

TEST(XlogDeath, FatalExitsWithStatusOne) {
  // Without a fixture, the early logger writes the fatal line to stderr, where the death test
  // matches it.
  EXPECT_EXIT(xlog::Fatalf("boom {}", 1), ::testing::ExitedWithCode(1), "\"log_level\":\"fatal\".*\"message\":\"boom 1\"");
}

TEST(XlogEarly, EarlyLoggerHasNoContextFields) {
  xlog::ResetToEarlyLogger();
  ::testing::internal::CaptureStderr();
  xlog::Noticef("early");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The early logger adds no context fields, so log_time follows log_level directly.
  EXPECT_EQ(err.rfind("{\"log_level\":\"notice\",\"log_time\":", 0), 0u) << err;
}

void Inner() { throw std::runtime_error("inner failure"); }

TEST_F(XlogTest, CatchWithInfoLogsLabelAndTraceback) {
  // CatchWithInfo returns false when the callable throws, and logs the label and then a traceback
  // line.
  bool ok = xlog::CatchWithInfo("handle timer k1 panic", [] { Inner(); });
  EXPECT_FALSE(ok);
  ASSERT_EQ(capture->lines.size(), 2u);
  EXPECT_NE(capture->lines[0].find("\"message\":\"panic info: [handle timer k1 panic]\""), std::string::npos);
  const std::string& tb = capture->lines[1];
  EXPECT_NE(tb.find("Traceback["), std::string::npos);
  // Newlines in the traceback appear escaped as \n inside the JSON message.
  EXPECT_NE(tb.find("] (most recent call last):\\n  0. "), std::string::npos) << tb;
  // The innermost frames name the function that threw, with its file.
  EXPECT_NE(tb.find("Inner"), std::string::npos) << tb;
  EXPECT_NE(tb.find("xlog_test.cpp:"), std::string::npos) << tb;
  EXPECT_NE(tb.find("inner failure\\n\""), std::string::npos) << tb;
  EXPECT_TRUE(xlog::CatchWithInfo("fine", [] {}));
}

}  // namespace
