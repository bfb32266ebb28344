// Every throw records its stack on the throwing thread, so that a guard that catches the
// failure later can show where it was raised. Kept apart from <cxxabi.h>, which declares
// the function being wrapped.
#include "lib/xlog/throw_hook.h"

#include <dlfcn.h>
#include <execinfo.h>

namespace std {
class type_info;
}

namespace xlog::detail {
namespace {
constexpr int kMaxFrames = 64;
thread_local uintptr_t t_pcs[kMaxFrames];
thread_local int t_depth = 0;
}  // namespace

const uintptr_t* ThrowStack(int* depth) {
  *depth = t_depth;
  return t_pcs;
}

void Record() {
  void* buf[kMaxFrames];
  int n = backtrace(buf, kMaxFrames);
  t_depth = 0;
  for (int i = 2; i < n; ++i) t_pcs[t_depth++] = reinterpret_cast<uintptr_t>(buf[i]);
}
}  // namespace xlog::detail

extern "C" {
using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
[[noreturn]] void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  xlog::detail::Record();
  real(obj, type, dest);
  __builtin_unreachable();
}
}
