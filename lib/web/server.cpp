// The HTTP/1.1 transport: one session per connection reads requests on the IO threads and
// hands each one to the worker pool; the answer is written back on the session's strand.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/web/internal.h"
#include "lib/web/worker_pool.h"
#include "lib/xlog/stacktrace.h"
#include "lib/xlog/xlog.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lower-cases only the first letter of the system message, so errors read like "listen tcp :8080:
// bind: address already in use".
std::string ErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n", recomputed once per second per thread.
const std::string& DateLine() {
  // Thread-local because BuildHead runs on worker threads as well as IO threads; no lock is
  // needed.
  thread_local time_t cached_second = 0;
  thread_local std::string cached;
  time_t now = std::time(nullptr);
  if (now != cached_second || cached.empty()) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

// Header values never carry a line break into the response.
void AppendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// 1xx, 204 and 304 responses get neither a Content-Length line nor body bytes.
bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string_view Reason(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return std::string_view(r.data(), r.size());
}

}  // namespace

class Session;

// State shared by the engine, the IO threads, the workers and every Session.
struct RawEngine::Impl {
  Router router;
  std::vector<HandlerFunc> middleware;
  std::vector<HandlerFunc> no_route_handlers;
  // Rebuilt whenever middleware or no_route_handlers change, so the fallback always carries all
  // engine middleware, unlike route chains, which copy it at registration.
  std::vector<HandlerFunc> no_route_chain;  // middleware, then no_route_handlers
  ServerOptions options;

  std::unique_ptr<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<WorkerPool> pool;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  // Weak pointers, so this map never keeps a session alive; ~Session removes its own entry.
  std::map<Session*, std::weak_ptr<Session>> sessions;  // protected by mu
  // Together with served_cv, lets WaitStopped block until Serve returns.
  bool serving = false;                                  // protected by mu
  std::condition_variable served_cv;

  void RebuildNoRoute() {
    no_route_chain = middleware;
    no_route_chain.insert(no_route_chain.end(), no_route_handlers.begin(), no_route_handlers.end());
  }
  void DoAccept();
  void CloseIdleSessions();
};

