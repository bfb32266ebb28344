/*
 * Holds one request's state for its handler chain. The transport fills a Context through
 * ContextAccess in this order: Reset, SetRequest, ParseTarget, SetRoute, then Run. Handlers read
 * the path, query, headers and body from it, and write the status, headers and body back to it.
 * Run and Next share index_, so a handler that calls Next runs the rest of the chain inside
 * itself, and the outer loop then finds nothing left. The first of Data, DataStatic, Redirect or
 * AbortWithStatus sets written_, and later writers leave that answer alone.
 */
#include <boost/beast/http.hpp>

#include "lib/web/internal.h"
#include "lib/web/web.h"

namespace web {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

namespace {

// Gives a hex digit's value in either case, or -1; the -1 makes UrlUnescape reject the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(raw_key, raw_value) for every "k=v" piece of a query string.
template <class Fn>
void ForEachQueryPair(std::string_view query, Fn&& fn) {
  // Splits on '&' first and then on the first '=' only, so "a=b=c" gives key "a" and value "b=c".
  // A piece without '=' gives an empty value, and empty pieces from "&&" are skipped.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (!fn(k, v)) return;
  }
}

bool NeedsUnescape(std::string_view s) { return s.find_first_of("%+") != std::string_view::npos; }

// Compares an escaped query key with a plain one; a key with a bad escape matches nothing.
bool QueryKeyEquals(std::string_view raw, std::string_view key, std::string& scratch) {
  // Plain keys skip decoding. An escaped key such as "user%5Fid" is decoded into scratch, which is
  // reused across pairs, before it is compared with "user_id".
  if (!NeedsUnescape(raw)) return raw == key;
  scratch.clear();
  return UrlUnescape(raw, scratch, true) && scratch == key;
}

}  // namespace

