#include "internal/event/event.h"

namespace event {

eventmgr::Mgr& Broker() {
  static eventmgr::Mgr* mgr = new eventmgr::Mgr();  // lives until the process ends
  return *mgr;
}

}  // namespace event
