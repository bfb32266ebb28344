/*
 * Builds the pprof-style profiling answers as ProfileReply values, with no knowledge of the HTTP
 * layer. CPU profiles come from the gperftools profiler through a temporary file, heap samples
 * from tcmalloc's MallocExtension, and thread lists from /proc/self/task. Stacks of other threads
 * are captured by signalling each thread in turn. The signal handler and the requester share the
 * single g_slot, and g_dump_mu lets only one dump use it at a time. InstallStackHandler must
 * succeed before any thread is signalled, and profiles the process does not collect answer 501.
 */
#include "lib/prom/profiles.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/xlog/stacktrace.h"

// tcmalloc's sampling period; read again by every thread after its current sampling interval.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}

namespace prom {
namespace {

// Used when the query gives no seconds; requests above kMaxProfileSeconds get 400, so a request
// never holds its thread for more than 300 seconds.
constexpr int kDefaultProfileSeconds = 30;
constexpr int kMaxProfileSeconds = 300;
// Average bytes between heap samples (524288); EnableHeapSampling applies it only when the flag is
// not already positive.
constexpr int64_t kHeapSamplePeriod = 512 * 1024;
// Caps how many addresses one symbol request parses, which bounds the work a single large POST
// body can cause.
constexpr size_t kMaxSymbolAddresses = 100000;

// Plain-text reply with the default content type and no attachment, e.g. Text(409, ...) when the
// profiler is busy.
ProfileReply Text(int status, std::string body) {
  ProfileReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Copies the whole file in binary. *ok is false when the file cannot be opened or the stream went
// bad while copying; an empty file gives an empty string with *ok true.
std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *ok = false;
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  *ok = !in.bad();
  return out.str();
}

// Strips trailing newlines and NULs, so a comm file's "worker\n" becomes "worker".
std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

// The property lookup succeeds only when tcmalloc answers MallocExtension; the value read is
// ignored.
bool UsingTcmalloc() {
  size_t v = 0;
  return MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v);
}

// The heap and allocs endpoints both return this same tcmalloc heap sample; name sets the download
// file name and the 501 text.
ProfileReply HeapSample(std::string_view name) {
  if (!UsingTcmalloc()) {
    return Text(501, fmt::format("{} profile not available: this process does not allocate through tcmalloc\n", name));
  }
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  ProfileReply r;
  r.content_type = "application/octet-stream";
  r.attachment = std::string(name);
  r.body = std::move(sample);
  return r;
}

// One entry of /proc/self/task; state stays '?' when the stat line cannot be parsed, and StateName
// shows that as unknown.
struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  char state = '?';
};

// Maps the one-letter state from a task's stat line to words; any other letter, including the '?'
// placeholder, gives "unknown".
std::string StateName(char s) {
  switch (s) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting on disk";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "unknown";
  }
}

// Threads of the process from /proc/self/task, in ascending id order.
std::vector<ThreadInfo> ListThreads(std::string* error) {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    *error = fmt::format("open /proc/self/task: {}", std::strerror(errno));
    return out;
  }
  // errno is cleared because readdir returns null both at the end and on error, and only errno
  // tells them apart.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    int tid = 0;
    std::string_view n(e->d_name);
    // Skips ".", ".." and any name that is not wholly a decimal id.
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), tid);
    if (ec != std::errc() || p != n.data() + n.size()) continue;
    ThreadInfo t;
    t.tid = tid;
    bool ok = false;
    t.name = TrimNewline(ReadFile(fmt::format("/proc/self/task/{}/comm", tid), &ok));
    // The stat line is "tid (comm) state ...", and comm may itself hold ')' or spaces, so the
    // state is read two characters past the last ')'; e.g. "42 (a) b) S 1" gives 'S'.
    std::string stat = ReadFile(fmt::format("/proc/self/task/{}/stat", tid), &ok);
    size_t close = stat.rfind(')');
    if (ok && close != std::string::npos && close + 2 < stat.size()) t.state = stat[close + 2];
    out.push_back(std::move(t));
  }
  // Entries read before a listing error are still returned; callers fail only when the list is
  // empty.
  if (errno != 0) *error = fmt::format("read /proc/self/task: {}", std::strerror(errno));
  closedir(dir);
  // readdir gives no order, so the list is sorted by thread id.
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

