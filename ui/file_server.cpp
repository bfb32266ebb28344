/*
 * Answers a StaticRequest for one name of a ServeFileSystem and returns a transport-free
 * StaticResponse. ServeStatic opens the name and redirects to the canonical slash form. It then
 * lists a directory, serves the directory's index.html, or hands a file to ServeContent.
 * ServeContent first evaluates the conditional headers (304 or 412), then the Range header (416,
 * one 206 slice, a multipart/byteranges body, or the whole file). Whole files and single ranges
 * are views into the file's content, while listings, errors and multipart bodies are built into
 * owned_body; HTTP date and content-type helpers are shared with callers.
 */
#include "ui/file_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace ui {
namespace {

// Both tables are indexed the way struct tm counts: kDays by tm_wday with Sunday as 0, kMonths by
// tm_mon with January as 0. ParseHttpDate's month lookup relies on the same order.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// More byte ranges than this, or ranges adding up to more than the file, get the whole file.
constexpr size_t kMaxRanges = 32;

// Case-insensitive byte comparison through tolower; the size check comes first so std::equal never
// reads past the end of b.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept, so "a,,b" gives {"a", "", "b"} and "" gives {""}; callers trim and skip
// them. The pieces are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t end = s.find(sep, pos);
    out.push_back(s.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The whole text must be digits: "12x" fails because from_chars stops before the end, a sign or
// space fails, and a value above uint64_t gives an error code and false.
bool ParseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsGetOrHead(const StaticRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

// Trailing slashes are dropped before the last segment is taken, so "/a/b/" gives "b" and "x"
// gives "x"; "/" alone gives "".
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The 301 Location is relative to the requested path, and the raw query is appended so it survives
// the redirect.
StaticResponse Redirect(const StaticRequest& req, std::string target) {
  StaticResponse r;
  r.status = 301;
  if (!req.raw_query.empty()) target += fmt::format("?{}", req.raw_query);
  r.headers.emplace_back("Location", std::move(target));
  return r;
}

StaticResponse Plain(int status, std::string text) {
  StaticResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.owned_body = std::move(text);
  return r;
}

// Any tag of an If-None-Match / If-Match list equal to `etag`; weak tags only when `weak_ok`.
bool TagListMatches(std::string_view list, std::string_view etag, bool weak_ok) {
  for (auto item : Split(list, ',')) {
    item = Trim(item);
    if (item == "*") return true;
    bool weak = item.starts_with("W/");
    if (weak) {
      if (!weak_ok) continue;
      item.remove_prefix(2);
    }
    if (item == etag) return true;
  }
  return false;
}

enum class Precondition { kPass, kNotModified, kFailed };

// If-Match outranks If-Unmodified-Since and If-None-Match outranks If-Modified-Since, each date
// header being read only when its tag header is absent. The match checks run first, so a 412 there
// wins over any 304. A date that does not parse is ignored, and a mod_time of 0 disables both date
// checks.
Precondition CheckPreconditions(const StaticRequest& req, const File& f) {
  if (!req.if_match.empty()) {
    if (!TagListMatches(req.if_match, f.etag, false)) return Precondition::kFailed;
  } else if (!req.if_unmodified_since.empty() && f.mod_time != 0) {
    auto t = ParseHttpDate(req.if_unmodified_since);
    if (t && f.mod_time > *t) return Precondition::kFailed;
  }
  if (!req.if_none_match.empty()) {
    if (TagListMatches(req.if_none_match, f.etag, true)) {
      // A matching If-None-Match on a method other than GET or HEAD is a failed precondition
      // rather than 304.
      return IsGetOrHead(req) ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (!req.if_modified_since.empty() && IsGetOrHead(req) && f.mod_time != 0) {
    auto t = ParseHttpDate(req.if_modified_since);
    // Dates have whole-second resolution, so a file modified in the same second as the client's
    // copy counts as not modified.
    if (t && f.mod_time <= *t) return Precondition::kNotModified;
  }
  return Precondition::kPass;
}

// If-Range: the ranges apply only when the validator still names this content.
bool IfRangeAllows(const StaticRequest& req, const File& f) {
  std::string_view v = Trim(req.if_range);
  if (v.empty()) return true;
  if (v.starts_with('"')) return v == f.etag;
  auto t = ParseHttpDate(v);
  return t && f.mod_time != 0 && f.mod_time == *t;
}

// One satisfiable slice; ParseRanges only stores slices with a length of at least 1 that end
// inside the content.
struct ByteRange {
  uint64_t start;
  uint64_t length;
};

enum class RangeParse { kNone, kOk, kUnsatisfiable };

// Parses a "bytes=" Range header for a content of `size` bytes. An invalid header is ignored
// (kNone), as is an abusive one; ranges beyond the end are dropped.
RangeParse ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  header = Trim(header);
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !IEquals(Trim(header.substr(0, eq)), "bytes")) return RangeParse::kNone;
  auto pieces = Split(header.substr(eq + 1), ',');
  if (pieces.size() > kMaxRanges) return RangeParse::kNone;
  bool any_range = false;
  for (auto piece : pieces) {
    piece = Trim(piece);
    if (piece.empty()) continue;
    any_range = true;
    size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return RangeParse::kNone;
    std::string_view first = Trim(piece.substr(0, dash));
    std::string_view last = Trim(piece.substr(dash + 1));
    uint64_t a = 0, b = 0;
    if (first.empty()) {
      if (!ParseUint(last, b)) return RangeParse::kNone;
      // A zero-length suffix and any suffix of an empty content select no bytes and are dropped
      // instead of voiding the header.
      if (b == 0 || size == 0) continue;
      b = std::min(b, size);
      out->push_back({size - b, b});
      continue;
    }
    if (!ParseUint(first, a)) return RangeParse::kNone;
    if (last.empty()) {
      b = size == 0 ? 0 : size - 1;
    } else if (!ParseUint(last, b) || b < a) {
      return RangeParse::kNone;
    }
    if (a >= size) continue;
    b = std::min(b, size - 1);
    out->push_back({a, b - a + 1});
  }
  if (!any_range) return RangeParse::kNone;
  if (out->empty()) return RangeParse::kUnsatisfiable;
  uint64_t total = 0;
  for (const auto& r : *out) total += r.length;
  // Overlapping ranges can add up to more than the content, for example "0-999,0-999" on 1000
  // bytes; such a request is served as the whole file.
  if (total > size) {
    out->clear();
    return RangeParse::kNone;
  }
  return RangeParse::kOk;
}

// The process-wide counter makes each call differ; relaxed ordering is enough because only
// distinct values matter. The low 32 bits of the counter are appended after the mixed part.
std::string Boundary() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("aio{:016x}{:08x}", std::hash<uint64_t>{}(n ^ 0x9e3779b97f4a7c15ULL), static_cast<uint32_t>(n));
}

// An empty etag or a mod_time of 0 leaves the matching header out. The same validators go on 200,
// 206 and 304 answers alike.
void AddValidators(StaticResponse& r, const File& f) {
  if (!f.etag.empty()) r.headers.emplace_back("ETag", f.etag);
  if (f.mod_time != 0) r.headers.emplace_back("Last-Modified", FormatHttpDate(f.mod_time));
}

StaticResponse ServeContent(const StaticRequest& req, const File& f) {
  switch (CheckPreconditions(req, f)) {
    case Precondition::kNotModified: {
      StaticResponse r;
      r.status = 304;
      AddValidators(r, f);
      return r;
    }
    case Precondition::kFailed:
      return Plain(412, "412 precondition failed\n");
    case Precondition::kPass:
      break;
  }
  StaticResponse r;
  r.content_type = ContentTypeFor(f.name, f.content);
  // Accept-Ranges is sent on every non-error answer, including full ones.
  r.headers.emplace_back("Accept-Ranges", "bytes");
  AddValidators(r, f);
  uint64_t size = f.content.size();

  std::vector<ByteRange> ranges;
  RangeParse rp = RangeParse::kNone;
  // Ranges are considered only for GET and HEAD and only while If-Range allows them; otherwise rp
  // stays kNone and the full file is sent with 200.
  if (!req.range.empty() && IsGetOrHead(req) && IfRangeAllows(req, f)) rp = ParseRanges(req.range, size, &ranges);
  if (rp == RangeParse::kUnsatisfiable) {
    StaticResponse u = Plain(416, "416 requested range not satisfiable\n");
    u.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return u;
  }
  if (rp == RangeParse::kNone) {
    r.body_is_static = true;
    // The body is a view into the embedded content, which lives as long as the program, so nothing
    // is copied.
    r.static_body = f.content;
    return r;
  }
  r.status = 206;
  if (ranges.size() == 1) {
    const auto& br = ranges.front();
    // For the slice {500,500} of 1000 bytes the header reads "bytes 500-999/1000".
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    r.body_is_static = true;
    r.static_body = f.content.substr(br.start, br.length);
    return r;
  }
  // Each part starts with CRLF, "--boundary", its own Content-Type (the file's type) and
  // Content-Range, then a blank line and the bytes. The body ends with "--boundary--". The bytes
  // are copied, so body_is_static stays false.
  std::string boundary = Boundary();
  std::string part_type = r.content_type;
  r.content_type = fmt::format("multipart/byteranges; boundary={}", boundary);
  for (const auto& br : ranges) {
    r.owned_body += fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                                part_type, br.start, br.start + br.length - 1, size);
    r.owned_body += f.content.substr(br.start, br.length);
  }
  r.owned_body += fmt::format("\r\n--{}--\r\n", boundary);
  return r;
}

// Both quote kinds are escaped as well, so the result can sit inside a quoted attribute without
// ending it.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Every byte outside letters, digits and "-_.~/" becomes uppercase %XX, so "a b#.txt" gives
// "a%20b%23.txt". Slashes stay so a directory link keeps its trailing "/".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Entries appear in the order of dir.entries. Directories are shown with a trailing "/", so
// following a link reaches the canonical form without a redirect.
StaticResponse Listing(const StaticRequest& req, const File& dir) {
  StaticResponse r;
  r.content_type = "text/html; charset=utf-8";
  std::string title = HtmlEscape(req.path);
  r.owned_body = fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{}</title></head>\n"
                             "<body>\n<h1>{}</h1>\n<ul>\n",
                             title, title);
  for (const File* e : dir.entries) {
    std::string shown = e->is_dir ? e->name + "/" : e->name;
    // "./" keeps a name with a colon from reading as a URL scheme.
    r.owned_body += fmt::format("<li><a href=\"./{}\">{}</a></li>\n", PathEscape(shown), HtmlEscape(shown));
  }
  r.owned_body += "</ul>\n</body>\n</html>\n";
  return r;
}

