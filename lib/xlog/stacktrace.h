#pragma once
// Call stacks for tracebacks: capture program counters now, symbolize them later.

#include <cstdint>
#include <string>
#include <vector>

namespace xlog {

struct StackFrame {
  std::string function;  // demangled name, "??" when unknown
  std::string file;      // source file, "??" when unknown
  int line = 0;
};

// Program counters of the calling thread's stack, innermost first, without the
// `skip` innermost frames (CaptureStack itself is never included).
std::vector<uintptr_t> CaptureStack(int skip = 0);
std::vector<StackFrame> Symbolize(const std::vector<uintptr_t>& pcs);

// The stack at the point where the exception being handled on this thread was thrown
// (empty when it is not known). Valid inside a catch block.
std::vector<uintptr_t> LastThrowStack();

// The stack of the current exception if known, the current stack otherwise, symbolized.
std::vector<StackFrame> ExceptionStack();

// Frames as "% 3d. %s() %s:%d\n" lines.
std::string FormatFrames(const std::vector<StackFrame>& frames);

// Text of the exception being handled (what() or a generic description).
std::string CurrentExceptionText();

}  // namespace xlog