// Stack capture of another thread: the requester signals it, its handler records its own stack.
constexpr int kMaxDepth = 64;
// How long the requester waits for the target's handler before giving up on that thread.
constexpr auto kStackWait = std::chrono::milliseconds(200);
// Phases stay below 4, so tid * 4 + phase keeps tid and phase apart; e.g. tid 1234 in kDone is
// 1234 * 4 + 3 = 4939.
enum CapturePhase : int64_t { kRequested = 1, kWriting = 2, kDone = 3 };
// Holds tid * 4 + phase, 0 when idle, so a late answer of an earlier thread cannot take the slot.
struct CaptureSlot {
  std::atomic<int64_t> word{0};
  // depth and pcs are written only by the handler that moved word from kRequested to kWriting, and
  // read by the requester only after it sees kDone.
  int depth = 0;
  void* pcs[kMaxDepth];
};
CaptureSlot g_slot;
std::mutex g_dump_mu;  // one dump at a time owns g_slot

int64_t Word(pid_t tid, CapturePhase phase) { return static_cast<int64_t>(tid) * 4 + phase; }

// A real-time signal above SIGRTMIN; InstallStackHandler refuses it if another handler already
// owns it.
int StackSignal() { return SIGRTMIN + 3; }

// Runs in the signalled thread and restores errno so the interrupted code sees it unchanged. It
// writes only if the slot still asks for this thread's id, so a signal arriving after the
// requester timed out or moved on does nothing.
void OnStackSignal(int) {
  int saved = errno;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  int64_t expected = Word(self, kRequested);
  if (g_slot.word.compare_exchange_strong(expected, Word(self, kWriting), std::memory_order_acq_rel)) {
    g_slot.depth = backtrace(g_slot.pcs, kMaxDepth);
    // depth and pcs are stored before this release of kDone, so a requester that acquires kDone
    // sees the whole stack.
    g_slot.word.store(Word(self, kDone), std::memory_order_release);
  }
  errno = saved;
}

// Installs the handler once; false when the signal is already used by someone else.
bool InstallStackHandler(std::string* why) {
  // The outcome and reason are kept in statics, so every later call returns the first attempt's
  // result without trying again.
  static std::once_flag once;
  static bool installed = false;
  static std::string reason;
  std::call_once(once, [] {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, outside any signal handler
    struct sigaction old {};
    if (sigaction(StackSignal(), nullptr, &old) != 0) {
      reason = fmt::format("sigaction: {}", std::strerror(errno));
      return;
    }
    // Only the default or ignore disposition is replaced; a handler installed by other code is
    // left alone.
    if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
      reason = fmt::format("signal {} is already in use", StackSignal());
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    // SA_RESTART makes system calls interrupted in the target thread resume instead of failing
    // with EINTR.
    sa.sa_flags = SA_RESTART;
    if (sigemptyset(&sa.sa_mask) != 0 || sigaction(StackSignal(), &sa, nullptr) != 0) {
      reason = fmt::format("sigaction: {}", std::strerror(errno));
      return;
    }
    installed = true;
  });
  *why = reason;
  return installed;
}

