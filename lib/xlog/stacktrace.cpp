/*
 * Captures raw return addresses and later turns them into function, file and line frames.
 * CaptureStack and LastThrowStack give program counters, where LastThrowStack reads those recorded
 * at the last throw on this thread. Symbolize resolves each counter through libbacktrace debug
 * info, then its symbol table, then dladdr. FormatFrames renders the frames as text, and
 * CurrentExceptionText describes the exception being handled.
 */
#include "lib/xlog/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "lib/xlog/throw_hook.h"

namespace xlog {
namespace {

constexpr int kMaxFrames = 64;


std::string Demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  // __cxa_demangle allocates the result with malloc, so it is freed after copying.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out != nullptr) {
    std::string s(out);
    std::free(out);
    return s;
  }
  // A name that does not demangle, such as a C symbol, is returned unchanged.
  return name;
}

backtrace_state* State() {
  // The static is initialized once, and a failed creation stays null, which Symbolize checks.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

struct PcInfo {
  StackFrame frame;
  bool found = false;
};

// libbacktrace may call this several times for one counter, once per inlined function.
int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* info = static_cast<PcInfo*>(data);
  if (info->found) return 0;  // keep the innermost inlined frame
  if (function != nullptr) info->frame.function = Demangle(function);
  if (file != nullptr) {
    info->frame.file = file;
    info->frame.line = line;
  }
  // A call with neither name nor file leaves found false, so a later call can still fill the
  // frame.
  info->found = function != nullptr || file != nullptr;
  return 0;
}

void OnSymInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* info = static_cast<PcInfo*>(data);
  if (symname != nullptr) info->frame.function = Demangle(symname);
}

void OnError(void*, const char*, int) {}

}  // namespace

std::vector<uintptr_t> CaptureStack(int skip) {
  void* buf[kMaxFrames];
  int n = backtrace(buf, kMaxFrames);
  std::vector<uintptr_t> pcs;
  // Index 0 is CaptureStack itself; with skip 1, collection starts at buf[2].
  for (int i = 1 + skip; i < n; ++i) pcs.push_back(reinterpret_cast<uintptr_t>(buf[i]));
  return pcs;
}

std::vector<StackFrame> Symbolize(const std::vector<uintptr_t>& pcs) {
  static std::mutex mu;  // libbacktrace's state is created once; symbolization is rare
  std::lock_guard lock(mu);
  std::vector<StackFrame> frames;
  for (uintptr_t pc : pcs) {
    PcInfo info;
    info.frame.function = "??";
    info.frame.file = "??";
    // Return addresses point after the call; look up the call instruction itself.
    uintptr_t lookup = pc > 0 ? pc - 1 : pc;
    if (State() != nullptr) {
      backtrace_pcinfo(State(), lookup, OnPcInfo, OnError, &info);
      // The symbol table is used only when debug info gave no function name.
      if (info.frame.function == "??") backtrace_syminfo(State(), lookup, OnSymInfo, OnError, &info);
    }
    if (info.frame.function == "??") {
      Dl_info dl;
      // dladdr sees only exported dynamic symbols, the last resort for a name.
      if (dladdr(reinterpret_cast<void*>(lookup), &dl) != 0 && dl.dli_sname != nullptr) {
        info.frame.function = Demangle(dl.dli_sname);
      }
    }
    frames.push_back(std::move(info.frame));
  }
  return frames;
}

std::vector<uintptr_t> LastThrowStack() {
  int depth = 0;
  const uintptr_t* pcs = detail::ThrowStack(&depth);
  return std::vector<uintptr_t>(pcs, pcs + depth);
}

std::vector<StackFrame> ExceptionStack() {
  auto pcs = LastThrowStack();
  // CaptureStack(1) drops ExceptionStack's own frame when no throw stack was recorded.
  if (pcs.empty()) pcs = CaptureStack(1);
  return Symbolize(pcs);
}

std::string FormatFrames(const std::vector<StackFrame>& frames) {
  std::string out;
  int i = 0;
  for (const auto& f : frames) {
    // The line shows "name()", so drop a demangled parameter list.
    std::string_view name = f.function;
    if (name.ends_with(')')) {
      int depth = 0;
      // Scans back from the end to the '(' matching the final ')': "ns::f(std::pair<int, int>)"
      // becomes "ns::f".
      for (size_t k = name.size(); k-- > 0;) {
        if (name[k] == ')') ++depth;
        if (name[k] == '(' && --depth == 0) {
          // When the match is at index 0, the name is all one parenthesized group and is kept
          // whole.
          if (k > 0) name = name.substr(0, k);
          break;
        }
      }
    }
    out += fmt::format("{:3d}. {}() {}:{}\n", i++, name, f.file, f.line);
  }
  return out;
}

std::string CurrentExceptionText() {
  auto eptr = std::current_exception();
  if (!eptr) return "unknown failure";
  try {
    // Rethrowing is the only way to test the stored exception's type against the catch clauses.
    std::rethrow_exception(eptr);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    auto* type = abi::__cxa_current_exception_type();
    // Any other thrown type is described by its demangled type name.
    return type != nullptr ? Demangle(type->name()) : "unknown failure";
  }
}

}  // namespace xlog

