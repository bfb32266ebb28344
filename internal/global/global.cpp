#include "internal/global/global.h"

namespace global {

dtimer::DTimerMgr& GLOB_TIMER_MGR() {
  static dtimer::DTimerMgr* mgr = new dtimer::DTimerMgr();  // lives until the process ends
  return *mgr;
}

}  // namespace global
