#pragma once
// Process-wide instances created at start-up and kept until the process ends.

#include "lib/dtimer/dtimer.h"

namespace global {

dtimer::DTimerMgr& GLOB_TIMER_MGR();

}  // namespace global