// Kept alive only by the shared_ptr captured in each pending handler; once no operation is
// pending, the last reference goes and the destructor unregisters the session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RawEngine::Impl* eng, tcp::socket socket) : eng_(eng), stream_(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      }
      client_ip_ = addr.to_string();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);  // answers go out in one write anyway
  }

  // Must be called on a session already owned by a shared_ptr, since weak_from_this and
  // shared_from_this need that owner.
  void Start() {
    {
      std::lock_guard lock(eng_->mu);
      eng_->sessions[this] = weak_from_this();
    }
    DoRead();
  }

  ~Session() {
    std::lock_guard lock(eng_->mu);
    eng_->sessions.erase(this);
  }

  auto Executor() { return stream_.get_executor(); }

  // Runs on the session's strand.
  void CloseIfIdle() {
    // Closing cancels the pending header read, whose handler then ends in OnReadError and Close.
    if (idle_) Close();
  }

 private:
  // A fresh parser per request, with the configured limits; the idle timeout covers the wait for
  // the next header.
  void DoRead() {
    // After Stop, a keep-alive connection ends here, once its last response was written.
    if (eng_->stopping) return Close();
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(eng_->options.max_header_bytes));
    parser_->body_limit(eng_->options.max_body_bytes);
    stream_.expires_after(eng_->options.idle_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) return OnReadError(ec);
    // Requests without a body are already complete after the header.
    if (parser_->is_done()) return OnRequest();
    // From here on the rest of the request must arrive within read_timeout.
    stream_.expires_after(eng_->options.read_timeout);
    auto expect = parser_->get()[http::field::expect];
    // A client asking for "100-continue" waits for this interim line before it sends the body.
    if (beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code wec, size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->OnReadError(ec);
                       self->OnRequest();
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) return Reject(413);
    if (ec == http::error::header_limit) return Reject(431);
    // Any other parse error from the HTTP category means a malformed request; end of stream and a
    // cut-off message are left to Close.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return Reject(400);
    }
    Close();  // end of stream, timeout, reset or stop: nothing to answer
  }

  // Answers a request that cannot be handled, then closes the connection.
  void Reject(int status) {
    // Written from the IO strand without the worker pool, and the connection closes after the
    // write.
    keep_alive_ = false;
    ContextAccess::Reset(ctx_);
    ctx_.String(status, fmt::format("{} {}", status, Reason(status)));
    is_head_ = false;
    BuildHead();
    DoWrite();
  }

  void OnRequest() {
    // Moves the parsed message into req_; the context's method, target and header views point into
    // it until the next request.
    req_ = parser_->release();
    keep_alive_ = req_.keep_alive();
    is_head_ = req_.method() == http::verb::head;
    ContextAccess::Reset(ctx_);
    auto method = req_.method_string();
    auto target = req_.target();
    ContextAccess::SetRequest(ctx_, &req_, std::string_view(method.data(), method.size()),
                              std::string_view(target.data(), target.size()), client_ip_);
    if (!ContextAccess::ParseTarget(ctx_)) return Reject(400);
    // The job keeps the IO context running until its answer is posted back.
    auto job = [self = shared_from_this(), guard = asio::make_work_guard(*eng_->ioc)]() mutable {
      self->Dispatch();
      auto ex = self->stream_.get_executor();
      asio::post(ex, [self = std::move(self), guard = std::move(guard)]() { self->DoWrite(); });
    };
    // When the pool refuses the job, the client gets 503 right away from the IO side.
    if (!eng_->pool->Submit(std::move(job))) Reject(503);
  }

  // Runs on a worker thread: the whole handler chain, then the response head.
  void Dispatch() {
    auto& params = ContextAccess::Params(ctx_);
    auto match = eng_->router.Find(ctx_.Method(), ctx_.Path(), params);
    bool unmatched = match.chain == nullptr;
    // Unmatched requests start with status 404 and run the fallback chain with an empty pattern.
    if (unmatched) {
      ctx_.SetStatus(404);
      ContextAccess::SetRoute(ctx_, {}, &eng_->no_route_chain);
    } else {
      ContextAccess::SetRoute(ctx_, match.full_path, match.chain);
    }
    try {
      ContextAccess::Run(ctx_);
    } catch (...) {
      // Engines without the recovery middleware still never lose the process to a handler.
      std::string text = fmt::format("[web] handler failure on {} {}: {}\n{}", ctx_.Method(), ctx_.RequestURI(),
                                     xlog::CurrentExceptionText(), xlog::FormatFrames(xlog::ExceptionStack()));
      xlog::StderrOutput()->Write(text);
      ctx_.AbortWithStatus(500);
    }
    // The default text is written only when no handler answered and the status is still 404.
    if (unmatched && !ctx_.Written() && ctx_.Status() == 404) ctx_.String(404, "404 page not found");
    // During a stop the response carries "Connection: close", ending the connection after it.
    if (eng_->stopping) keep_alive_ = false;
    // The head is built on the worker thread, so DoWrite on the strand only sends.
    BuildHead();
  }

  void BuildHead() {
    int status = ctx_.Status();
    head_.clear();
    head_ += "HTTP/1.1 ";
    // E.g. status 200 gives the status line "HTTP/1.1 200 OK".
    head_ += fmt::format_int(status).str();
    head_ += ' ';
    head_ += Reason(status);
    head_ += "\r\n";
    for (const auto& [name, value] : ContextAccess::Headers(ctx_)) {
      // Handler-set Content-Length and Connection are dropped; the transport writes both from the
      // real body size and keep_alive_.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
      AppendHeaderValue(head_, name);
      head_ += ": ";
      AppendHeaderValue(head_, value);
      head_ += "\r\n";
    }
    if (BodyAllowed(status)) {
      head_ += "Content-Length: ";
      // For HEAD requests this is the size of the body that is not sent.
      head_ += fmt::format_int(ctx_.ResponseSize()).str();
      head_ += "\r\n";
    }
    head_ += DateLine();
    if (!keep_alive_) {
      head_ += "Connection: close\r\n";
    } else if (req_.version() == 10) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
  }

  void DoWrite() {
    stream_.expires_after(eng_->options.write_timeout);
    // Head and body go out in one gather write; the body buffer stays empty for HEAD and for
    // bodiless statuses.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::const_buffer{}};
    if (!is_head_ && BodyAllowed(ctx_.Status())) {
      auto body = ctx_.ResponseBody();
      bufs[1] = asio::buffer(body.data(), body.size());
    }
    asio::async_write(stream_, bufs, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      ContextAccess::Reset(self->ctx_);  // the request's objects go now, not at the next request
      if (!self->keep_alive_) return self->Close();
      self->DoRead();
    });
  }

  void Close() {
    beast::error_code ec;
    // Errors are ignored; closing cancels pending operations, whose handlers then drop their
    // references.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  RawEngine::Impl* eng_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Must outlive the context's views into it, which last until the next OnRequest.
  http::request<http::string_body> req_;
  Context ctx_;
  std::string head_;
  std::string client_ip_;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool idle_ = false;  // waiting for the next request (strand only)
};

