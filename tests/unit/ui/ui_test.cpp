/*
 * Tests the embedded console files and the middleware that serves them. The Embedding tests
 * compare the embedded tree with the ui/static source directory and check which paths a folder
 * view will open. The HttpDate tests check date parsing and formatting. ConsoleTest starts one
 * ConsoleServer per suite on a loopback port with a background thread, and each TEST_F sends real
 * GET requests to it, comparing status, headers and body with the embedded bytes. The
 * after_console counter shows whether a request ended in the console middleware or went on to
 * later handlers.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/context/context.h"
#include "tests/support/proc/http_client.h"
#include "ui/file_server.h"
#include "ui/ui.h"

namespace {

using support::HttpGet;

// Returns a copy of an embedded file for comparison with response bodies. It throws rather than
// returning an empty string, so a missing file fails loudly instead of matching an empty body.
std::string Embedded(std::string_view name) {
  auto bytes = ui::ReadEmbedded(name);
  if (!bytes) throw std::runtime_error(fmt::format("{} is not embedded", name));
  return std::string(*bytes);
}

// The shared API engine as the node builds it: default middleware, the console middleware,
// then an application middleware, a route and the start-page fallback.
class ConsoleServer {
 public:
  // The middleware order is what the tests rely on: ui::Serve runs before the counting middleware.
  // A path it answers is expected to leave after_console unchanged, while an unknown path goes on
  // to the counter and then to /api/ping or the NoRoute fallback.
  ConsoleServer() {
    engine_ = web::New(context::NewWebContext);
    auto fs = ui::EmbedFolder("static");
    if (!fs) throw std::runtime_error(fs.error().Text());
    engine_->Use(ui::Serve("/", *fs));
    engine_->Use([this](web::Context&) { ++after_console; });
    engine_->Get("/api/ping", "ping", 1, [](web::Context& c) { c.String(200, "pong"); });
    // This fallback serves any path that no route matches. It answers with the embedded start page
    // and 200, or with 500 if the page is not embedded.
    engine_->GetRawEngine().NoRoute({[](web::Context& c) {
      auto page = ui::ReadEmbedded("static/index.html");
      if (!page) return c.AbortWithStatus(500);
      c.DataStatic(200, "text/html; charset=utf-8", *page);
    }});
    auto& raw = engine_->GetRawEngine();
    // Port 0 lets the OS pick a free port, and Port() reads back the one actually bound. Listen
    // must succeed before Serve starts on the thread.
    auto st = raw.Listen("127.0.0.1:0");
    if (!st) throw std::runtime_error(st.error().Text());
    port_ = raw.Port();
    // raw refers into engine_. The destructor stops the engine and joins the thread before engine_
    // is destroyed, so the reference stays valid for as long as Serve runs.
    thread_ = std::thread([&raw] { (void)raw.Serve(); });
  }
  // Stop is called first so that Serve can return and the join can complete.
  ~ConsoleServer() {
    engine_->Stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  // The counter is atomic because the middleware increments it on the server thread while the test
  // thread reads it.
  std::atomic<int> after_console{0};  // requests that went past the console middleware

 private:
  std::unique_ptr<web::Engine> engine_;
  std::thread thread_;
  uint16_t port_ = 0;
};

class ConsoleTest : public ::testing::Test {
 protected:
  // There is one server for the whole suite, so all ConsoleTest tests share the port and the
  // counter. Tests therefore compare counter deltas rather than absolute values.
  static void SetUpTestSuite() { server_ = new ConsoleServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static uint16_t Port() { return server_->Port(); }
  static int Passed() { return server_->after_console.load(); }
  static ConsoleServer* server_;
};
ConsoleServer* ConsoleTest::server_ = nullptr;

// Walks every regular file under ui/static on disk, skipping dot files. Each embedded copy, looked
// up by its path relative to ui, must match byte for byte. For example, ui/static/favicon.ico is
// looked up as "static/favicon.ico".
TEST(Embedding, EveryFileOfTheSourceTreeIsEmbeddedByteForByte) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(AIO_SOURCE_DIR) / "ui";
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "static")) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with('.')) continue;
    std::string rel = fs::relative(e.path(), root).generic_string();
    std::ifstream in(e.path(), std::ios::binary);
    std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto embedded = ui::ReadEmbedded(rel);
    ASSERT_TRUE(embedded.has_value()) << rel;
    EXPECT_EQ(*embedded, disk) << rel;
    ++files;
  }
  // Expects at least the four files that the start-page test refers to: page, script, stylesheet
  // and icon.
  EXPECT_GE(files, 4);
  EXPECT_FALSE(ui::ReadEmbedded("static").has_value());  // a directory
  EXPECT_FALSE(ui::ReadEmbedded("static/missing.js").has_value());
  EXPECT_FALSE(ui::ReadEmbedded("ui.cpp").has_value());  // only the console tree is embedded
}

// Open takes paths relative to the folder root, with or without a leading slash. It refuses "..",
// ".", empty segments and a trailing slash on a file instead of normalizing them. Exists must
// agree with Open in every case. "/static/index.html" fails because index.html sits at the root of
// the folder, not in its static subdirectory.
TEST(Embedding, OpenStaysInsideTheTree) {
  auto fs = ui::EmbedFolder("static");
  ASSERT_TRUE(fs.has_value()) << fs.error().Text();
  struct Case {
    const char* name;
    bool ok;
    bool dir;
  };
  for (const Case& c : std::vector<Case>{
           {"/", true, true},
           {"/favicon.ico", true, false},
           {"favicon.ico", true, false},
           {"/static/js", true, true},
           {"/static/js/", true, true},
           {"/static/js/app.js", true, false},
           {"/favicon.ico/", false, false},
           {"/../ui.cpp", false, false},
           {"/static/../index.html", false, false},
           {"/static/js/../../../CMakeLists.txt", false, false},
           {"/./index.html", false, false},
           {"//index.html", false, false},
           {"/static//js/app.js", false, false},
           {"/static/index.html", false, false},
           {"/nope", false, false},
       }) {
    auto f = (*fs)->Open(c.name);
    EXPECT_EQ(f.has_value(), c.ok) << c.name;
    EXPECT_EQ((*fs)->Exists("/", c.name), c.ok) << c.name;
    if (f && c.ok) {
      EXPECT_EQ((*f)->is_dir, c.dir) << c.name;
    }
  }
  // EmbedFolder fails on a missing path and on a file. A subfolder becomes its own root, so files
  // above it cannot be reached.
  EXPECT_FALSE(ui::EmbedFolder("nope").has_value());
  EXPECT_FALSE(ui::EmbedFolder("static/favicon.ico").has_value());
  auto sub = ui::EmbedFolder("static/static");
  ASSERT_TRUE(sub.has_value());
  EXPECT_TRUE((*sub)->Open("/js/app.js").has_value());
  EXPECT_FALSE((*sub)->Open("/favicon.ico").has_value());
  // A prefix other than "/" is removed before the lookup.
  EXPECT_TRUE((*fs)->Exists("/ui", "/ui/favicon.ico"));
  // With the prefix "/ui", a path that lacks the prefix is not found.
  EXPECT_FALSE((*fs)->Exists("/ui", "/favicon.ico"));
}

// The three accepted forms (RFC 1123, RFC 850 with a two-digit year, and asctime) all parse to the
// same time, and formatting produces the first form. An unknown month, an out-of-range day,
// missing seconds or a zone other than GMT gives nullopt.
TEST(HttpDate, ParsesTheThreeFormsAndFormatsTheFirst) {
  const std::time_t t = 784111777;
  EXPECT_EQ(ui::FormatHttpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ui::ParseHttpDate(text), std::optional<std::time_t>(t)) << text;
  }
  for (const char* bad : {"", "yesterday", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49 GMT", "Sun, 06 Nov 1994 08:49:37 PST"}) {
    EXPECT_FALSE(ui::ParseHttpDate(bad).has_value()) << bad;
  }
}

// "/" is served as the directory index, index.html. Each asset it references gets a content type
// from its extension, plus accept-ranges, an etag and a parseable last-modified header.
TEST_F(ConsoleTest, StartPageAndFilesWithTheirContentTypes) {
  int before = Passed();
  auto root = HttpGet(Port(), "/");
  ASSERT_EQ(root.status, 200) << root.error;
  EXPECT_EQ(root.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body, Embedded("static/index.html"));
  for (const char* ref : {"/static/js/app.js", "/static/css/app.css", "/favicon.ico"}) {
    EXPECT_NE(root.body.find(ref), std::string::npos) << ref;
  }

  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{"/favicon.ico", "image/x-icon"},
                                         {"/static/js/app.js", "text/javascript; charset=utf-8"},
                                         {"/static/css/app.css", "text/css; charset=utf-8"}}) {
    auto r = HttpGet(Port(), c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.body, Embedded(fmt::format("static{}", c.path))) << c.path;
    EXPECT_EQ(r.Header("accept-ranges"), "bytes") << c.path;
    EXPECT_FALSE(r.Header("etag").empty()) << c.path;
    EXPECT_TRUE(ui::ParseHttpDate(r.Header("last-modified")).has_value()) << c.path;
  }
  // Files need no token headers and stop the chain: nothing after the console middleware ran.
  EXPECT_EQ(Passed(), before);
}

// A request for index.html redirects to its directory, and a directory path without a trailing
// slash redirects to the slash form. Location is relative to the last segment and keeps the query,
// so "/static/js?v=2" redirects to "js/?v=2".
TEST_F(ConsoleTest, RedirectsToTheDirectory) {
  struct Case {
    const char* path;
    const char* location;
  };
  for (const Case& c : std::vector<Case>{{"/index.html", "./"},
                                         {"/index.html?lang=en", "./?lang=en"},
                                         {"/static", "static/"},
                                         {"/static/js?v=2", "js/?v=2"}}) {
    auto r = HttpGet(Port(), c.path);
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.Header("location"), c.location) << c.path;
  }
}

// A directory without index.html gets a generated HTML listing with relative links. Directory
// names carry a trailing slash and entries are sorted by name, so css/ comes before js/.
TEST_F(ConsoleTest, DirectoryWithoutIndexIsListed) {
  auto js = HttpGet(Port(), "/static/js/");
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(js.body.find(R"(<a href="./app.js">app.js</a>)"), std::string::npos) << js.body;

  auto top = HttpGet(Port(), "/static/");
  ASSERT_EQ(top.status, 200);
  size_t css = top.body.find(R"(<a href="./css/">css/</a>)");
  size_t jsdir = top.body.find(R"(<a href="./js/">js/</a>)");
  EXPECT_NE(css, std::string::npos) << top.body;
  EXPECT_NE(jsdir, std::string::npos) << top.body;
  EXPECT_LT(css, jsdir);  // sorted by name
}

TEST_F(ConsoleTest, RangeRequests) {
  // The URL path "/static/css/app.css" maps into the folder rooted at "static", hence the doubled
  // segment.
  const std::string css = Embedded("static/static/css/app.css");
  const size_t n = css.size();
  const std::string path = "/static/css/app.css";
  auto etag = HttpGet(Port(), path).Header("etag");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string content_range;
    std::string body;
  };
  std::vector<Case> cases = {
      {{{"Range", "bytes=0-3"}}, 206, fmt::format("bytes 0-3/{}", n), css.substr(0, 4)},
      {{{"Range", "bytes=-5"}}, 206, fmt::format("bytes {}-{}/{}", n - 5, n - 1, n), css.substr(n - 5)},
      {{{"Range", "bytes=10-"}}, 206, fmt::format("bytes 10-{}/{}", n - 1, n), css.substr(10)},
      {{{"Range", "bytes=5-100000"}}, 206, fmt::format("bytes 5-{}/{}", n - 1, n), css.substr(5)},
      {{{"Range", fmt::format("bytes={}-", n)}}, 416, fmt::format("bytes */{}", n), ""},
      {{{"Range", "bytes=-0"}}, 416, fmt::format("bytes */{}", n), ""},
      {{{"Range", "items=0-3"}}, 200, "", css},
      {{{"Range", "bytes=3-1"}}, 200, "", css},
      {{{"Range", "bytes=abc"}}, 200, "", css},
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"stale\""}}, 200, "", css},
      {{{"Range", "bytes=0-3"}, {"If-Range", etag}}, 206, fmt::format("bytes 0-3/{}", n), css.substr(0, 4)},
  };
  for (const auto& c : cases) {
    auto r = HttpGet(Port(), path, c.headers);
    std::string label = c.headers.front().second;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.Header("content-range"), c.content_range) << label;
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << label;
    }
  }

  // Two ranges produce a multipart/byteranges body. Each part is a CRLF, the boundary, its own
  // Content-Type and Content-Range, then its bytes, and a closing boundary ends the body. The
  // boundary is generated, so it is read from the header.
  auto multi = HttpGet(Port(), path, {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  std::string want = fmt::format(
      "\r\n--{0}\r\nContent-Type: text/css; charset=utf-8\r\nContent-Range: bytes 0-1/{1}\r\n\r\n{2}"
      "\r\n--{0}\r\nContent-Type: text/css; charset=utf-8\r\nContent-Range: bytes 4-5/{1}\r\n\r\n{3}\r\n--{0}--\r\n",
      boundary, n, css.substr(0, 2), css.substr(4, 2));
  EXPECT_EQ(multi.body, want);
  // Overlapping ranges that add up to more than the file get the whole file once.
  auto overlap = HttpGet(Port(), path, {{"Range", fmt::format("bytes=0-,0-,0-")}});
  EXPECT_EQ(overlap.status, 200);
  EXPECT_EQ(overlap.body, css);
}

// If-None-Match matches weakly: a W/ prefix, any tag in a list, or "*" gives 304 with an empty
// body and the etag. If-Modified-Since gives 304 for a date not before Last-Modified, and is
// ignored if unparseable or if If-None-Match is present. If-Match compares strongly, so a W/ tag
// gets 412, as does an If-Unmodified-Since earlier than Last-Modified.
TEST_F(ConsoleTest, ConditionalRequests) {
  const std::string path = "/favicon.ico";
  auto first = HttpGet(Port(), path);
  ASSERT_EQ(first.status, 200);
  std::string etag = first.Header("etag");
  std::string modified = first.Header("last-modified");
  ASSERT_TRUE(etag.starts_with('"') && etag.ends_with('"')) << etag;
  auto earlier = ui::ParseHttpDate(modified);
  ASSERT_TRUE(earlier.has_value()) << modified;
  // Ten seconds before Last-Modified, standing for a client copy older than the file.
  std::string before = ui::FormatHttpDate(*earlier - 10);

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::vector<Case> cases = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "W/" + etag}}, 304},
      {{{"If-None-Match", "\"other\", " + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      // The tag wins over the date.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
      {{{"If-Match", etag}}, 200},
      {{{"If-Match", "\"other\""}}, 412},
      {{{"If-Match", "W/" + etag}}, 412},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", modified}}, 200},
  };
  for (const auto& c : cases) {
    auto r = HttpGet(Port(), path, c.headers);
    std::string label = fmt::format("{}: {}", c.headers.front().first, c.headers.front().second);
    EXPECT_EQ(r.status, c.status) << label;
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << label;
      EXPECT_EQ(r.Header("etag"), etag) << label;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, first.body) << label;
    }
  }
  // A directory answered with its index.html carries the index's validators.
  auto root = HttpGet(Port(), "/");
  // The etag from "/" is the index file's, so the conditional request on the directory matches it.
  EXPECT_EQ(HttpGet(Port(), "/", {{"If-None-Match", root.Header("etag")}}).status, 304);
}

// Unknown paths all fall through to later handlers, each adding exactly one to the counter. These
// include a trailing slash after a file and percent-encoded ".." segments. They get either the
// fallback start page or the route's "pong".
TEST_F(ConsoleTest, UnknownPathsContinueToTheNextHandler) {
  const std::string page = Embedded("static/index.html");
  struct Case {
    const char* path;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"/users/list", page},
                                         {"/static/js/missing.js", page},
                                         {"/favicon.ico/", page},
                                         {"/%2e%2e/ui.cpp", page},
                                         {"/static/%2e%2e/%2e%2e/CMakeLists.txt", page},
                                         {"/api/ping", "pong"}}) {
    int before = Passed();
    auto r = HttpGet(Port(), c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(Passed(), before + 1) << c.path;
  }
}

}  // namespace
