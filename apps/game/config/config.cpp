/*
 * Keeps one process-wide set of game boot flags, created on first use.
 */
#include "apps/game/config/config.h"

namespace game::config {

GameBootFlags& BootFlags() {
  static GameBootFlags flags;
  return flags;
}

}  // namespace game::config
