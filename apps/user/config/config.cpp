/*
 * Keeps one process-wide set of user boot flags, created on first use.
 */
#include "apps/user/config/config.h"

namespace user::config {

UserBootFlags& BootFlags() {
  static UserBootFlags flags;
  return flags;
}

}  // namespace user::config