// Only the first 512 bytes are inspected. Any byte below 0x20 other than \n, \r, \t and \f marks
// the content as binary. Bytes 0x80 and up pass, so UTF-8 text counts as text, and empty content
// counts as text too.
bool TextLike(std::string_view content) {
  std::string_view head = content.substr(0, 512);
  return std::none_of(head.begin(), head.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
  });
}

}  // namespace

std::string ContentTypeFor(std::string_view name, std::string_view content) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},    {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},             {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},      {".svg", "image/svg+xml"},
      {".png", "image/png"},                    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                  {".gif", "image/gif"},
      {".webp", "image/webp"},                  {".avif", "image/avif"},
      {".ico", "image/x-icon"},                 {".woff", "font/woff"},
      {".woff2", "font/woff2"},                 {".ttf", "font/ttf"},
      {".otf", "font/otf"},                     {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},            {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},                    {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                   {".wav", "audio/wav"},
      {".gz", "application/gzip"},              {".zip", "application/zip"},
  };
  // The extension is taken from the base name only, so "/v1.2/readme" has none, while
  // "/img/Logo.PNG" gives ".PNG", which matches ".png" case-insensitively.
  std::string_view base = BaseName(name);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (IEquals(e, ext)) return std::string(type);
    }
  }
  // Names without a known extension fall back to sniffing the content.
  return TextLike(content) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

