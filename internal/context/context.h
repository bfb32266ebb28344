#pragma once
// The request context of every handler: the caller's identity headers and the one answer
// of the request (success envelope, failure envelope or file download).

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"
#include "lib/web/web.h"

namespace context {

// The identity headers (names matched without regard to case).
struct WebHeader {
  int64_t UserId = 0;     // header UserId
  std::string Token;      // header Token
  std::string Ip;         // header IP
  std::string UserName;   // header UserName; replaced by the operator's nick name after the token check
};
REFLECT_RECORD(WebHeader,
    RF(UserId, R"(json:"UserId")"),
    RF(Token, R"(json:"Token")"),
    RF(Ip, R"(json:"IP")"),
    RF(UserName, R"(json:"-")"))

class WebContext : public web::IContext {
 public:
  explicit WebContext(web::Context& raw) : raw_(&raw) {}

  // Reads the identity headers into a new Header; on error Header is left unchanged.
  errcode::Status ExtractHeader();
  // Header present and its UserId > 0.
  bool IsUserLogin() const { return Header.has_value() && Header->UserId > 0; }
  web::Context& RawCtx() override { return *raw_; }

  // Success envelope {"code":200,"data":value,"msg":""}, once per request.
  template <class T>
  void Ok(const T& value) {
    OkValue(&value, reflect::TypeOf<T>());
  }
  void Ok(const nlohmann::ordered_json& data);
  void OkValue(const void* value, const reflect::TypeInfo* type);
  // Failure envelope {"code","data":"","detail_msg","msg","stack"}, once per request. It does
  // not stop the chain: a rejecting middleware also calls RawCtx().Abort().
  void Fail(const errcode::Error& err, std::source_location at = std::source_location::current());
  // The content as a download named `file_name`, once per request.
  void OkFile(std::string_view file_name, std::string_view content);

  // Logs "path:%v handle error:%v " and answers with Fail.
  void HandleError(std::string_view path, const errcode::Error& err) override;
  void HandleSuccess(const void* value, const reflect::TypeInfo* type) override { OkValue(value, type); }

  bool AlreadySetRsp() const { return already_set_rsp_; }

  // Present after a successful ExtractHeader.
  std::optional<WebHeader> Header;

 private:
  web::Context* raw_;
  bool already_set_rsp_ = false;
};

// The request-context factory given to every web engine.
std::shared_ptr<web::IContext> NewWebContext(web::Context& raw);

// The envelope bodies, as sent.
std::string SuccessEnvelope(const nlohmann::ordered_json& data);
std::string FailureEnvelope(const errcode::Error& err, std::source_location at = std::source_location::current());
// The Content-Disposition value of a download: "attachment; filename*=utf-8''<escaped>" wrapped
// in double quotes, the name escaped as a URL query component.
std::string ContentDisposition(std::string_view file_name);

}  // namespace context
