#pragma once
// A small blocking HTTP/1.1 client for tests (loopback, with a time limit per request).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct HttpResponse {
  int status = 0;               // 0 when the request failed (see error)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpConnection();
  HttpResponse Request(const std::string& method, const std::string& target, const Headers& headers = {},
                       const std::string& body = {});
  // Sends raw bytes and reads one response (for malformed requests).
  HttpResponse Raw(const std::string& bytes);
  bool Connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a new connection.
HttpResponse HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers = {}, const std::string& body = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
inline HttpResponse HttpGet(uint16_t port, const std::string& target, const Headers& headers = {}) {
  return HttpRequest(port, "GET", target, headers);
}

}  // namespace support