// The time is formatted in UTC as IMF-fixdate; the result is empty when gmtime_r cannot represent
// it.
std::string FormatHttpDate(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Commas and dashes become spaces so all three forms split the same way. IMF-fixdate and RFC 850
// both give six tokens: weekday, day, month, year, time, "GMT". asctime gives five tokens:
// weekday, month, day, time, year. The weekday token is never checked, and month names must match
// case as written.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::string s(Trim(text));
  for (char& c : s) {
    if (c == ',' || c == '-') c = ' ';
  }
  std::vector<std::string_view> tok;
  for (auto t : Split(s, ' ')) {
    if (!t.empty()) tok.push_back(t);
  }
  auto month = [](std::string_view m) -> int {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (kMonths[i] == m) return static_cast<int>(i);
    }
    return -1;
  };
  std::string_view day, mon, year, clock;
  if (tok.size() == 6 && tok[5] == "GMT") {  // IMF-fixdate or RFC 850
    day = tok[1], mon = tok[2], year = tok[3], clock = tok[4];
  } else if (tok.size() == 5) {  // asctime
    mon = tok[1], day = tok[2], clock = tok[3], year = tok[4];
  } else {
    return std::nullopt;
  }
  uint64_t d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  auto parts = Split(clock, ':');
  int m = month(mon);
  if (m < 0 || !ParseUint(day, d) || !ParseUint(year, y) || parts.size() != 3 || !ParseUint(parts[0], hh) ||
      !ParseUint(parts[1], mm) || !ParseUint(parts[2], ss) || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  // A two-digit RFC 850 year maps below 70 to the 2000s and otherwise to the 1900s, so "05"
  // becomes 2005 and "94" becomes 1994.
  if (year.size() == 2) y += y < 70 ? 2000 : 1900;
  if (y < 1900 || y > 9999) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(y) - 1900;
  tm.tm_mon = m;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(hh);
  tm.tm_min = static_cast<int>(mm);
  tm.tm_sec = static_cast<int>(ss);
  // timegm reads the fields as UTC and normalizes them, so a day such as 31 in a shorter month or
  // a second of 60 rolls into the next unit instead of being refused.
  return timegm(&tm);
}

// The steps run in order. A path ending in "/index.html" is sent to "./" before any lookup. A
// directory named without a trailing slash goes to "name/", and a file named with one goes to
// "../name". A directory with a plain index.html is served from it directly; any other directory
// is listed.
StaticResponse ServeStatic(const ServeFileSystem& fs, const StaticRequest& req, std::string_view name) {
  if (req.path.ends_with("/index.html")) return Redirect(req, "./");
  auto opened = fs.Open(name);
  if (!opened) return Plain(404, "404 page not found\n");
  const File& f = **opened;
  // For a request "/docs" the Location "docs/" resolves to "/docs/" relative to the request.
  if (f.is_dir && !req.path.ends_with('/')) return Redirect(req, fmt::format("{}/", BaseName(req.path)));
  if (!f.is_dir && req.path.ends_with('/')) return Redirect(req, fmt::format("../{}", BaseName(req.path)));
  if (!f.is_dir) return ServeContent(req, f);
  for (const File* e : f.entries) {
    if (!e->is_dir && e->name == "index.html") return ServeContent(req, *e);
  }
  return Listing(req, f);
}

}  // namespace ui
