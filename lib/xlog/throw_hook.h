#pragma once
#include <cstdint>

namespace xlog::detail {
// The program counters recorded at the last throw on this thread.
const uintptr_t* ThrowStack(int* depth);
}  // namespace xlog::detail