// The stack of thread `tid`, or the reason it cannot be read.
std::string CaptureThreadStack(pid_t tid, std::vector<uintptr_t>* pcs) {
  // The slot is armed before the signal is sent, so the handler finds its request; callers must
  // hold g_dump_mu.
  g_slot.depth = 0;
  g_slot.word.store(Word(tid, kRequested), std::memory_order_release);
  // tgkill aims the signal at one thread of this process; ESRCH means the thread exited after it
  // was listed.
  if (syscall(SYS_tgkill, getpid(), tid, StackSignal()) != 0) {
    int err = errno;
    g_slot.word.store(0, std::memory_order_release);
    return err == ESRCH ? "the thread has ended" : fmt::format("tgkill: {}", std::strerror(err));
  }
  auto deadline = std::chrono::steady_clock::now() + kStackWait;
  while (g_slot.word.load(std::memory_order_acquire) != Word(tid, kDone)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The request is withdrawn only while still kRequested. If the handler has already moved to
      // kWriting, the exchange fails and the loop waits for kDone, so the slot is never reset
      // while pcs is being written.
      int64_t expected = Word(tid, kRequested);
      if (g_slot.word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        return "no answer to the stack signal (the thread blocks it or is stuck in the kernel)";
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Frame 0 is the handler, frame 1 the kernel's signal return trampoline.
  for (int i = 2; i < g_slot.depth; ++i) pcs->push_back(reinterpret_cast<uintptr_t>(g_slot.pcs[i]));
  // Back to idle, so a later stray signal for this tid does nothing in the handler.
  g_slot.word.store(0, std::memory_order_release);
  return {};
}

// One line per thread in the same form as ThreadsDump's headers, without stacks.
std::string ThreadListText(const std::vector<ThreadInfo>& threads) {
  std::string out;
  for (const auto& t : threads) {
    out += fmt::format("thread {} \"{}\" state {} ({})\n", t.tid, t.name, t.state, StateName(t.state));
  }
  return out;
}

}  // namespace

// Acts only under tcmalloc when TCMALLOC_SAMPLE_PARAMETER is unset; a positive flag value set
// elsewhere is kept, and only zero or negative is replaced.
void EnableHeapSampling() {
  using FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter;
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") != nullptr || !UsingTcmalloc()) return;
  if (FLAGS_tcmalloc_sample_parameter <= 0) FLAGS_tcmalloc_sample_parameter = kHeapSamplePeriod;
}

// Links are base/path, e.g. "/debug/pprof/heap"; block, mutex and trace are listed even though
// they answer 501.
ProfileReply IndexPage(std::string_view base) {
  struct Entry {
    const char* path;
    const char* desc;
  };
  static constexpr Entry kEntries[] = {
      {"allocs", "Sampled heap objects still in use (tcmalloc keeps no record of freed samples, so this is the "
                 "same sample as heap)."},
      {"block", "Not available: blocking on synchronisation is not sampled in this process."},
      {"cmdline", "The command line of the program, arguments separated by NUL bytes."},
      {"heap", "Sampled heap objects in use, from tcmalloc, in the legacy heap profile format."},
      {"mutex", "Not available: lock contention is not sampled in this process."},
      {"profile", "CPU profile from the gperftools profiler; ?seconds=N (default 30) sets the duration."},
      {"symbol", "Symbol lookup for pprof: GET gives num_symbols, POST 0xaddr+0xaddr gives their names."},
      {"threadcreate", "The threads that exist now; the stacks that created them are not recorded."},
      {"threads", "Every thread with its name, state and, where it answers a signal, its current stack."},
      {"trace", "Not available: there is no execution tracer in this process."},
  };
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>profiles</title></head>\n"
                     "<body><h1>Profiles</h1>\n<table>\n";
  for (const auto& e : kEntries) {
    body += fmt::format("<tr><td><a href=\"{}/{}\">{}</a></td><td>{}</td></tr>\n", base, e.path, e.path, e.desc);
  }
  body += "</table>\n</body></html>\n";
  ProfileReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

ProfileReply Cmdline() {
  bool ok = false;
  std::string cmd = ReadFile("/proc/self/cmdline", &ok);
  if (!ok) return Text(500, "cannot read /proc/self/cmdline\n");
  // The file ends with a NUL after the last argument; dropping it leaves NULs only between
  // arguments.
  if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  return Text(200, std::move(cmd));
}

// Values such as "0", "301", "10s" or "-5" get 400; empty means kDefaultProfileSeconds.
ProfileReply CpuProfile(std::string_view seconds_text) {
  int seconds = kDefaultProfileSeconds;
  if (!seconds_text.empty()) {
    auto [p, ec] = std::from_chars(seconds_text.data(), seconds_text.data() + seconds_text.size(), seconds);
    if (ec != std::errc() || p != seconds_text.data() + seconds_text.size() || seconds <= 0 ||
        seconds > kMaxProfileSeconds) {
      return Text(400, fmt::format("seconds must be a whole number from 1 to {}\n", kMaxProfileSeconds));
    }
  }
  static std::mutex mu;
  // The try-lock refuses a concurrent request at once instead of queuing it, and the profiler
  // state also catches a profile started by other code; both give 409.
  std::unique_lock lock(mu, std::try_to_lock);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!lock.owns_lock() || state.enabled) return Text(409, "a CPU profile is already being taken\n");

  const char* dir = std::getenv("TMPDIR");
  // mkstemp creates the file under a unique name; its fd is closed because ProfilerStart opens the
  // path itself.
  std::string path = fmt::format("{}/aio-cpu-XXXXXX", dir != nullptr && *dir != '\0' ? dir : "/tmp");
  int fd = mkstemp(path.data());
  if (fd < 0) return Text(500, fmt::format("cannot create the profile file: {}\n", std::strerror(errno)));
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    return Text(500, "the CPU profiler could not start\n");
  }
  // The request thread sleeps for the whole profile while the mutex stays held, so other requests
  // get 409 until the file is read back.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  bool ok = false;
  std::string data = ReadFile(path, &ok);
  // The temporary file is removed whether or not it could be read.
  unlink(path.c_str());
  if (!ok || data.empty()) return Text(500, "the CPU profile could not be read back\n");
  ProfileReply r;
  r.content_type = "application/octet-stream";
  r.attachment = "profile";
  r.body = std::move(data);
  return r;
}