void RawEngine::Impl::DoAccept() {
  // Each socket gets its own strand, so one session's handlers never run at once even with several
  // IO threads.
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    // Stop closing the acceptor ends the accept loop here, which lets io_context::run return once
    // the sessions are gone.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      std::fprintf(stderr, "[web] accept error: %s\n", ec.message().c_str());
      // The timer lives through the shared_ptr captured by its own handler.
      auto timer = std::make_shared<asio::steady_timer>(*ioc, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) {
        if (!stopping) DoAccept();
      });
      return;
    }
    std::make_shared<Session>(this, std::move(socket))->Start();
    DoAccept();
  });
}

void RawEngine::Impl::CloseIdleSessions() {
  // Strong references are taken under mu but dropped only after it is unlocked, since ~Session
  // locks mu as well.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [p, w] : sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    // Socket operations belong to the session's strand.
    auto ex = s->Executor();
    asio::post(ex, [s = std::move(s)]() { s->CloseIfIdle(); });
  }
}

RawEngine::RawEngine() : impl_(std::make_unique<Impl>()) {}

RawEngine::~RawEngine() {
  // Gives a running Serve up to five seconds to return.
  Stop();
  WaitStopped(std::chrono::seconds(5));
}

void RawEngine::Use(HandlerFunc h) {
  // Affects only routes registered after this call, while the fallback chain is rebuilt at once.
  impl_->middleware.push_back(std::move(h));
  impl_->RebuildNoRoute();
}

const std::vector<HandlerFunc>& RawEngine::Middleware() const { return impl_->middleware; }

void RawEngine::AddRoute(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain) {
  impl_->router.Add(method, path, std::move(chain));
}

void RawEngine::Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers) {
  // The route's chain is a copy of the engine middleware as it stands now, followed by the
  // handlers.
  std::vector<HandlerFunc> chain = impl_->middleware;
  for (auto& h : handlers) chain.push_back(std::move(h));
  AddRoute(method, path, std::move(chain));
}

void RawEngine::NoRoute(std::vector<HandlerFunc> handlers) {
  impl_->no_route_handlers = std::move(handlers);
  impl_->RebuildNoRoute();
}

void RawEngine::SetOptions(const ServerOptions& options) { impl_->options = options; }
const ServerOptions& RawEngine::Options() const { return impl_->options; }

