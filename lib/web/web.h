#pragma once
// The route layer: engines, route groups with middleware, typed handlers and the
// route description tree, over an HTTP/1.1 transport of our own (kept out of this header).
//
//   auto engine = web::New(context::NewWebContext);
//   auto api = engine->Group("/api", "接口", TokenCheck);
//   api.Post("/login", "登录", 2, [](context::WebContext& ctx, LoginReq& req, LoginRsp& rsp) -> errcode::Status {
//     ...
//   });
//   engine->Run(":8080");
//
// Handler shapes (`web::Handler` accepts any callable of these):
//   void(web::Context&)              plain, on the framework context (also `web::HandlerFunc`)
//   void(C&)                         plain, on the request context (C derives from IContext)
//   errcode::Status(C&, Req&, Rsp&)  typed: Req is filled from the JSON body or the query,
//                                    success answers Rsp through HandleSuccess, an error
//                                    through HandleError
// Every shape runs on a worker thread, never on the IO threads, and may block.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errcode/errcode.h"
#include "lib/reflect/reflect.h"

namespace web {

class Context;
class IContext;
class RawEngine;

// The framework handler: one parameter, the framework's per-request context. Middleware
// continues the chain with ctx.Next() (or lets it continue on return) and stops it with
// ctx.Abort().
using HandlerFunc = std::function<void(Context&)>;

// Builds the request context of a request (the engine's `newContextFun`).
using ContextFactory = std::function<std::shared_ptr<IContext>(Context&)>;

// What the route layer needs of a request context.
class IContext {
 public:
  virtual ~IContext() = default;
  // Answers the failure of the request at `path` (the request URI).
  virtual void HandleError(std::string_view path, const errcode::Error& err) = 0;
  // Answers success with a value described by `type`.
  virtual void HandleSuccess(const void* value, const reflect::TypeInfo* type) = 0;
  virtual Context& RawCtx() = 0;
};

// The framework's per-request context: the request, the handler chain, the response being
// built and a per-request store. One request's handlers run one after another on one
// worker thread; a Context is never shared between threads while they run.
class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request
  std::string_view Method() const { return method_; }
  // The URL path, percent-decoded (what routing matches).
  const std::string& Path() const { return path_; }
  // The request target as received: path and query.
  std::string_view RequestURI() const { return target_; }
  std::string_view RawQuery() const { return raw_query_; }
  // The first value of the query parameter, decoded ("+" is a space); nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  // Every value of the query parameter, decoded, in order.
  std::vector<std::string> QueryArray(std::string_view key) const;
  // A path parameter of the matched route (":name" or "*name"); "" when the route has none.
  std::string_view Param(std::string_view name) const;
  // The route pattern that matched ("" for unmatched requests).
  std::string_view FullPath() const { return full_path_; }
  // A request header, names matched without regard to case; nullopt when absent.
  std::optional<std::string_view> GetHeader(std::string_view name) const;
  std::string_view Header(std::string_view name) const { return GetHeader(name).value_or(std::string_view{}); }
  // Calls fn(name, value) for every request header in order.
  void VisitHeaders(const std::function<void(std::string_view, std::string_view)>& fn) const;
  // The whole request body (already read, bounded by the engine's body limit).
  const std::string& Body() const;
  // The peer address (without port).
  const std::string& ClientIP() const { return client_ip_; }

  // ---- handler chain
  // Runs the remaining handlers of the chain, then returns.
  void Next();
  // The remaining handlers do not run; the current one finishes.
  void Abort();
  void AbortWithStatus(int status);
  bool IsAborted() const;

  // ---- response (the first answer wins; later ones are ignored)
  void SetStatus(int status) { status_ = status; }
  int Status() const { return status_; }
  // Replaces the response header `name` (set before answering).
  void SetHeader(std::string_view name, std::string_view value);
  // Answers with `body`. An empty content type sends no Content-Type header.
  void Data(int status, std::string_view content_type, std::string body);
  // Answers with bytes that outlive the response (embedded files): no copy is made.
  void DataStatic(int status, std::string_view content_type, std::string_view body);
  void String(int status, std::string_view text) { Data(status, "text/plain; charset=utf-8", std::string(text)); }
  void Redirect(int status, std::string_view location);
  // True once a handler answered.
  bool Written() const { return written_; }
  // Bytes of the response body.
  size_t ResponseSize() const { return body_view_.size(); }
  std::string_view ResponseBody() const { return body_view_; }