ProfileReply HeapProfile() { return HeapSample("heap"); }
ProfileReply AllocsProfile() { return HeapSample("allocs"); }

// Always 200. With no addresses the body is only "num_symbols: 1", which tells pprof that lookup
// is available. Otherwise '+'-separated hex words such as "0x4005d0+4005e0" are parsed, and words
// that are empty or not wholly hex are skipped.
ProfileReply SymbolLookup(std::string_view query) {
  std::string out = "num_symbols: 1\n";
  std::vector<uintptr_t> addrs;
  size_t pos = 0;
  // pos <= size lets a trailing '+' yield one empty final word, which is then skipped.
  while (pos <= query.size() && addrs.size() < kMaxSymbolAddresses) {
    size_t end = query.find('+', pos);
    std::string_view word = query.substr(pos, end == std::string_view::npos ? end : end - pos);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t a = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), a, 16);
    if (!word.empty() && ec == std::errc() && p == word.data() + word.size()) addrs.push_back(a);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (!addrs.empty()) {
    // Symbolize looks up pc-1 (it expects return addresses); these are exact addresses.
    std::vector<uintptr_t> pcs;
    pcs.reserve(addrs.size());
    for (uintptr_t a : addrs) pcs.push_back(a + 1);
    auto frames = xlog::Symbolize(pcs);
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].function != "??") out += fmt::format("{:#x} {}\n", addrs[i], frames[i].function);
    }
  }
  return Text(200, std::move(out));
}

// g_dump_mu is held for the whole loop, so only one dump signals threads at a time. The calling
// thread records its own stack directly instead of signalling itself, and a thread whose stack
// cannot be read still gets its header with the reason.
ProfileReply ThreadsDump() {
  std::string error;
  auto threads = ListThreads(&error);
  // A partial list is still shown; only an error with an empty list becomes 500.
  if (!error.empty() && threads.empty()) return Text(500, error + "\n");
  std::string out = fmt::format("threads: {}\n", threads.size());
  std::string why;
  bool can_signal = InstallStackHandler(&why);
  if (!can_signal) out += fmt::format("stacks of other threads are not available: {}\n", why);
  out += "\n";
  std::lock_guard lock(g_dump_mu);
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (const auto& t : threads) {
    out += fmt::format("thread {} \"{}\" state {} ({})\n", t.tid, t.name, t.state, StateName(t.state));
    std::vector<uintptr_t> pcs;
    std::string failure;
    if (t.tid == self) {
      pcs = xlog::CaptureStack(0);
    } else if (can_signal) {
      failure = CaptureThreadStack(t.tid, &pcs);
    } else {
      failure = "not captured";
    }
    if (!failure.empty()) {
      out += fmt::format("    stack not available: {}\n\n", failure);
      continue;
    }
    for (const auto& f : xlog::Symbolize(pcs)) {
      out += fmt::format("    {} {}:{}\n", f.function, f.file, f.line);
    }
    out += "\n";
  }
  return Text(200, std::move(out));
}

ProfileReply ThreadCreateProfile() {
  std::string error;
  auto threads = ListThreads(&error);
  if (!error.empty() && threads.empty()) return Text(500, error + "\n");
  return Text(200, fmt::format("threadcreate: {} threads exist now; the stacks that created them are not recorded "
                               "by this process\n\n{}",
                               threads.size(), ThreadListText(threads)));
}

// Fixed 501 answers for profiles this process does not collect.
ProfileReply BlockProfile() {
  return Text(501, "block profile not available: blocking on synchronisation is not sampled in this process\n");
}

ProfileReply MutexProfile() {
  return Text(501, "mutex profile not available: lock contention is not sampled in this process\n");
}

ProfileReply ExecutionTrace() {
  return Text(501, "execution trace not available: this process has no execution tracer; use /debug/pprof/profile "
                   "for a CPU profile\n");
}

}  // namespace prom
