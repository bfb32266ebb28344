/*
 * Implements the error helpers: trimming source paths to their last components, mapping codes to
 * standard texts, rendering an Error, and turning any Error into the fields of a failure envelope.
 * ParseError keeps a coded error's own code and position. For a plain error it uses code 1 and the
 * position ParseError was called from.
 */
#include "internal/errcode/errcode.h"

#include <vector>

namespace errcode {

std::string SourcePosition(std::string_view file, unsigned line, int components) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Splits at every slash and keeps empty pieces, so a leading slash gives an empty first part.
  while (true) {
    size_t pos = file.find('/', start);
    parts.push_back(file.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  size_t first = parts.size() > static_cast<size_t>(components) ? parts.size() - components : 0;
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += '/';
    out += parts[i];
  }
  return fmt::format("{}:{}", out, line);
}

std::string GetErrCodeContent(int code) {
  switch (code) {
    case kOk: return "ok";
    case kServerError: return "服务器错误";
    case kDBError: return "数据库错误";
    case kNotLogin: return "没有登录，重定向到登录页面";
    case kHeaderParamsInvalid: return "http请求头参数不合法";
    case kTokenInvalid: return "http请求token不合法";
    case kUserOrPassInvalid: return "用户名或密码错误";
    case kNoPermission: return "没有权限";
    case kParamsInvalid: return "参数不合法";
    case kDupData: return "数据重复";
    case kGameServerNotRunning: return "游戏服务器区服没有运行";
    case kCDKeyMajor: return "cdkey系统占用100";
    case kCDKeyInvalid: return "cdkey无效";
    case kCDKeyAlreadyUsed: return "cdkey已经使用过";
    case kCDKeyAlreadyExpired: return "cdkey过期";
    // A code missing from the table gets a generated text that carries the number, instead of
    // failing.
    default: return fmt::format("错误码{}没有找到文本内容", code);
  }
}

std::string Error::Text() const {
  if (!coded_) return msg_;
  return fmt::format("[stack ==> {}] code:{} msg:{}", stack_, code_, msg_);
}

ParsedError ParseError(const Error& err, std::source_location at) {
  if (err.HasCode()) {
    return {err.code(), GetErrCodeContent(err.code()), err.stack(), err.msg()};
  }
  // A plain error carries no position, so the caller's location is used, by default the place
  // ParseError was called, trimmed to five components.
  return {kServerError, GetErrCodeContent(kServerError), SourcePosition(at, 5), err.msg()};
}

}  // namespace errcode