  // ---- per-request store
  void Set(std::string key, std::any value);
  // nullptr when absent. The request context is not kept here but in CustomCtx().
  const std::any* Get(std::string_view key) const;
  // The stored value "custom_ctx": the request context shared by every wrapped handler.
  std::shared_ptr<IContext>& CustomCtx() { return custom_ctx_; }

 private:
  friend class RawEngine;
  friend struct ContextAccess;

  // request (views into the transport's request, valid for the request's life)
  const void* request_ = nullptr;
  std::string_view method_;
  std::string_view target_;
  std::string_view raw_query_;
  std::string path_;
  std::string client_ip_;
  std::string_view full_path_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  // chain
  const std::vector<HandlerFunc>* chain_ = nullptr;
  size_t index_ = 0;
  // response
  int status_ = 200;
  bool written_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string_view body_view_;
  // store
  std::vector<std::pair<std::string, std::any>> store_;
  std::shared_ptr<IContext> custom_ctx_;
};

// A handler of any supported shape, as registered (kept in the route description tree).
class Handler {
 public:
  // The wrapped call: `ictx` is the request context, or nullptr for framework handlers.
  using Call = std::function<void(Context&, IContext*)>;

  Handler() = default;
  Handler(Call call, bool needs_context, int arity) : call_(std::move(call)), needs_context_(needs_context), arity_(arity) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Handler>)
  Handler(F&& f);  // NOLINT: implicit on purpose, registrations take callables

  bool NeedsContext() const { return needs_context_; }
  int Arity() const { return arity_; }
  void operator()(Context& c, IContext* ictx) const { call_(c, ictx); }

 private:
  Call call_;
  bool needs_context_ = false;
  int arity_ = 0;
};

// Adapts obj->*method into a handler: web::Bind(ctl, &Controller::CommonList).
template <class T, class R, class... A>
auto Bind(T* obj, R (T::*fn)(A...)) {
  return [obj, fn](A... a) -> R { return (obj->*fn)(std::forward<A>(a)...); };
}

// One node of the route description tree.
struct RoutesPath {
  std::string method;  // "" for the entry that describes a group
  std::string desc;
  int permit = 0;
  std::vector<Handler> handlers;
};
struct RoutesNode {
  std::string path;  // relative to the parent
  std::vector<RoutesPath> methods;
  std::vector<std::unique_ptr<RoutesNode>> child;
};

// (parent path, parent description, full path, method, handlers)
using TravelVisitor = std::function<void(const std::string& parent_path, const std::string& parent_desc,
                                         const std::string& path, const std::string& method,
                                         const std::vector<Handler>& handlers)>;