errcode::Status RawEngine::Listen(std::string_view addr) {
  if (impl_->acceptor) return errcode::Unexpected(errcode::Errorf("listen tcp {}: already listening", addr));
  // The last colon splits host and port, so "[::1]:8080" gives host "::1" and port "8080".
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return errcode::Unexpected(errcode::Errorf("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text(addr.substr(colon + 1));
  unsigned long port_num = 0;
  if (port_text.empty()) port_text = "0";  // ":" alone picks a free port
  try {
    size_t used = 0;
    port_num = std::stoul(port_text, &used, 10);
    // "80x" leaves characters unused and "70000" is over 65535; both, and stoul failures, end as
    // "invalid port".
    if (used != port_text.size() || port_num > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return errcode::Unexpected(errcode::Errorf("listen tcp {}: address {}: invalid port", addr, port_text));
  }
  // io_threads is passed as the io_context's concurrency hint; values below 1 become 1.
  impl_->ioc = std::make_unique<asio::io_context>(std::max(1, impl_->options.io_threads));
  tcp::acceptor acc(*impl_->ioc);
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  // An empty host listens on the IPv6 wildcard with v6_only off, accepting IPv4 too; if no IPv6
  // socket can be opened, the IPv4 wildcard is used instead.
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_num));
    dual_stack = true;
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(*impl_->ioc);
      // Names are resolved and the first result is used, with its port taken from port_text.
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) {
        return errcode::Unexpected(errcode::Errorf("listen tcp {}: lookup {}: {}", addr, host, ErrorText(ec)));
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port_num));
    }
  }
  acc.open(ep.protocol(), ec);
  if (ec && dual_stack) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port_num));
    dual_stack = false;
    ec.clear();
    acc.open(ep.protocol(), ec);
  }
  if (ec) return errcode::Unexpected(errcode::Errorf("listen tcp {}: socket: {}", addr, ErrorText(ec)));
  if (dual_stack) {
    acc.set_option(asio::ip::v6_only(false), ec);
    if (ec) return errcode::Unexpected(errcode::Errorf("listen tcp {}: setsockopt: {}", addr, ErrorText(ec)));
  }
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return errcode::Unexpected(errcode::Errorf("listen tcp {}: setsockopt: {}", addr, ErrorText(ec)));
  acc.bind(ep, ec);
  if (ec) return errcode::Unexpected(errcode::Errorf("listen tcp {}: bind: {}", addr, ErrorText(ec)));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errcode::Unexpected(errcode::Errorf("listen tcp {}: listen: {}", addr, ErrorText(ec)));
  // Reads the port actually bound, which differs from the request when port 0 was asked for.
  impl_->port = acc.local_endpoint(ec).port();
  // The acceptor is stored only when every step succeeded.
  impl_->acceptor.emplace(std::move(acc));
  return {};
}

uint16_t RawEngine::Port() const { return impl_->port; }

errcode::Status RawEngine::Serve() {
  if (!impl_->acceptor) return errcode::Unexpected(errcode::Errorf("web: Serve called before Listen"));
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = true;
  }
  const auto& o = impl_->options;
  impl_->pool = std::make_unique<WorkerPool>(o.min_workers, o.max_workers, o.max_queued);
  // When Stop came before Serve, no accept is started and run may return at once.
  if (!impl_->stopping) impl_->DoAccept();
  std::vector<std::thread> extra;
  // The calling thread is the last IO thread, so io_threads - 1 extra threads are started.
  for (int i = 1; i < o.io_threads; ++i) {
    extra.emplace_back([this] { impl_->ioc->run(); });
  }
  // Returns once no work remains: acceptor closed, sessions gone, and no job's work guard still
  // alive.
  impl_->ioc->run();
  for (auto& t : extra) t.join();
  // The pool is shut down only after every IO thread has finished.
  impl_->pool->Shutdown();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->served_cv.notify_all();
  return {};
}

errcode::Status RawEngine::Run(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

void RawEngine::Stop() {
  // The exchange makes only the first call act; before Listen there is nothing to close.
  if (impl_->stopping.exchange(true)) return;
  if (!impl_->ioc) return;
  // Closing runs on an IO thread; busy sessions are left to finish their response and close
  // afterwards.
  asio::post(*impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    impl->CloseIdleSessions();
  });
}

bool RawEngine::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Returns true at once when Serve is not running.
  return impl_->served_cv.wait_for(lock, timeout, [this] { return !impl_->serving; });
}

}  // namespace web
