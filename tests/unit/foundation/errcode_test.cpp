/*
 * Checks how error codes map to their standard texts, how a coded error records the source
 * position where it was made, and how ParseError splits any error into code, standard message,
 * detail and position. A plain error with no code is reported as code 1, stamped with the position
 * where ParseError was called.
 */
#include <gtest/gtest.h>

#include "internal/errcode/errcode.h"

namespace {

TEST(ErrcodeTest, StandardTexts) {
  const std::pair<int, std::string> cases[] = {
      {0, "ok"},
      {1, "服务器错误"},
      {2, "数据库错误"},
      {3, "没有登录，重定向到登录页面"},
      {4, "http请求头参数不合法"},
      {5, "http请求token不合法"},
      {6, "错误码6没有找到文本内容"},
      {7, "用户名或密码错误"},
      {8, "没有权限"},
      {9, "参数不合法"},
      {10, "数据重复"},
      {11, "游戏服务器区服没有运行"},
      {42, "错误码42没有找到文本内容"},
      {100, "cdkey系统占用100"},
      {100100, "cdkey无效"},
      {100101, "cdkey已经使用过"},
      {100102, "cdkey过期"},
  };
  // Codes 6 and 42 have no text of their own and get a generated fallback that includes the
  // number.
  for (const auto& [code, text] : cases) EXPECT_EQ(errcode::GetErrCodeContent(code), text) << code;
}

TEST(ErrcodeTest, CodedErrorCarriesItsPosition) {
  // The position is the line of the New call below, so it is taken one line ahead.
  int line = __LINE__ + 1;
  auto err = errcode::New(errcode::kCDKeyAlreadyUsed, "already used {} in {}", "abc", 7);
  std::string stack = fmt::format("tests/unit/foundation/errcode_test.cpp:{}", line);
  EXPECT_EQ(err.stack(), stack);
  // Text puts the position, then the numeric code, then the formatted detail.
  EXPECT_EQ(err.Text(), "[stack ==> " + stack + "] code:100101 msg:already used abc in 7");
  auto p = errcode::ParseError(err);
  EXPECT_EQ(p.code, 100101);
  // msg is the standard text for the code, while detail keeps the caller's own message.
  EXPECT_EQ(p.msg, "cdkey已经使用过");
  EXPECT_EQ(p.detail, "already used abc in 7");
  EXPECT_EQ(p.stack, stack);
}

TEST(ErrcodeTest, PlainErrorBecomesCodeOneAtTheAnsweringPosition) {
  auto err = errcode::Errorf("disk {}", "full");
  EXPECT_EQ(err.Text(), "disk full");
  // The position comes from the ParseError call on the next line, not from Errorf.
  int line = __LINE__ + 1;
  auto p = errcode::ParseError(err);
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.msg, "服务器错误");
  EXPECT_EQ(p.detail, "disk full");
  EXPECT_EQ(p.stack, fmt::format("tests/unit/foundation/errcode_test.cpp:{}", line));
}

TEST(ErrcodeTest, SourcePositionKeepsLastFiveComponents) {
  // Only the last five path components are kept: c, d, e, f and g.cpp; a shorter path passes
  // through whole.
  EXPECT_EQ(errcode::SourcePosition("/a/b/c/d/e/f/g.cpp", 3, 5), "c/d/e/f/g.cpp:3");
  EXPECT_EQ(errcode::SourcePosition("d/e/f.cpp", 9, 5), "d/e/f.cpp:9");
}

}  // namespace