// Appends to out instead of replacing it. A '%' needs two hex digits after it: "%4" or "%zz"
// returns false and leaves out partly filled. '+' becomes a space only when asked, so paths keep
// it literal.
bool UrlUnescape(std::string_view in, std::string& out, bool plus_is_space) {
  out.reserve(out.size() + in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

Context::Context() = default;
Context::~Context() = default;

// Returns the first pair whose key matches and whose value decodes. A bare "a" with no '=' yields
// an empty string rather than nullopt, so a present-but-empty key differs from an absent one.
std::optional<std::string> Context::Query(std::string_view key) const {
  std::optional<std::string> found;
  std::string scratch;
  ForEachQueryPair(raw_query_, [&](std::string_view k, std::string_view v) {
    if (!QueryKeyEquals(k, key, scratch)) return true;
    std::string value;
    if (!UrlUnescape(v, value, true)) return true;  // a malformed pair is skipped
    found = std::move(value);
    return false;
  });
  return found;
}

// Collects every decodable value of the key in query order, so "id=1&id=2" gives {"1","2"}; values
// that fail to decode are dropped.
std::vector<std::string> Context::QueryArray(std::string_view key) const {
  std::vector<std::string> out;
  std::string scratch;
  ForEachQueryPair(raw_query_, [&](std::string_view k, std::string_view v) {
    if (QueryKeyEquals(k, key, scratch)) {
      std::string value;
      if (UrlUnescape(v, value, true)) out.push_back(std::move(value));
    }
    return true;
  });
  return out;
}

// Searches the router-filled parameters linearly; a missing name and an empty value both give an
// empty view.
std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// Beast's field lookup ignores case. The returned view points into the request and is valid only
// while the request lives.
std::optional<std::string_view> Context::GetHeader(std::string_view name) const {
  if (request_ == nullptr) return std::nullopt;
  const auto& req = *static_cast<const Request*>(request_);
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

void Context::VisitHeaders(const std::function<void(std::string_view, std::string_view)>& fn) const {
  if (request_ == nullptr) return;
  for (const auto& f : *static_cast<const Request*>(request_)) {
    auto n = f.name_string();
    auto v = f.value();
    fn(std::string_view(n.data(), n.size()), std::string_view(v.data(), v.size()));
  }
}

// Returns a static empty string when no request is attached, so the returned reference is always
// usable.
const std::string& Context::Body() const {
  static const std::string kEmpty;
  if (request_ == nullptr) return kEmpty;
  return static_cast<const Request*>(request_)->body();
}

// Advances past the calling handler and runs the rest of the chain, incrementing after each
// handler. A handler that aborts leaves index_ at or beyond kAbortIndex, which ends this loop and
// the callers' loops too.
void Context::Next() {
  ++index_;
  while (chain_ != nullptr && index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

namespace {
// Half the size_t range, so the increments that follow an Abort in Next and Run cannot wrap index_
// back to a small value; this is why IsAborted tests >= rather than ==.
constexpr size_t kAbortIndex = static_cast<size_t>(-1) / 2;
}

void Context::Abort() { index_ = kAbortIndex; }

// Sets the status only when nothing has been written yet, but always aborts the rest of the chain.
void Context::AbortWithStatus(int status) {
  if (!written_) {
    status_ = status;
    written_ = true;
    body_.clear();
    body_view_ = {};
  }
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

// Header names match regardless of case: setting "content-type" after "Content-Type" replaces the
// value but keeps the first spelling and position.
void Context::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers_) {
    if (boost::beast::iequals(boost::beast::string_view(k.data(), k.size()),
                              boost::beast::string_view(name.data(), name.size()))) {
      v.assign(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

void Context::Data(int status, std::string_view content_type, std::string body) {
  if (written_) return;
  status_ = status;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  // The body is moved in before the view is taken, so body_view_ points at the Context's own copy.
  body_ = std::move(body);
  body_view_ = body_;
  written_ = true;
}

void Context::DataStatic(int status, std::string_view content_type, std::string_view body) {
  if (written_) return;
  status_ = status;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  body_.clear();
  // Only a view is kept, so the caller's bytes must stay alive until the answer has been sent.
  body_view_ = body;
  written_ = true;
}

void Context::Redirect(int status, std::string_view location) {
  if (written_) return;
  SetHeader("Location", location);
  status_ = status;
  body_.clear();
  body_view_ = {};
  written_ = true;
}

// Setting an existing key replaces its value in place; new keys are appended. Get returns a
// pointer into this store, or nullptr for an unknown key.
void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : store_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  store_.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : store_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- transport access

void ContextAccess::Reset(Context& c) {
  // Returns every field a request touches to its starting state, including the default status of
  // 200 and the custom context, so nothing carries over to the connection's next request.
  c.request_ = nullptr;
  c.method_ = {};
  c.target_ = {};
  c.raw_query_ = {};
  c.path_.clear();
  c.client_ip_.clear();
  c.full_path_ = {};
  c.params_.clear();
  c.chain_ = nullptr;
  c.index_ = 0;
  c.status_ = 200;
  c.written_ = false;
  c.headers_.clear();
  // A large answer's buffer is not kept for the connection's next request.
  if (c.body_.capacity() > 64 * 1024) {
    std::string().swap(c.body_);
  } else {
    c.body_.clear();
  }
  c.body_view_ = {};
  c.store_.clear();
  c.custom_ctx_.reset();
}

void ContextAccess::SetRequest(Context& c, const void* request, std::string_view method, std::string_view target,
                               std::string client_ip) {
  c.request_ = request;
  c.method_ = method;
  c.target_ = target;
  c.client_ip_ = std::move(client_ip);
}

bool ContextAccess::ParseTarget(Context& c) {
  std::string_view t = c.target_;
  // Absolute form ("http://host/path") as proxies send it.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t scheme_end = t.find("://") + 3;
    size_t slash = t.find_first_of("/?", scheme_end);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (t.starts_with('?')) return false;
  }
  if (t.empty() || t[0] != '/') return false;
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  // The query keeps its escapes; Query and QueryArray decode it on each lookup.
  c.raw_query_ = q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
  c.path_.clear();
  // The path is decoded with '+' kept literal, and one bad escape makes the whole target
  // malformed.
  return UrlUnescape(raw_path, c.path_, false);
}

void ContextAccess::SetRoute(Context& c, std::string_view full_path, const std::vector<HandlerFunc>* chain) {
  c.full_path_ = full_path;
  c.chain_ = chain;
  c.index_ = 0;
}

// Drives the chain from index 0. A handler that called Next has already moved index_ to the end,
// so the loop stops right after it.
void ContextAccess::Run(Context& c) {
  if (c.chain_ == nullptr) return;
  c.index_ = 0;
  while (c.index_ < c.chain_->size()) {
    (*c.chain_)[c.index_](c);
    ++c.index_;
  }
}

}  // namespace web
