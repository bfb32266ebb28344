/*
 * Starts one trace engine for the whole suite on a loopback port and checks its routes over real
 * HTTP: the Prometheus exposition (also run through promtool), the pprof-style profile, symbol,
 * thread, heap and cmdline routes, the access log on standard output, and recovery from a throwing
 * handler. TraceServer builds the engine with an extra /boom route, then calls prom::RouteEngine,
 * listens on port 0 and serves on a background thread. PromTest creates it in SetUpTestSuite and
 * deletes it in TearDownTestSuite, so every TEST_F shares one server inside this process.
 * ParseStat and ParseBootTime are tested directly on text, with no server.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/prom/metrics.h"
#include "lib/prom/prom.h"
#include "tests/support/proc/http_client.h"

namespace {

using support::HttpGet;
using support::HttpRequest;

// The trace engine as the node builds it, serving on a loopback port for the whole suite.
class TraceServer {
 public:
  TraceServer() {
    engine_ = prom::NewEngine(true);
    // The handler always throws; RecoveryAnswers500AndTheServerGoesOn uses it to check for a 500
    // answer and a server that keeps running.
    engine_->Get("/boom", "throws", 0, [](web::Context&) { throw std::runtime_error("boom on purpose"); });
    prom::RouteEngine(*engine_);
    auto& raw = engine_->GetRawEngine();
    auto st = raw.Listen("127.0.0.1:0");
    if (!st) throw std::runtime_error(st.error().Text());
    port_ = raw.Port();
    // The lambda holds raw by reference, which stays valid while engine_ owns the engine. Serve's
    // status is dropped; the destructor relies on Stop making Serve return.
    thread_ = std::thread([&raw] { (void)raw.Serve(); });
  }
  // Stop must come before join; otherwise join would wait on a Serve loop that never ends.
  ~TraceServer() {
    engine_->Stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<web::Engine> engine_;
  std::thread thread_;
  uint16_t port_ = 0;
};

class PromTest : public ::testing::Test {
 protected:
  // Created before the first test and deleted after the last, so all tests share one port and
  // whatever state the server keeps between requests.
  static void SetUpTestSuite() { server_ = new TraceServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static uint16_t Port() { return server_->Port(); }
  static TraceServer* server_;
};
TraceServer* PromTest::server_ = nullptr;

// With TMPDIR unset and pid 1234, TempPath("metrics.txt") gives /tmp/prom_test_1234_metrics.txt.
// The pid keeps parallel test processes from overwriting each other's files.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return fmt::format("{}/prom_test_{}_{}", dir != nullptr ? dir : "/tmp", getpid(), name);
}

// Exit status of `promtool check metrics` on `text`.
int Promtool(const std::string& text) {
  std::string path = TempPath("metrics.txt");
  std::ofstream(path) << text;
  // promtool reads the file on stdin with all output discarded. std::system returns -1 if no shell
  // could run; otherwise WEXITSTATUS turns the wait status into the shell's exit code, which is
  // nonzero when promtool fails or is missing.
  int rc = std::system(fmt::format("promtool check metrics < {} >/dev/null 2>&1", path).c_str());
  std::remove(path.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Finds the first sample line of the form "name value" that follows a newline and parses the
// number after the space. For "\nprocess_threads 5", pos is at the newline and the number starts
// at pos + 15 + 2. A -1 result means not found, which the callers' >= 0 checks reject.
double MetricValue(const std::string& text, const std::string& name) {
  size_t pos = text.find("\n" + name + " ");
  if (pos == std::string::npos) return -1;
  return std::strtod(text.c_str() + pos + name.size() + 2, nullptr);
}

TEST_F(PromTest, MetricsAreAcceptedByPromtoolAndPlausible) {
  auto r = HttpGet(Port(), "/metrics");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Promtool(r.body), 0) << r.body;
  // promtool does reject a broken exposition, so the check above can fail.
  EXPECT_NE(Promtool("# HELP x thing\n# TYPE x counter\nx 1\n"), 0);

  // Each standard process metric needs its HELP and TYPE lines and a non-negative sample.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds", "process_threads"}) {
    EXPECT_NE(r.body.find(fmt::format("# HELP {} ", name)), std::string::npos) << name;
    EXPECT_NE(r.body.find(fmt::format("# TYPE {} ", name)), std::string::npos) << name;
    EXPECT_GE(MetricValue(r.body, name), 0) << name;
  }
  // 1 << 20 is 1048576 bytes, so a value left in pages or kilobytes would be likely to fall below
  // it.
  EXPECT_GT(MetricValue(r.body, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(MetricValue(r.body, "process_virtual_memory_bytes"), MetricValue(r.body, "process_resident_memory_bytes"));
  EXPECT_GE(MetricValue(r.body, "process_threads"), 2);  // this thread and the server's
  EXPECT_GE(MetricValue(r.body, "process_open_fds"), 3);
  // The start time must lie within the last hour and at most one second ahead of time(), which
  // allows for rounding.
  double started = MetricValue(r.body, "process_start_time_seconds");
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 3600);
}

TEST(ParseStat, ReadsFieldsAfterTheCommandName) {
  // Field 3 onward; utime 14, stime 15, threads 20, start 22, vsize 23, rss 24.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 111 222 13 14 15 16 7 18 999 4096000 250 rest";
  struct Case {
    std::string comm;
    bool ok;
  };
  // The command name sits in parentheses and may itself hold spaces and ')', as in "(a) (b c))",
  // or be empty. Fields are counted from the last ')', so all three names yield the same values
  // from the shared tail.
  for (const Case& c : std::vector<Case>{{"(all_in_one)", true}, {"(a) (b c))", true}, {"()", true}}) {
    auto f = prom::ParseStat("1234 " + c.comm + tail);
    ASSERT_TRUE(f.has_value()) << c.comm;
    EXPECT_EQ(f->utime_ticks, 111u);
    EXPECT_EQ(f->stime_ticks, 222u);
    EXPECT_EQ(f->num_threads, 7u);
    EXPECT_EQ(f->start_ticks, 999u);
    EXPECT_EQ(f->vsize, 4096000u);
    EXPECT_EQ(f->rss_pages, 250u);
  }
  // Input with no parentheses, with too few fields, or with a non-number in a needed field is
  // rejected. In the third case utime (field 14) is "x".
  EXPECT_FALSE(prom::ParseStat("1234 no parentheses S 1 2").has_value());
  EXPECT_FALSE(prom::ParseStat("1234 (x) S 1 2 3").has_value());  // too short
  EXPECT_FALSE(prom::ParseStat("1234 (x) S 1 2 3 4 5 6 7 8 9 10 x 222 13 14 15 16 7 18 999 1 2").has_value());
  // The boot time comes from the btime line; text without that line gives no value.
  EXPECT_EQ(prom::ParseBootTime("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n").value_or(0), 1700000000u);
  EXPECT_FALSE(prom::ParseBootTime("cpu 1 2 3\n").has_value());
}

TEST_F(PromTest, CpuProfileIsAPprofProfile) {
  // Of two overlapping profiles one is taken and the other refused, whichever arrives first.
  support::HttpResponse first, second;
  // The 2-second profile starts on another thread and the 1-second one 300 ms later, so the two
  // windows overlap. Either request may reach the server first, so the check accepts 200 and 409
  // in either order.
  std::thread other([&] { first = HttpGet(Port(), "/debug/pprof/profile?seconds=2"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  second = HttpGet(Port(), "/debug/pprof/profile?seconds=1");
  other.join();
  ASSERT_TRUE((first.status == 200 && second.status == 409) || (first.status == 409 && second.status == 200))
      << first.status << " " << second.status << " " << first.error << second.error;
  const support::HttpResponse& r = first.status == 200 ? first : second;
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"profile\"");
  // The profiler's binary format starts with the header words 0, 3 (header size), 0 (version).
  ASSERT_GE(r.body.size(), 5 * sizeof(uint64_t));
  uint64_t words[3];
  std::memcpy(words, r.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);

  // seconds=1 and seconds=2 are accepted above. Non-numbers, 0, -1, 301 and text with trailing
  // characters such as "1x" are refused with 400.
  for (const char* bad : {"abc", "0", "-1", "301", "1x"}) {
    EXPECT_EQ(HttpGet(Port(), fmt::format("/debug/pprof/profile?seconds={}", bad)).status, 400) << bad;
  }
}

TEST_F(PromTest, SymbolProtocol) {
  // A GET with no addresses returns only the num_symbols line.
  auto get = HttpGet(Port(), "/debug/pprof/symbol");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "num_symbols: 1\n");

  auto addr = reinterpret_cast<uintptr_t>(&prom::MetricsText);
  // The POST body holds four '+'-separated entries: the function's address, 0x1, the word
  // "garbage", and an address 4 bytes inside the same function. Only the first and last resolve,
  // each to a line that starts with the hex address and names the symbol.
  std::string query = fmt::format("{:#x}+0x1+garbage+{:#x}", addr, addr + 4);
  auto post = HttpRequest(Port(), "POST", "/debug/pprof/symbol", {}, query);
  ASSERT_EQ(post.status, 200);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < post.body.size();) {
    size_t end = post.body.find('\n', pos);
    lines.push_back(post.body.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << post.body;  // the unknown and the malformed address give no line
  EXPECT_EQ(lines[0], "num_symbols: 1");
  EXPECT_TRUE(lines[1].starts_with(fmt::format("{:#x} ", addr))) << lines[1];
  EXPECT_NE(lines[1].find("prom::MetricsText"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(fmt::format("{:#x} ", addr + 4))) << lines[2];
  EXPECT_NE(lines[2].find("prom::MetricsText"), std::string::npos) << lines[2];

  // GET takes the addresses from the query.
  auto by_query = HttpGet(Port(), fmt::format("/debug/pprof/symbol?{:#x}", addr));
  EXPECT_NE(by_query.body.find("prom::MetricsText"), std::string::npos) << by_query.body;
}

// Shared by ProbeThreadWaits and the thread-dump test. The probe thread blocks on probe_cv until
// the test sets probe_done after it has fetched the dump.
std::mutex probe_mu;
std::condition_variable probe_cv;
bool probe_done = false;

// noinline keeps ProbeThreadWaits as a frame of its own, so its name can appear in the probe's
// symbolized stack.
__attribute__((noinline)) void ProbeThreadWaits() {
  std::unique_lock lock(probe_mu);
  probe_cv.wait(lock, [] { return probe_done; });
}

TEST_F(PromTest, ThreadDumpShowsEveryThreadWithItsStack) {
  pid_t probe_tid = 0;
  std::mutex tid_mu;
  std::condition_variable tid_cv;
  // The probe names itself and publishes its kernel thread id from gettid rather than
  // pthread_self, because the dump heads each thread with that id.
  std::thread probe([&] {
    pthread_setname_np(pthread_self(), "aio-probe");
    {
      std::lock_guard lock(tid_mu);
      probe_tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    tid_cv.notify_all();
    ProbeThreadWaits();
  });
  {
    std::unique_lock lock(tid_mu);
    tid_cv.wait(lock, [&] { return probe_tid != 0; });
  }
  // The 50 ms pause gives the probe time to reach the wait, so the dump shows it sleeping inside
  // ProbeThreadWaits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = HttpGet(Port(), "/debug/pprof/threads");
  {
    // The probe is released only after the dump is taken; releasing it earlier could let it exit
    // before it is listed.
    std::lock_guard lock(probe_mu);
    probe_done = true;
  }
  probe_cv.notify_all();
  probe.join();

  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("threads: ")) << r.body;
  std::string head = fmt::format("thread {} \"aio-probe\" state S (sleeping)\n", probe_tid);
  size_t at = r.body.find(head);
  ASSERT_NE(at, std::string::npos) << r.body;
  // The probe's section runs up to the next blank line. Its stack must be resolved, with no "not
  // available" text.
  std::string section = r.body.substr(at, r.body.find("\n\n", at) - at);
  EXPECT_NE(section.find("ProbeThreadWaits"), std::string::npos) << section;
  EXPECT_EQ(section.find("not available"), std::string::npos) << section;
  // The thread that ran the dump itself and the main thread are listed too.
  EXPECT_NE(r.body.find(fmt::format("thread {} ", getpid())), std::string::npos);

  // Creation stacks are reported as not recorded, but the route still lists threads, including the
  // main thread, whose id equals the pid.
  auto created = HttpGet(Port(), "/debug/pprof/threadcreate");
  EXPECT_EQ(created.status, 200);
  EXPECT_NE(created.body.find("not recorded"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find(fmt::format("thread {} ", getpid())), std::string::npos) << created.body;
}

TEST_F(PromTest, OtherProfilingRoutes) {
  auto index = HttpGet(Port(), "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  // The index page must link every profiling route, including the three below that answer 501.
  for (const char* p : {"allocs", "block", "cmdline", "heap", "mutex", "profile", "symbol", "threadcreate",
                        "threads", "trace"}) {
    EXPECT_NE(index.body.find(fmt::format("href=\"/debug/pprof/{}\"", p)), std::string::npos) << p;
  }
  EXPECT_EQ(HttpGet(Port(), "/debug/pprof").status, 200);

  auto cmdline = HttpGet(Port(), "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_NE(cmdline.body.find("prom_test"), std::string::npos);
  // The command line must not come back with a trailing NUL byte.
  EXPECT_FALSE(cmdline.body.ends_with('\0'));

  // The test program allocates through tcmalloc, so the heap sample is real.
  for (const char* p : {"/debug/pprof/heap", "/debug/pprof/allocs"}) {
    auto heap = HttpGet(Port(), p);
    EXPECT_EQ(heap.status, 200) << p << heap.body;
    EXPECT_TRUE(heap.body.starts_with("heap profile:")) << p << heap.body.substr(0, 200);
  }

  // These three routes answer 501 with a "not available" text instead of a profile.
  for (const char* p : {"/debug/pprof/trace", "/debug/pprof/block", "/debug/pprof/mutex"}) {
    auto r = HttpGet(Port(), p);
    EXPECT_EQ(r.status, 501) << p;
    EXPECT_NE(r.body.find("not available"), std::string::npos) << p << r.body;
  }
}

// Captures what the process writes to standard output (the access log goes there).
class StdoutCapture {
 public:
  // stdout is flushed first so earlier output stays out of the capture, and the real descriptor is
  // saved with dup before fd 1 is pointed at the temp file. Closing the FILE is fine because fd 1
  // still refers to the file after dup2.
  StdoutCapture() : path_(TempPath("stdout.txt")) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    FILE* f = std::fopen(path_.c_str(), "w");
    if (saved_ < 0 || f == nullptr || dup2(fileno(f), STDOUT_FILENO) < 0) throw std::runtime_error("capture");
    std::fclose(f);
  }
  std::string Finish() {
    // Flushing before the descriptor is restored makes buffered output reach the file. The saved
    // descriptor then goes back to fd 1 and the whole file is read.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::ifstream in(path_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path_.c_str());
    return text;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(PromTest, AccessLogSkipsMetricsAndRoutesRegisteredBeforeIt) {
  // The server thread's log lines are captured too, because the redirect changes fd 1 for the
  // whole process.
  StdoutCapture capture;
  EXPECT_EQ(HttpGet(Port(), "/metrics").status, 200);
  EXPECT_EQ(HttpGet(Port(), "/debug/pprof/cmdline").status, 200);
  EXPECT_EQ(HttpGet(Port(), "/no/such/route?x=1").status, 404);
  std::string log = capture.Finish();
  EXPECT_EQ(log.find("/metrics"), std::string::npos) << log;
  EXPECT_EQ(log.find("/debug/pprof"), std::string::npos) << log;
  // Only the unknown route is logged, as JSON with the full path including its query string and
  // status 404.
  EXPECT_NE(log.find(R"("path":"/no/such/route?x=1")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("status":404)"), std::string::npos) << log;
}

TEST_F(PromTest, RecoveryAnswers500AndTheServerGoesOn) {
  auto r = HttpGet(Port(), "/boom");
  // The shared server must still answer a normal request after the handler's exception.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(HttpGet(Port(), "/metrics").status, 200);
}

}  // namespace