// Transport limits; each bounds what one client can make the server hold or wait for.
struct ServerOptions {
  size_t max_header_bytes = 64 * 1024;        // request line and headers
  size_t max_body_bytes = 16 * 1024 * 1024;   // larger bodies get 413
  std::chrono::milliseconds read_timeout{30'000};   // one whole request, once it started
  std::chrono::milliseconds idle_timeout{75'000};   // keep-alive wait for the next request
  std::chrono::milliseconds write_timeout{30'000};
  int io_threads = 1;
  int min_workers = 2;
  int max_workers = 64;        // handlers may block (database, game calls of up to 10 s)
  size_t max_queued = 4096;    // requests waiting for a worker; beyond it: 503
};

// The framework engine: middleware, routes, fallback and the listener.
class RawEngine {
 public:
  RawEngine();
  ~RawEngine();
  RawEngine(const RawEngine&) = delete;
  RawEngine& operator=(const RawEngine&) = delete;

  // Engine middleware: runs before the routes registered after it and before the fallback.
  void Use(HandlerFunc h);
  const std::vector<HandlerFunc>& Middleware() const;
  // Registers a complete chain (middleware included) for method and absolute path.
  // Path segments ":name" match one segment, a last "*name" the rest; a literal segment wins.
  void AddRoute(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain);
  // Registers handlers after the current engine middleware.
  void Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers);
  // Handlers for unmatched requests (unknown path, or known path with another method); they
  // run after all engine middleware. Without them unmatched requests get 404.
  void NoRoute(std::vector<HandlerFunc> handlers);

  void SetOptions(const ServerOptions& options);
  const ServerOptions& Options() const;

  // Binds the address (":port" or "host:port"; port 0 picks a free one).
  errcode::Status Listen(std::string_view addr);
  // The bound port, after Listen.
  uint16_t Port() const;
  // Serves until Stop; the calling thread is one of the IO threads.
  errcode::Status Serve();
  errcode::Status Run(std::string_view addr);
  // Graceful stop: stops accepting, closes idle connections, lets in-flight requests
  // finish; Serve returns once they are done. Safe from any thread, also before Serve.
  void Stop();
  // Waits until Serve has returned or `timeout` passed; true when it returned.
  bool WaitStopped(std::chrono::milliseconds timeout);

 private:
  friend class Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Engine;

// A path prefix with its middleware and its node in the description tree.
class RoutesGroup {
 public:
  template <class... H>
  RoutesGroup& Use(H&&... handlers) {
    UseHandlers({Handler(std::forward<H>(handlers))...});
    return *this;
  }
  template <class... H>
  RoutesGroup Group(std::string_view path, std::string_view desc, H&&... handlers) {
    return GroupHandlers(path, desc, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  RoutesGroup& Get(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    return AddRoute("GET", path, desc, permit, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  RoutesGroup& Post(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    return AddRoute("POST", path, desc, permit, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  RoutesGroup& Put(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    return AddRoute("PUT", path, desc, permit, {Handler(std::forward<H>(handlers))...});
  }
  template <class... H>
  RoutesGroup& Delete(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    return AddRoute("DELETE", path, desc, permit, {Handler(std::forward<H>(handlers))...});
  }

  void UseHandlers(std::vector<Handler> handlers);
  RoutesGroup GroupHandlers(std::string_view path, std::string_view desc, std::vector<Handler> handlers);
  RoutesGroup& AddRoute(std::string_view method, std::string_view path, std::string_view desc, int permit,
                        std::vector<Handler> handlers);
  // The absolute path prefix of the group.
  const std::string& BasePath() const;

 private:
  friend class Engine;
  struct State;
  explicit RoutesGroup(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Engine {
 public:
  explicit Engine(ContextFactory factory);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Wraps the handlers and adds them to the engine middleware (routes registered later and
  // the fallback run them).
  template <class... H>
  Engine& Use(H&&... handlers) {
    root_.UseHandlers({Handler(std::forward<H>(handlers))...});
    return *this;
  }
  template <class... H>
  RoutesGroup Group(std::string_view path, std::string_view desc, H&&... handlers) {
    return root_.Group(path, desc, std::forward<H>(handlers)...);
  }
  template <class... H>
  Engine& Get(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    root_.Get(path, desc, permit, std::forward<H>(handlers)...);
    return *this;
  }
  template <class... H>
  Engine& Post(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    root_.Post(path, desc, permit, std::forward<H>(handlers)...);
    return *this;
  }
  template <class... H>
  Engine& Put(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    root_.Put(path, desc, permit, std::forward<H>(handlers)...);
    return *this;
  }
  template <class... H>
  Engine& Delete(std::string_view path, std::string_view desc, int permit, H&&... handlers) {
    root_.Delete(path, desc, permit, std::forward<H>(handlers)...);
    return *this;
  }

  RoutesGroup& Root() { return root_; }
  // Listens and serves until Stop or failure. A bind failure reads like
  // "listen tcp :8080: bind: address already in use".
  errcode::Status Run(std::string_view addr) { return raw_->Run(addr); }
  void Stop() { raw_->Stop(); }
  RawEngine& GetRawEngine() { return *raw_; }
  // Walks the description tree depth first in registration order.
  void TravelPaths(const TravelVisitor& visitor) const;
  const RoutesNode& Tree() const { return *tree_; }
  // Turns a registered handler into a framework handler sharing the request's "custom_ctx".
  HandlerFunc Wrap(Handler h) const;

 private:
  ContextFactory factory_;
  std::unique_ptr<RawEngine> raw_;
  std::unique_ptr<RoutesNode> tree_;
  RoutesGroup root_;
};

// An engine with the default middleware (access log, recovery).
std::unique_ptr<Engine> New(ContextFactory factory);
// An engine without any middleware.
std::unique_ptr<Engine> NewBare(ContextFactory factory = nullptr);

// Access log: one JSON line per request on standard output (method, path, status, latency,
// client, bytes); requests whose path is in `skip_paths` are not logged.
HandlerFunc Logger(std::vector<std::string> skip_paths = {});
// Recovery: an exception escaping the rest of the chain is written with its stack to standard
// error and answered with status 500 (when nothing was answered yet).
HandlerFunc Recovery();

// Fills the record `rec` from the request (parseRequest): JSON body when not empty, else
// the query parameters.
errcode::Status ParseRequest(Context& c, void* rec, const reflect::Record& record);
// Sets one field from query text (setValue).
errcode::Status SetValue(void* value, const reflect::TypeInfo* type, std::string_view text,
                         std::string_view default_value, std::string_view required);

namespace detail {

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr int kArity = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R(A...)> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (*)(A...)> {};
template <class R, class... A>
struct FnTraits<std::function<R(A...)>> : FnTraits<R (*)(A...)> {};

template <class F, size_t I>
using Arg = std::remove_cvref_t<std::tuple_element_t<I, typename FnTraits<F>::Args>>;

// Casts the request context to the type a handler asks for; nullptr when it is not one.
template <class C>
C* CastContext(IContext* ictx) {
  if constexpr (std::is_same_v<C, IContext>) {
    return ictx;
  } else {
    return dynamic_cast<C*>(ictx);
  }
}

void ReportNoContext(Context& c, IContext* ictx, std::string_view want);

}  // namespace detail

template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Handler>)
Handler::Handler(F&& f) {
  using Fn = std::decay_t<F>;
  using Traits = detail::FnTraits<Fn>;
  static constexpr int kArity = Traits::kArity;
  arity_ = kArity;
  if constexpr (kArity == 1) {
    using C = detail::Arg<Fn, 0>;
    if constexpr (std::is_same_v<C, Context>) {
      needs_context_ = false;
      call_ = [fn = Fn(std::forward<F>(f))](Context& c, IContext*) { fn(c); };
    } else {
      static_assert(std::is_base_of_v<IContext, C>, "a one-parameter handler takes web::Context& or a request context");
      needs_context_ = true;
      call_ = [fn = Fn(std::forward<F>(f))](Context& c, IContext* ictx) {
        C* ctx = detail::CastContext<C>(ictx);
        if (ctx == nullptr) return detail::ReportNoContext(c, ictx, "request context");
        fn(*ctx);
      };
    }
  } else if constexpr (kArity == 3) {
    using C = detail::Arg<Fn, 0>;
    using Req = detail::Arg<Fn, 1>;
    using Rsp = detail::Arg<Fn, 2>;
    using R = typename Traits::Result;
    static_assert(std::is_base_of_v<IContext, C>, "a typed handler's first parameter is the request context");
    static_assert(reflect::Reflected<Req>, "a typed handler's request is a described record (REFLECT_RECORD)");
    needs_context_ = true;
    call_ = [fn = Fn(std::forward<F>(f))](Context& c, IContext* ictx) {
      C* ctx = detail::CastContext<C>(ictx);
      if (ctx == nullptr) return detail::ReportNoContext(c, ictx, "request context");
      Req req{};
      if (auto st = ParseRequest(c, &req, reflect::RecordOf<Req>()); !st) {
        ictx->HandleError(c.RequestURI(), st.error());
        return;
      }
      Rsp rsp{};
      if constexpr (std::is_same_v<R, errcode::Status>) {
        auto st = fn(*ctx, req, rsp);
        if (!st) {
          ictx->HandleError(c.RequestURI(), st.error());
        } else {
          ictx->HandleSuccess(&rsp, reflect::TypeOf<Rsp>());
        }
      } else if constexpr (std::is_same_v<R, errcode::Error>) {
        ictx->HandleError(c.RequestURI(), fn(*ctx, req, rsp));
      } else if constexpr (std::is_void_v<R>) {
        fn(*ctx, req, rsp);
        ictx->HandleError(c.RequestURI(), errcode::Errorf("register handler must return error type"));
      } else {
        auto r = fn(*ctx, req, rsp);
        ictx->HandleError(c.RequestURI(),
                          errcode::Errorf("handle request ret error, but parse return error:{} not ok",
                                          reflect::Sprint(r, true)));
      }
    };
  } else {
    needs_context_ = true;
    call_ = [](Context& c, IContext* ictx) {
      if (ictx == nullptr) return detail::ReportNoContext(c, ictx, "request context");
      ictx->HandleError(c.RequestURI(), errcode::Errorf("register callback handler params len({}) invalid", kArity));
    };
  }
}

}  // namespace web
