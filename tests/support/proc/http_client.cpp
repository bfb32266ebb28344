/*
 * Implements a blocking HTTP/1.1 client on one Boost.Beast TCP stream. Each connect, write and
 * read is started asynchronously on a private io_context and then driven by RunFor under the time
 * limit, so calls look synchronous but cannot hang. Request formats the request text and passes it
 * to Raw, which writes it and reads responses until a non-interim status arrives. Any timeout, I/O
 * error or server close clears connected, after which Raw refuses further requests.
 */
#include "tests/support/proc/http_client.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpConnection::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout;
  bool connected = false;
  std::string connect_error;

  // Runs the pending operation; false (and the stream closed) on timeout.
  bool RunFor() {
    // A finished run leaves the context stopped, and without restart the following run_for would
    // return at once without doing any work.
    ioc.restart();
    ioc.run_for(timeout);
    // If the context is not stopped, the handler is still pending. Closing the stream makes it
    // complete with an error, and the unbounded run drains it so the lambda never writes to the
    // caller's locals after they are gone.
    if (!ioc.stopped()) {
      stream.close();
      ioc.restart();
      ioc.run();
      return false;
    }
    return true;
  }

  HttpResponse Read(bool head) {
    HttpResponse r;
    http::response_parser<http::string_body> parser;
    parser.skip(head);  // an answer to HEAD announces a length but has no body
    // Raises the body limit above Beast's default so that large test bodies, up to 256 MiB, parse.
    parser.body_limit(256 * 1024 * 1024);
    beast::error_code ec;
    http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
    if (!RunFor()) {
      r.error = "timeout";
      connected = false;
      return r;
    }
    if (ec) {
      r.error = ec.message();
      connected = false;
      return r;
    }
    auto res = parser.release();
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      // Names are lower-cased so that HttpResponse::Header lookups by lower-case name find them
      // whatever case the server used.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(f.value());
    }
    r.body = std::move(res.body());
    if (!res.keep_alive()) connected = false;
    return r;
  }

  bool Write(const std::string& bytes, std::string& error) {
    beast::error_code ec;
    asio::async_write(stream, asio::buffer(bytes), [&](beast::error_code e, size_t) { ec = e; });
    if (!RunFor()) {
      error = "timeout";
      connected = false;
      return false;
    }
    if (ec) {
      error = ec.message();
      connected = false;
      return false;
    }
    return true;
  }
};

HttpConnection::HttpConnection(uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  beast::error_code ec;
  impl_->stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                              [&](beast::error_code e) { ec = e; });
  if (!impl_->RunFor()) {
    impl_->connect_error = "connect timeout";
  } else if (ec) {
    impl_->connect_error = ec.message();
  } else {
    impl_->connected = true;
  }
}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::Connected() const { return impl_->connected; }

HttpResponse HttpConnection::Request(const std::string& method, const std::string& target, const Headers& headers,
                                     const std::string& body) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) bytes += k + ": " + v + "\r\n";
  // A GET without a body gets no Content-Length, but POST and PUT always get one, even
  // "Content-Length: 0", so an empty body is still framed.
  if (!body.empty() || method == "POST" || method == "PUT") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n";
  bytes += body;
  return Raw(bytes);
}

HttpResponse HttpConnection::Raw(const std::string& bytes) {
  HttpResponse r;
  if (!impl_->connected) {
    r.error = impl_->connect_error.empty() ? "not connected" : impl_->connect_error;
    return r;
  }
  if (!impl_->Write(bytes, r.error)) return r;
  r = impl_->Read(bytes.starts_with("HEAD "));
  while (r.status >= 100 && r.status < 200) r = impl_->Read(bytes.starts_with("HEAD "));  // interim answers
  return r;
}

HttpResponse HttpRequest(uint16_t port, const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body, std::chrono::milliseconds timeout) {
  HttpConnection c(port, timeout);
  return c.Request(method, target, headers, body);
}

}  // namespace support
