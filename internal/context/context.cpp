/*
 * Turns handler results into HTTP replies and reads the caller's identity headers into
 * WebContext::Header. Success and failure both go out with HTTP status 200, and failures carry
 * their code inside the JSON body. The already_set_rsp_ flag lets only the first Ok, OkValue, Fail
 * or OkFile call on a context write a response; later calls do nothing.
 */
#include "internal/context/context.h"

#include <limits>

#include "lib/reflect/json.h"
#include "lib/xlog/xlog.h"

namespace context {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// A decimal integer header value; the error reads like the platform's integer parser.
errcode::Result<int64_t> ParseDecimal(std::string_view s) {
  auto fail = [&](bool range) {
    return errcode::Unexpected(errcode::Errorf("strconv.ParseInt: parsing \"{}\": {}", s,
                                               range ? "value out of range" : "invalid syntax"));
  };
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(false);
  uint64_t n = 0;
  // The negative limit is one larger, so "-9223372036854775808" is accepted while
  // "9223372036854775808" is out of range.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(false);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks that n*10 + d stays within the limit before computing it, so the unsigned value never
    // wraps.
    if (n > (limit - d) / 10) return fail(true);
    n = n * 10 + d;
  }
  // Negation is done in unsigned arithmetic so that the most negative value converts without
  // signed overflow.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Keeps letters, digits and -_.~, turns spaces into '+' and writes every other byte as uppercase
// %XX: "a b/é" becomes "a+b%2F%C3%A9".
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Built by concatenation so that the keys always appear in the order code, data, msg.
std::string SuccessEnvelope(const nlohmann::ordered_json& data) {
  std::string out = R"({"code":200,"data":)";
  out += reflect::Dump(data);
  out += R"(,"msg":""})";
  return out;
}

// The source location is passed through to ParseError along with the error.
std::string FailureEnvelope(const errcode::Error& err, std::source_location at) {
  auto p = errcode::ParseError(err, at);
  reflect::Json env = reflect::Json::object();
  env["code"] = p.code;
  env["data"] = "";
  env["detail_msg"] = p.detail;
  env["msg"] = p.msg;
  env["stack"] = p.stack;
  return reflect::Dump(env);
}

std::string ContentDisposition(std::string_view file_name) {
  return fmt::format("\"attachment; filename*=utf-8''{}\"", QueryEscape(file_name));
}

// Header is replaced only after every field has been read, so a UserId that fails to parse returns
// the error and leaves the previous Header untouched. An absent or empty UserId keeps the default.
errcode::Status WebContext::ExtractHeader() {
  WebHeader h;
  auto& raw = *raw_;
  if (auto v = raw.GetHeader("UserId"); v && !v->empty()) {
    auto id = ParseDecimal(*v);
    if (!id) return errcode::Unexpected(id.error());
    h.UserId = *id;
  }
  h.Token = std::string(raw.Header("Token"));
  h.Ip = std::string(raw.Header("IP"));
  h.UserName = std::string(raw.Header("UserName"));
  Header = std::move(h);
  return {};
}

void WebContext::Ok(const nlohmann::ordered_json& data) {
  if (already_set_rsp_) return;
  already_set_rsp_ = true;
  raw_->Data(200, kJsonType, SuccessEnvelope(data));
}

void WebContext::OkValue(const void* value, const reflect::TypeInfo* type) {
  if (already_set_rsp_) return;
  // Ok sets the flag; the early check here also skips the JSON conversion once a response exists.
  Ok(reflect::ToJson(value, type));
}

void WebContext::Fail(const errcode::Error& err, std::source_location at) {
  if (already_set_rsp_) return;
  already_set_rsp_ = true;
  raw_->Data(200, kJsonType, FailureEnvelope(err, at));
}

// The file is sent with an empty content type, and Content-Length is set to the byte count of the
// content.
void WebContext::OkFile(std::string_view file_name, std::string_view content) {
  if (already_set_rsp_) return;
  already_set_rsp_ = true;
  raw_->SetHeader("Content-Disposition", ContentDisposition(file_name));
  raw_->SetHeader("Content-Transfer-Encoding", "binary");
  raw_->SetHeader("Content-Length", std::to_string(content.size()));
  raw_->Data(200, "", std::string(content));
}

void WebContext::HandleError(std::string_view path, const errcode::Error& err) {
  xlog::Errorf("path:{} handle error:{} ", path, err.Text());
  Fail(err);
}

std::shared_ptr<web::IContext> NewWebContext(web::Context& raw) { return std::make_shared<WebContext>(raw); }

}  // namespace context
